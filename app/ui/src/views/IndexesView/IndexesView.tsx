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
import { closeOnly, DialogButtons, Modal, useConfirmOnce } from "../../components/Modal";
import { CenteredSpinner } from "../../components/Spinner";
import { actionKey, failsAs, useAction } from "../../data/useAction";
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

/** The key of the drop of an index: the drop names the index by its name. */
const dropKey = ({ of, index }: { of: DefaultDbCollectionTarget; index: IndexInfo }) =>
  actionKey("drop index", of.connection.id, of.collection, index.name);

/** The create dialog: the type and the fields typed, and Create, confirmed
 *  once while pending (by the button or Enter in the fields). */
function CreateIndexDialog({
  title,
  indexType,
  onType,
  fieldText,
  onFields,
  onCreate,
  onCancel,
}: {
  title: string;
  indexType: IndexType;
  onType: (type: IndexType) => void;
  fieldText: string;
  onFields: (text: string) => void;
  onCreate: () => unknown;
  onCancel: () => void;
}) {
  const { waiting, confirm } = useConfirmOnce(onCreate);
  const empty = fieldText.trim() === "";
  const create = () => {
    if (!empty) confirm();
  };
  const list = takesList(indexType);
  return (
    <Modal
      title={title}
      width={420}
      onCancel={onCancel}
      footer={<DialogButtons confirmLabel="Create" onConfirm={create} onCancel={onCancel} disabled={empty} pending={waiting} />}
    >
      <label className="field-label" htmlFor="index-type">
        Index Type
      </label>
      <select id="index-type" className="select field-control" value={indexType} onChange={(e) => onType(e.target.value as IndexType)}>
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
        onChange={(e) => onFields(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && create()}
      />
    </Modal>
  );
}

export function IndexesView() {
  const toast = useToast();
  const connection = useConnection();
  // The collection chosen, of the database the list was read from.
  const [chosen, setChosen] = useState<DefaultDbCollectionTarget | null>(null);
  const collection = chosen?.collection ?? "";
  // The collection the create dialog was opened for, in an object of its own
  // for each opening: a create ends in the dialog it began in, and in no
  // dialog opened after that one was closed.
  const [createOpen, setCreateOpen] = useState<DefaultDbCollectionTarget | null>(null);
  const createRef = useRef(createOpen);
  createRef.current = createOpen;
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
  // Create and Drop keep their dialog open, pending, until the reply, and
  // send once however often they are confirmed meanwhile. Each dialog's
  // create is its own action; a drop is the action of its index, so a drop
  // dialog opened for the same index meanwhile waits for it and says why.
  const { underway, run } = useAction({ onError: fail });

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

  // A create that ends after its dialog was cancelled leaves the dialog
  // open now, and what is typed in it, alone.
  const create = async () => {
    const target = createOpen;
    if (!target || fieldText.trim() === "") return;
    const type = indexType;
    const pieces = splitFields(fieldText);
    if (!(await run(failsAs(`Create index on ${target.collection}`, () => createByType(target, type, pieces)), target))) return;
    // A field or unique index is made on the first piece alone.
    const on = takesList(type) ? pieces : pieces.slice(0, 1);
    toast(`Index created on ${target.collection} (${on.join(", ")})`, "success");
    if (createRef.current === target) {
      setCreateOpen(null);
      setFieldText("");
    }
    reloadIfShown(target);
  };

  // A drop names the index by its name alone, and removes the index listed
  // first under it. So the indexes are listed again just before: when that
  // one is not the row's index (another index holds the name, or the row's
  // index was replaced since the list was loaded) nothing is dropped, the
  // notice says why and the list loads again.
  const drop = async () => {
    const opened = dropTarget;
    if (!opened) return;
    const { of, index } = opened;
    let refused: string | null = null;
    const done = await run(
      failsAs(`Drop index ${index.name} from ${of.collection}`, async () => {
        refused = dropRefusal(index, indexRows(await listIndexes(of)));
        if (refused === null) await dropIndex(of, index.name);
      }),
      dropKey(opened),
    );
    if (!done) return;
    if (refused !== null) toast(refused, "error");
    else toast(`Index ${index.name} dropped from ${of.collection}`, "success");
    closeOnly(setDropTarget, opened);
    reloadIfShown(of);
  };

  const dbLabel = defaultDbLabel(listedOver);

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
          <button className="btn btn-primary" onClick={() => setCreateOpen({ ...chosen })}>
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
        <CreateIndexDialog
          title={`Create Index on ${createOpen.collection} · ${dbLabel}`}
          indexType={indexType}
          onType={setIndexType}
          fieldText={fieldText}
          onFields={setFieldText}
          onCreate={create}
          onCancel={() => setCreateOpen(null)}
        />
      )}

      {dropTarget !== null && (
        <ConfirmDialog
          title="Drop Index"
          message={`Drop index "${dropTarget.index.name}"?`}
          confirmLabel="Drop"
          danger
          onConfirm={drop}
          onCancel={() => setDropTarget(null)}
          held={underway(dropKey(dropTarget)) ? `A drop of ${dropTarget.index.name} begun earlier is still under way.` : null}
        />
      )}
    </div>
  );
}
