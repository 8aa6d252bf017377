import { useCallback, useEffect, useRef, useState } from "react";
import {
  createCompositeIndex,
  createIndex,
  createTextIndex,
  createUniqueIndex,
  dropIndex,
  listCollections,
  listIndexes,
  type Connection,
  type DefaultDbCollectionTarget,
} from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { DialogButtons, Modal } from "../../components/Modal";
import { CenteredSpinner } from "../../components/Spinner";
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useConnection } from "../../providers/StatusProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import { dropRefusal, indexRows, INDEX_TYPES, splitFields, takesList, type IndexInfo, type IndexType } from "./indexes";

/** Sends the create command of the type. A field or unique index takes the
 *  first piece; without one the key is left out, and the command's own
 *  argument error is what the user sees. */
function createByType(target: DefaultDbCollectionTarget, type: IndexType, pieces: string[]): Promise<unknown> {
  const first = pieces[0] as string;
  switch (type) {
    case "field":
      return createIndex(target, first);
    case "unique":
      return createUniqueIndex(target, first);
    case "composite":
      return createCompositeIndex(target, pieces);
    case "text":
      return createTextIndex(target, pieces);
  }
}

/** The requests of the index commands carry no database name, so they reach
 *  the connection's default database: the view lists that database's
 *  collections (`list_collections` without "db") and names it, whatever
 *  database is chosen in the header. An embedded connection has one
 *  database, "halden". */
export const defaultDbLabel = (connection: Connection) =>
  connection.status.mode === "embedded" ? "halden" : "default database";
export const DEFAULT_DB_NOTE =
  "Index commands name no database: this view lists and changes the collections of the server's default database, whatever database is chosen above.";

export function IndexesView() {
  const toast = useToast();
  const connection = useConnection();
  // The collection chosen, of the database the list was read from.
  const [chosen, setChosen] = useState<DefaultDbCollectionTarget | null>(null);
  const collection = chosen?.collection ?? "";
  // The collection the create dialog was opened for.
  const [createOpen, setCreateOpen] = useState<DefaultDbCollectionTarget | null>(null);
  const [indexType, setIndexType] = useState<IndexType>("field");
  const [fieldText, setFieldText] = useState("");
  const [dropTarget, setDropTarget] = useState<{ of: DefaultDbCollectionTarget; index: IndexInfo } | null>(null);

  // Only the answer for the collection chosen last is shown.
  const fail = toastError(toast);
  const { value: indexes, loading, load: loadIndexes, reset } = useLoad<IndexInfo[]>([], { onError: fail });
  const {
    value: { of: listedOver, names: collections },
    load: listNames,
  } = useLoad<{ of: Connection; names: string[] }>({ of: connection, names: [] }, { onError: fail });
  // Create and Drop keep their dialog open, pending, until the reply; one
  // runs at a time, whether started by the button, a double click or Enter.
  const { busy, run } = useAction({ onError: fail });

  useEffect(() => {
    void listNames(async () => ({ of: connection, names: [...(await listCollections({ connection }))].sort() }));
  }, [connection, listNames]);

  const load = useCallback(
    (target: DefaultDbCollectionTarget) => loadIndexes(async () => indexRows(await listIndexes(target))),
    [loadIndexes],
  );
  // The indexes shown are reloaded after a change only while they are still
  // those of the collection changed.
  const chosenRef = useRef(chosen);
  chosenRef.current = chosen;
  const reloadIfShown = (target: DefaultDbCollectionTarget) => {
    const now = chosenRef.current;
    if (now && now.connection === target.connection && now.collection === target.collection) void load(now);
  };

  const choose = (name: string) => {
    const target = name ? { connection: listedOver, collection: name } : null;
    setChosen(target);
    reset([]);
    if (target) void load(target);
  };

  const create = async () => {
    const target = createOpen;
    if (!target || fieldText.trim() === "") return;
    if (!(await run(() => createByType(target, indexType, splitFields(fieldText))))) return;
    toast("Index created", "success");
    setCreateOpen(null);
    setFieldText("");
    reloadIfShown(target);
  };

  // A drop names the index by its name alone, and removes the index listed
  // first under it. So the indexes are listed again just before: when that
  // one is not the row's index (another index holds the name, or the row's
  // index was replaced since the list was loaded) nothing is dropped, the
  // notice says why and the list loads again.
  const drop = async () => {
    if (!dropTarget) return;
    const { of, index } = dropTarget;
    let refused: string | null = null;
    const done = await run(async () => {
      refused = dropRefusal(index, indexRows(await listIndexes(of)));
      if (refused === null) await dropIndex(of, index.name);
    });
    if (!done) return;
    if (refused !== null) toast(refused, "error");
    else toast("Index dropped", "success");
    setDropTarget(null);
    reloadIfShown(of);
  };

  const dbLabel = defaultDbLabel(listedOver);

  const list = takesList(indexType);

  return (
    <div className="indexes-view">
      <div className="toolbar">
        <h2>Indexes</h2>
        <span className="muted indexes-db" data-testid="indexes-db" title={DEFAULT_DB_NOTE}>
          Database: {dbLabel}
        </span>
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
        {chosen && (
          <button className="btn btn-primary" onClick={() => setCreateOpen(chosen)}>
            Create Index
          </button>
        )}
      </div>

      {listedOver.status.mode !== "embedded" && (
        <p className="view-note" role="note">
          {DEFAULT_DB_NOTE}
        </p>
      )}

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
                    <button className="btn btn-small btn-danger" onClick={() => chosen && setDropTarget({ of: chosen, index: ix })}>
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
          title={`Create Index on ${createOpen.collection} · ${dbLabel}`}
          width={420}
          footer={
            <DialogButtons
              confirmLabel="Create"
              onConfirm={() => void create()}
              onCancel={() => setCreateOpen(null)}
              disabled={fieldText.trim() === ""}
              pending={busy}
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
          message={`Drop index "${dropTarget.index.name}"?`}
          confirmLabel="Drop"
          danger
          onConfirm={drop}
          onCancel={() => setDropTarget(null)}
          pending={busy}
        />
      )}
    </div>
  );
}
