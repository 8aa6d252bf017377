import { useCallback, useEffect, useRef, useState } from "react";
import {
  countDocuments,
  createCollection,
  deleteDocuments,
  dropCollection,
  findDocuments,
  insertDocument,
  readJson,
  targetDb,
  updateDocuments,
  type CollectionTarget,
  type DbTarget,
  type Json,
  type JsonObject,
} from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { DocumentTable } from "../../components/DocumentTable";
import { downloadJson } from "../../components/downloadJson";
import { JsonEditor } from "../../components/JsonEditor";
import { JsonView } from "../../components/JsonView";
import { closeOnly, DialogButtons, HeldNote, Modal, useConfirmOnce } from "../../components/Modal";
import { Pager } from "../../components/Pager";
import { PromptDialog } from "../../components/PromptDialog";
import { SideList } from "../../components/SideList";
import { CenteredSpinner } from "../../components/Spinner";
import { actionKey, failsAs, useAction, useChange } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useDatabase } from "../../providers/DatabaseProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import {
  aboutDocument,
  afterSave,
  CHANGED_BEFORE_DELETE,
  deleteDocument,
  DOCUMENT_GONE,
  editTextOf,
  idText,
  replyCount,
  saveDocument,
  type DocumentAccess,
} from "../../shared/documents";
import { sameDb, useCollectionList } from "../../shared/collectionList";
import { docCountLabel, isJsonObject, readFilter } from "./collections";

const DEFAULT_PAGE_SIZE = 50;
const NEWEST_FIRST = { _id: -1 };

interface PageOfDocs {
  /** The collection the documents were read from. */
  of: Target | null;
  docs: Json[];
  /** The matching count; none when counting failed. */
  total: number | undefined;
}
const NO_PAGE: PageOfDocs = { of: null, docs: [], total: undefined };

/** A collection of a database of a connection. Each page, dialog and change
 *  keeps the one it was opened for: a later change of the current database
 *  does not move it, and a closed connection refuses it. */
type Target = CollectionTarget;

/** How a dialog names the collection it acts on. */
const targetName = (t: Target) => (t.db ? `${t.db}.${t.collection}` : t.collection);

const sameCollection = (a: Target, b: Target) => sameDb(a, b) && a.collection === b.collection;

/** The key of the drop of a collection. */
const dropKey = (t: Target) => actionKey("drop collection", t.connection.id, targetDb(t), t.collection);
/** The key of a change (a save or a delete) of the document of that id. */
const documentKey = (t: Target, id: Json) => actionKey("document", t.connection.id, targetDb(t), t.collection, idText(id));

/** Why a dialog's confirm waits on a write that another dialog began. */
const DOCUMENT_HELD = "A change to this document begun earlier is still under way.";
const dropHeld = (t: Target) => `A drop of ${t.collection} begun earlier is still under way.`;

/** The document the edit dialog was opened for (its text is kept apart). */
interface EditState extends Target {
  id: Json | undefined;
  original: JsonObject;
}

/** The document of a row in the target collection, read and changed by its
 *  "_id". */
function documentAccess(target: Target, id: Json, count: "modified" | "deleted"): DocumentAccess {
  return {
    read: async () => {
      const [doc] = await findDocuments(target, { query: { _id: id }, limit: 1 });
      return isJsonObject(doc) ? doc : null;
    },
    send: async (query, update) =>
      replyCount(await (update ? updateDocuments(target, query, update) : deleteDocuments(target, query)), count),
  };
}

/** A dialog around a JSON editor, with "Cancel" and a confirm button that
 *  confirms once while pending (see useConfirmOnce). */
function EditorDialog(props: {
  title: string;
  text: string;
  onText: (text: string) => void;
  confirmLabel: string;
  onConfirm: () => unknown;
  onCancel: () => void;
  held?: string | null;
}) {
  const held = props.held ?? null;
  const { waiting, confirm } = useConfirmOnce(props.onConfirm, held !== null);
  return (
    <Modal
      title={props.title}
      width={640}
      onCancel={props.onCancel}
      footer={
        <DialogButtons
          confirmLabel={props.confirmLabel}
          onConfirm={confirm}
          onCancel={props.onCancel}
          pending={waiting}
          held={waiting ? null : held}
        />
      }
    >
      <JsonEditor value={props.text} onChange={props.onText} />
    </Modal>
  );
}

/** A document's dialog: Delete (confirmed once while pending), Edit and
 *  Close. While a change of the document is under way (`held`, begun in
 *  another dialog, or this dialog's delete) Delete and Edit wait. */
