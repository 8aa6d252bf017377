import { useCallback, useEffect, useRef, useState } from "react";
import {
  countDocuments,
  createCollection,
  deleteDocuments,
  dropCollection,
  findDocuments,
  insertDocument,
  readJson,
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
import { DialogButtons, Modal } from "../../components/Modal";
import { Pager } from "../../components/Pager";
import { PromptDialog } from "../../components/PromptDialog";
import { SideList } from "../../components/SideList";
import { CenteredSpinner } from "../../components/Spinner";
import { useAction, useChange } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useDatabase } from "../../providers/DatabaseProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import {
  afterSave,
  CHANGED_BEFORE_DELETE,
  deleteDocument,
  DOCUMENT_GONE,
  editTextOf,
  replyCount,
  saveDocument,
  type DocumentAccess,
} from "../../shared/documents";
import { sameDb, useCollectionList } from "../../shared/collectionList";
import { docCountLabel, idText, isJsonObject, readFilter } from "./collections";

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

interface EditState extends Target {
  text: string;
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

/** A dialog around a JSON editor, with "Cancel" and a confirm button
 *  (pending while `busy`). */
function EditorDialog(props: {
  title: string;
  text: string;
  onText: (text: string) => void;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  busy?: boolean;
}) {
  return (
    <Modal
      title={props.title}
      width={640}
      footer={
        <DialogButtons
          confirmLabel={props.confirmLabel}
          onConfirm={props.onConfirm}
          onCancel={props.onCancel}
          pending={props.busy}
        />
      }
    >
      <JsonEditor value={props.text} onChange={props.onText} />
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
  const [viewed, setViewed] = useState<(Target & { row: Json }) | null>(null);
  const [inserting, setInserting] = useState<(Target & { text: string }) | null>(null);
  const [edit, setEdit] = useState<EditState | null>(null);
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
  // Its dialog stays open, pending, until the reply, and one change runs at
  // a time.
  const { busy: changing, change } = useChange();
  // Saves and deletes of a document, whose notices depend on what happened.
  // Save and Delete (and the dialog's Edit) are disabled while one runs, so
  // that a double click acts once and a document being deleted is not opened
  // for editing.
  const { busy: acting, run: act } = useAction({ onError: fail });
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

  const insert = () => {
    if (!inserting) return;
    const target = inserting;
    return change(
      () => insertDocument(target, readJson(target.text) as Json),
      "Document inserted",
      () => {
        setInserting(null);
        refreshIfShown(target);
      },
    );
  };

  // A document that is gone, or that changed since the row was read, is
  // left alone: the notice says which, the dialog closes and the page loads
  // again to show the document as it is now.
  const deleteViewed = () => {
    if (!viewed || acting) return;
    const { row, ...target } = viewed;
    // Without an "_id" the query would be {} and match every document.
    if (!isJsonObject(row) || row._id === undefined) return;
    void act(async () => {
      const outcome = await deleteDocument(row, documentAccess(target, row._id!, "deleted"));
      if (outcome === "deleted") toast("Document deleted", "success");
      else toast(outcome === "gone" ? DOCUMENT_GONE : CHANGED_BEFORE_DELETE, "error");
      refreshIfShown(target);
      setViewed(null);
    });
  };

  const startEdit = () => {
    if (!viewed) return;
    const { row, ...target } = viewed;
    if (!isJsonObject(row)) return;
    setEdit({ ...target, text: editTextOf(row), id: row._id, original: row });
    setViewed(null);
  };

  // Only the members the user changed or removed are sent, and only to the
  // document as it was opened. A document that changed meanwhile keeps the
  // dialog open with the user's text; one that is gone closes it.
  const saveEdit = () => {
    if (!edit || edit.id === undefined || acting) return;
    const { id, original, text, ...target } = edit;
    void act(async () => {
      const next = afterSave(await saveDocument(original, () => readJson(text) as Json, documentAccess(target, id, "modified")));
      toast(next.notice, next.kind);
      if (next.close) setEdit(null);
      if (next.reload) refreshIfShown(target);
    });
  };

  const create = (name: string) => {
    const target = creating;
    if (!target) return;
    return change(() => createCollection(target, name), "Collection created", () => {
      setCreating(null);
      if (sameDb(target, currentRef.current)) void loadList(target);
    });
  };

  const drop = () => {
    const target = dropTarget;
    if (!target) return;
    return change(() => dropCollection(target), "Collection dropped", () => {
      setDropTarget(null);
      const now = latest.current.shown;
      if (now && sameCollection(now, target)) clearBrowser();
      if (sameDb(target, currentRef.current)) void loadList(target);
    });
  };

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
        onCreate={() => setCreating(current)}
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
              <button className="btn" onClick={() => shown && setInserting({ ...shown, text: "{}" })}>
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
        <Modal
          title={`Document · ${targetName(viewed)}`}
          width={640}
          footer={
            <>
              <button className="btn btn-danger" disabled={acting} onClick={deleteViewed}>
                Delete
              </button>
              <button className="btn" disabled={acting} onClick={startEdit}>
                Edit
              </button>
              <button className="btn btn-primary" onClick={() => setViewed(null)}>
                Close
              </button>
            </>
          }
        >
          <JsonView data={viewed.row} />
        </Modal>
      )}

      {inserting && (
        <EditorDialog
          title={`Insert Document · ${targetName(inserting)}`}
          text={inserting.text}
          onText={(text) => setInserting((i) => (i ? { ...i, text } : i))}
          confirmLabel="Insert"
          onConfirm={() => void insert()}
          onCancel={() => setInserting(null)}
          busy={changing}
        />
      )}

      {edit && (
        <EditorDialog
          title={`Edit Document (ID: ${edit.id === undefined ? "" : idText(edit.id)}) · ${targetName(edit)}`}
          text={edit.text}
          onText={(text) => setEdit((e) => (e ? { ...e, text } : e))}
          confirmLabel="Save"
          onConfirm={saveEdit}
          onCancel={() => setEdit(null)}
          busy={acting}
        />
      )}

      {creating && (
        <PromptDialog
          title={creating.db ? `Create Collection · ${creating.db}` : "Create Collection"}
          label="Collection Name"
          confirmLabel="Create"
          onConfirm={create}
          onCancel={() => setCreating(null)}
          pending={changing}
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
          pending={changing}
        />
      )}
    </div>
  );
}
