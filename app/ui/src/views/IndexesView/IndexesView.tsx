import { useCallback, useEffect, useState } from "react";
import {
  createCompositeIndex,
  createIndex,
  createTextIndex,
  createUniqueIndex,
  dropIndex,
  listCollections,
  listIndexes,
} from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { DialogButtons, Modal } from "../../components/Modal";
import { CenteredSpinner } from "../../components/Spinner";
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { toastError, useToast } from "../../providers/ToastProvider";
import { dropRefusal, indexRows, INDEX_TYPES, splitFields, takesList, type IndexInfo, type IndexType } from "./indexes";

/** Sends the create command of the type. A field or unique index takes the
 *  first piece; without one the key is left out, and the command's own
 *  argument error is what the user sees. */
function createByType(collection: string, type: IndexType, pieces: string[]): Promise<unknown> {
  const first = pieces[0] as string;
  switch (type) {
    case "field":
      return createIndex(collection, first);
    case "unique":
      return createUniqueIndex(collection, first);
    case "composite":
      return createCompositeIndex(collection, pieces);
    case "text":
      return createTextIndex(collection, pieces);
  }
}

export function IndexesView() {
  const toast = useToast();
  const [collection, setCollection] = useState("");
  const [createOpen, setCreateOpen] = useState(false);
  const [indexType, setIndexType] = useState<IndexType>("field");
  const [fieldText, setFieldText] = useState("");
  const [dropTarget, setDropTarget] = useState<IndexInfo | null>(null);

  // Only the answer for the collection chosen last is shown.
  const fail = toastError(toast);
  const { value: indexes, loading, load: loadIndexes, reset } = useLoad<IndexInfo[]>([], { onError: fail });
  const { value: collections, load: listNames } = useLoad<string[]>([], { onError: fail });
  const { run } = useAction({ onError: fail });

  useEffect(() => {
    void listNames(async () => [...(await listCollections())].sort());
  }, [listNames]);

  const load = useCallback((name: string) => loadIndexes(async () => indexRows(await listIndexes(name))), [loadIndexes]);

  const choose = (name: string) => {
    setCollection(name);
    reset([]);
    if (name) void load(name);
  };

  const create = async () => {
    if (!collection || fieldText.trim() === "") return;
    if (!(await run(() => createByType(collection, indexType, splitFields(fieldText))))) return;
    toast("Index created", "success");
    setCreateOpen(false);
    setFieldText("");
    void load(collection);
  };

  // A drop names the index by its name alone, and removes the index listed
  // first under it. So the indexes are listed again just before: when that
  // one is not the row's index (another index holds the name, or the row's
  // index was replaced since the list was loaded) nothing is dropped, the
  // notice says why and the list loads again.
  const drop = async () => {
    if (!dropTarget || !collection) return;
    const target = dropTarget;
    let refused: string | null = null;
    const done = await run(async () => {
      refused = dropRefusal(target, indexRows(await listIndexes(collection)));
      if (refused === null) await dropIndex(collection, target.name);
    });
    if (!done) return;
    if (refused !== null) toast(refused, "error");
    else toast("Index dropped", "success");
    setDropTarget(null);
    void load(collection);
  };

  const list = takesList(indexType);

  return (
    <div className="indexes-view">
      <div className="toolbar">
        <h2>Indexes</h2>
        <select
          className="select collection-select"
          aria-label="Collection"
          value={collection}
          onChange={(e) => choose(e.target.value)}
        >
          <option value="">Select collection...</option>
          {collections.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        {collection && (
          <button className="btn btn-primary" onClick={() => setCreateOpen(true)}>
            Create Index
          </button>
        )}
      </div>

      {loading ? (
        <CenteredSpinner />
      ) : !collection ? (
        <div className="empty-state">Select a collection to manage indexes</div>
      ) : indexes.length === 0 ? (
        <div className="empty-state">No indexes on this collection</div>
      ) : (
        <div className="table-wrap">
          <table className="data-table indexes-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Type</th>
                <th>Fields</th>
                <th>Unique</th>
                <th className="actions-col" aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {indexes.map((ix, i) => (
                <tr key={`${i}:${ix.name}`}>
                  <td className="mono" title={ix.name}>
                    {ix.name}
                  </td>
                  <td>
                    <span className="badge badge-muted">{ix.index_type}</span>
                  </td>
                  <td title={ix.fields.join(", ")}>{ix.fields.join(", ")}</td>
                  <td>{ix.unique ? "Yes" : "No"}</td>
                  <td className="actions-col">
                    <button className="btn btn-small btn-danger" onClick={() => setDropTarget(ix)}>
                      Drop
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      {createOpen && (
        <Modal
          title={`Create Index on ${collection}`}
          width={420}
          footer={
            <DialogButtons
              confirmLabel="Create"
              onConfirm={() => void create()}
              onCancel={() => setCreateOpen(false)}
              disabled={fieldText.trim() === ""}
            />
          }
        >
          <label className="field-label" htmlFor="index-type">
            Index Type
          </label>
          <select
            id="index-type"
            className="select field-control"
            value={indexType}
            onChange={(e) => setIndexType(e.target.value as IndexType)}
          >
            {INDEX_TYPES.map((t) => (
              <option key={t.value} value={t.value}>
                {t.label}
              </option>
            ))}
          </select>
          <label className="field-label" htmlFor="index-fields">
            {list ? "Fields (comma-separated)" : "Field Name"}
          </label>
          <input
            id="index-fields"
            className="input mono"
            autoFocus
            placeholder={list ? "field1, field2" : "fieldName"}
            value={fieldText}
            onChange={(e) => setFieldText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void create()}
          />
        </Modal>
      )}

      {dropTarget !== null && (
        <ConfirmDialog
          title="Drop Index"
          message={`Drop index "${dropTarget.name}"?`}
          confirmLabel="Drop"
          danger
          onConfirm={() => void drop()}
          onCancel={() => setDropTarget(null)}
        />
      )}
    </div>
  );
}