function DocumentViewer(props: {
  title: string;
  row: Json;
  onDelete: () => unknown;
  onEdit: () => void;
  onClose: () => void;
  held: string | null;
}) {
  const { waiting, pending, confirm } = useConfirmOnce(props.onDelete, props.held !== null);
  return (
    <Modal
      title={props.title}
      width={640}
      onCancel={props.onClose}
      footer={
        <>
          {props.held !== null && !waiting && <HeldNote reason={props.held} />}
          <button className="btn btn-danger" disabled={pending} aria-busy={waiting || undefined} onClick={confirm}>
            {waiting && <span className="spinner spinner-small" aria-hidden="true" />}
            Delete
          </button>
          <button className="btn" disabled={pending} onClick={props.onEdit}>
            Edit
          </button>
          <button className="btn btn-primary" onClick={props.onClose}>
            Close
          </button>
        </>
      }
    >
      <JsonView data={props.row} />
    </Modal>
  );
}

export function CollectionsView() {
  const { target: current } = useDatabase();
  const toast = useToast();

  // The collection chosen, with the database it was chosen in: the right
  // side shows it only while that database is the current one.
  const [chosen, setShown] = useState<Target | null>(null);
  const shown = chosen && sameDb(chosen, current) ? chosen : null;
  const selected = shown?.collection ?? null;
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(DEFAULT_PAGE_SIZE);
  const [filter, setFilter] = useState("");
  const [filterError, setFilterError] = useState<string | null>(null);
  // Each dialog keeps what it was opened for, in an object of its own: a
  // write started in it ends in it (closes it, reports to it) and in no
  // dialog opened after it was closed.
  const [viewed, setViewed] = useState<(Target & { row: Json }) | null>(null);
  const [inserting, setInserting] = useState<Target | null>(null);
  const [insertText, setInsertText] = useState("");
  const [edit, setEdit] = useState<EditState | null>(null);
  const [editText, setEditText] = useState("");
  const [dropTarget, setDropTarget] = useState<Target | null>(null);
  // The database the create dialog was opened for: the collection is created
  // there, whatever database is current when it is confirmed.
  const [creating, setCreating] = useState<DbTarget | null>(null);

  // Only the newest page load may change the page: an older answer that
  // arrives later is dropped.
  const fail = toastError(toast);
  const { value: loaded, loading, error: loadError, load, reset } = useLoad<PageOfDocs>(NO_PAGE, { onError: fail });
  // A change shows its notice, then does what follows it; a rejected command
  // or JSON that does not parse shows the error, and nothing else happens.
  // Its dialog stays open, pending, until the reply. Each dialog's change is
  // its own action; a drop is the action of its collection, so a dialog
  // opened for the same collection meanwhile waits for it and says why.
  const { underway: changing, change } = useChange();
  // Saves and deletes of a document, whose notices depend on what happened:
  // one at a time for a document, so that a document being deleted is not
  // opened for editing; another document's go.
  const { underway: acting, run: act } = useAction({ onError: fail });
  const filterRef = useRef(filter);
  filterRef.current = filter;

  // The list shows the current database's names at once (none while they
  // load) and their counts when all of them have answered (a count that
  // fails shows as -1).
  const { names, listing, reload: loadList } = useCollectionList(current, fail);
  const { value: counts, load: countAll } = useLoad<Record<string, number>>({});
  const currentRef = useRef(current);
  currentRef.current = current;
  useEffect(() => {
    void countAll(async () => {
      const answered = await Promise.all(
        names.map((n) =>
          countDocuments({ ...current, collection: n }).then(
            (c) => [n, c] as const,
            () => [n, -1] as const,
          ),
        ),
      );
      return Object.fromEntries(answered);
    });
  }, [current, names, countAll]);

  const loadPage = useCallback(
    async (target: Target, pageNo: number, size: number, filterText: string = filterRef.current) => {
      const reading = readFilter(filterText);
      if ("error" in reading) {
        // No rows but those the filter shown selects: a load under way is
        // dropped and the table is emptied.
        reset(NO_PAGE);
        setFilterError(reading.error);
        return;
      }
      setFilterError(null);
      await load(async () => {
        const [found, counted] = await Promise.allSettled([
          findDocuments(target, { query: reading.query, skip: pageNo * size, limit: size, sort: NEWEST_FIRST }),
          countDocuments(target, reading.query),
        ]);
        if (found.status === "rejected") throw found.reason;
        const count = counted.status === "fulfilled" ? counted.value : -1;
        return { of: target, docs: found.value, total: count >= 0 ? count : undefined };
      });
    },
    [load, reset],
  );

  // Empties the right side; a page load still under way is dropped.
  const clearBrowser = useCallback(() => {
    setShown(null);
    reset(NO_PAGE);
  }, [reset]);

  // A change of database empties the right side (the list reads the new
  // database's names). Open dialogs stay, each acting on the database and
  // collection it names.
  useEffect(() => {
    clearBrowser();
  }, [current, clearBrowser]);

  // The names listed are those of the current database. The table empties
  // at once: no row of the collection shown before stays under the new name.
  const choose = (name: string) => {
    const target = { ...current, collection: name };
    reset(NO_PAGE);
    setShown(target);
    setPage(0);
    setViewed(null);
    void loadPage(target, 0, pageSize);
  };

  const goToPage = (p: number) => {
    if (!shown) return;
    setPage(p);
    void loadPage(shown, p, pageSize);
  };

  const changePageSize = (size: number) => {
    if (!shown) return;
    setPageSize(size);
    setPage(0);
    void loadPage(shown, 0, size);
  };

  const find = () => goToPage(0);

  const clearFilter = () => {
    setFilter("");
    setFilterError(null);
    if (!shown) return;
    setPage(0);
    void loadPage(shown, 0, pageSize, "");
  };

  const refresh = () => {
    if (shown) void loadPage(shown, page, pageSize);
  };

  // What is shown as a change ends, which may differ from what was shown
  // when it began.
  const latest = useRef({ shown, page, pageSize });
  latest.current = { shown, page, pageSize };
  // The page loads again after a change only when it still shows the
  // collection that changed.
  const refreshIfShown = (t: Target) => {
    const now = latest.current;
    if (now.shown && sameCollection(now.shown, t) && sameDb(t, currentRef.current)) void loadPage(now.shown, now.page, now.pageSize);
  };

  const openInsert = (target: Target) => {
    setInserting({ ...target });
    setInsertText("{}");
  };

  const insert = () => {
    const target = inserting;
    if (!target) return;
    const text = insertText;
    return change(
      failsAs(`Insert into ${targetName(target)}`, () => insertDocument(target, readJson(text) as Json)),
      `Document inserted into ${targetName(target)}`,
      () => {
        closeOnly(setInserting, target);
        refreshIfShown(target);
      },
      target,
    );
  };

  // A document that is gone, or that changed since the row was read, is
  // left alone: the notice says which, the dialog closes and the page loads
  // again to show the document as it is now.
  const deleteViewed = () => {
    const opened = viewed;
    if (!opened) return;
    const { row, ...target } = opened;
    // Without an "_id" the query would be {} and match every document.
    if (!isJsonObject(row) || row._id === undefined) return;
    const id = row._id;
    return act(failsAs(`Delete of document ${idText(id)} from ${targetName(target)}`, async () => {
      const outcome = await deleteDocument(row, documentAccess(target, id, "deleted"));
      if (outcome === "deleted") toast(`Document ${idText(id)} deleted from ${targetName(target)}`, "success");
      else toast(aboutDocument(idText(id), targetName(target), outcome === "gone" ? DOCUMENT_GONE : CHANGED_BEFORE_DELETE), "error");
      refreshIfShown(target);
      closeOnly(setViewed, opened);
    }), documentKey(target, id));
  };

  const startEdit = () => {
    if (!viewed) return;
    const { row, ...target } = viewed;
    if (!isJsonObject(row)) return;
    setEdit({ ...target, id: row._id, original: row });
    setEditText(editTextOf(row));
    setViewed(null);
  };

  // Only the members the user changed or removed are sent, and only to the
  // document as it was opened. A document that changed meanwhile keeps the
  // dialog open with the user's text; one that is gone closes it.
  const saveEdit = () => {
    const opened = edit;
    if (!opened || opened.id === undefined) return;
    const { id, original, ...target } = opened;
    const text = editText;
    return act(failsAs(`Update of document ${idText(id)} in ${targetName(target)}`, async () => {
      const outcome = await saveDocument(original, () => readJson(text) as Json, documentAccess(target, id, "modified"));
      const next = afterSave(outcome, { id: idText(id), collection: targetName(target) });
      toast(next.notice, next.kind);
      if (next.close) closeOnly(setEdit, opened);
      if (next.reload) refreshIfShown(target);
    }), documentKey(target, id));
  };

  const create = (name: string) => {
    const target = creating;
    if (!target) return;
    return change(
      failsAs(`Create collection ${targetName({ ...target, collection: name })}`, () => createCollection(target, name)),
      `Collection ${name} created`,
      () => {
        closeOnly(setCreating, target);
        if (sameDb(target, currentRef.current)) void loadList(target);
      },
      target,
    );
  };

  const drop = () => {
    const target = dropTarget;
    if (!target) return;
    return change(
      failsAs(`Drop collection ${targetName(target)}`, () => dropCollection(target)),
      `Collection ${target.collection} dropped`,
      () => {
        closeOnly(setDropTarget, target);
        const now = latest.current.shown;
        if (now && sameCollection(now, target)) clearBrowser();
        if (sameDb(target, currentRef.current)) void loadList(target);
      },
      dropKey(target),
    );
  };

  // What the document dialogs wait on: a change of the same document that
  // another dialog began.
  const heldFor = (t: Target, id: Json | undefined) => (id !== undefined && acting(documentKey(t, id)) ? DOCUMENT_HELD : null);
  const viewedHeld = viewed && isJsonObject(viewed.row) ? heldFor(viewed, viewed.row._id) : null;
  const editHeld = edit ? heldFor(edit, edit.id) : null;

  // The rows shown are those of the page read from the collection named in
  // the toolbar, and none after a failed or refused load: the count, the
  // table, Export and the document dialog all belong to that collection.
  const rows = shown && loaded.of && sameCollection(loaded.of, shown) && loadError === null ? loaded : NO_PAGE;
  const { docs, total } = rows;
  const showPager = (total !== undefined && total > pageSize) || page > 0;

  return (
    <div className="collections-view fill-height">
      <SideList
        className="collections-list"
        title="Collections"
        names={names}
        loading={listing}
        chosen={selected}
        onChoose={choose}
        createTitle="Create collection"
        emptyText="No collections yet."
        createLabel="+ Create collection"
        onCreate={() => setCreating({ ...current })}
        removeTitle="Drop collection"
        onRemove={(name) => setDropTarget({ ...current, collection: name })}
        count={(n) => counts[n]}
      />

      <section className="collections-main">
        {!selected ? (
          <div className="empty-state centered">Select a collection to browse documents</div>
        ) : (
          <>
            <div className="toolbar">
              <span className="toolbar-title">{selected}</span>
              {total !== undefined && <span className="muted">{docCountLabel(total)}</span>}
              <span className="spacer" />
              <button
                className="btn"
                title="Export the loaded page as JSON"
                disabled={docs.length === 0}
                onClick={() => rows.of && downloadJson(`${rows.of.collection}.json`, docs)}
              >
                Export
              </button>
              <button className="btn" onClick={() => shown && openInsert(shown)}>
                Insert
              </button>
              <button className="btn" onClick={refresh}>
                Refresh
              </button>
            </div>
            <div className="toolbar">
              <input
                className="input mono grow-1"
                aria-label="Filter"
                placeholder='filter, e.g. {"age": {"$gt": 30}}'
                value={filter}
                onChange={(e) => setFilter(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && find()}
              />
              <button className="btn btn-primary" onClick={find}>
                Find
              </button>
              {filter !== "" && (
                <button className="btn" onClick={clearFilter}>
                  Clear
                </button>
              )}
            </div>
            {filterError && <div className="form-error mono">{filterError}</div>}
            {!loading && loadError !== null && <div className="form-error mono">{loadError}</div>}
            {loading ? (
              <CenteredSpinner />
            ) : filterError || loadError !== null ? null : (
              <>
                <DocumentTable data={docs} onRowClick={(row) => rows.of && setViewed({ ...rows.of, row: row as Json })} />
                {showPager && (
                  <Pager
                    page={page}
                    pageSize={pageSize}
                    total={total}
                    currentCount={docs.length}
                    onPage={goToPage}
                    onPageSize={changePageSize}
                  />
                )}
              </>
            )}
          </>
        )}
      </section>

      {viewed && (
        <DocumentViewer
          title={`Document · ${targetName(viewed)}`}
          row={viewed.row}
          onDelete={deleteViewed}
          onEdit={startEdit}
          onClose={() => setViewed(null)}
          held={viewedHeld}
        />
      )}

      {inserting && (
        <EditorDialog
          title={`Insert Document · ${targetName(inserting)}`}
          text={insertText}
          onText={setInsertText}
          confirmLabel="Insert"
          onConfirm={insert}
          onCancel={() => setInserting(null)}
        />
      )}

      {edit && (
        <EditorDialog
          title={`Edit Document (ID: ${edit.id === undefined ? "" : idText(edit.id)}) · ${targetName(edit)}`}
          text={editText}
          onText={setEditText}
          confirmLabel="Save"
          onConfirm={saveEdit}
          onCancel={() => setEdit(null)}
          held={editHeld}
        />
      )}

      {creating && (
        <PromptDialog
          title={creating.db ? `Create Collection · ${creating.db}` : "Create Collection"}
          label="Collection Name"
          confirmLabel="Create"
          onConfirm={create}
          onCancel={() => setCreating(null)}
        />
      )}

      {dropTarget && (
        <ConfirmDialog
          title={`Drop Collection · ${targetName(dropTarget)}`}
          message={`Are you sure you want to drop "${dropTarget.collection}"${dropTarget.db ? ` from the database "${dropTarget.db}"` : ""}? This cannot be undone.`}
          confirmLabel="Drop"
          danger
          onConfirm={drop}
          onCancel={() => setDropTarget(null)}
          held={changing(dropKey(dropTarget)) ? dropHeld(dropTarget) : null}
        />
      )}
    </div>
  );
}
