import { useCallback, useEffect, useRef, useState } from "react";
import {
  countDocuments,
  createCollection,
  deleteDocuments,
  dropCollection,
  findDocuments,
  insertDocument,
  listCollections,
  updateDocuments,
  type Json,
  type JsonObject,
} from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { DocumentTable } from "../../components/DocumentTable";
import { downloadJson } from "../../components/downloadJson";
import { JsonEditor } from "../../components/JsonEditor";
import { JsonView } from "../../components/JsonView";
import { Modal } from "../../components/Modal";
import { Pager } from "../../components/Pager";
import { CenteredSpinner } from "../../components/Spinner";
import { useDatabase } from "../../providers/DatabaseProvider";
import { errorText, useToast } from "../../providers/ToastProvider";
import { docCountLabel, editTextOf, editUpdate, idText, isJsonObject, readFilter, visibleCollections } from "./collections";

const DEFAULT_PAGE_SIZE = 50;
const NEWEST_FIRST = { _id: -1 };

interface EditState {
  text: string;
  id: Json | undefined;
  original: JsonObject;
}

export function CollectionsView() {
  const { db } = useDatabase();
  const toast = useToast();

  const [names, setNames] = useState<string[]>([]);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [selected, setSelected] = useState<string | null>(null);
  const [docs, setDocs] = useState<Json[]>([]);
  const [total, setTotal] = useState<number | undefined>(undefined);
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(DEFAULT_PAGE_SIZE);
  const [filter, setFilter] = useState("");
  const [filterError, setFilterError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [viewed, setViewed] = useState<{ row: Json } | null>(null);
  const [insertText, setInsertText] = useState<string | null>(null);
  const [edit, setEdit] = useState<EditState | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [createName, setCreateName] = useState<string | null>(null);

  // Only the newest page load may change the page: an older answer that
  // arrives later is dropped.
  const loadSeq = useRef(0);
  const filterRef = useRef(filter);
  filterRef.current = filter;

  const loadList = useCallback(async () => {
    let listed: string[];
    try {
      listed = visibleCollections(await listCollections());
    } catch (e) {
      toast(errorText(e), "error");
      return;
    }
    setNames(listed);
    const answered = await Promise.all(
      listed.map((n) =>
        countDocuments(n).then(
          (c) => [n, c] as const,
          () => [n, -1] as const,
        ),
      ),
    );
    setCounts(Object.fromEntries(answered));
  }, [toast]);

  const loadPage = useCallback(
    async (collection: string, pageNo: number, size: number, filterText: string = filterRef.current) => {
      const reading = readFilter(filterText);
      if ("error" in reading) {
        setFilterError(reading.error);
        return;
      }
      setFilterError(null);
      const seq = ++loadSeq.current;
      setLoading(true);
      const [found, counted] = await Promise.allSettled([
        findDocuments({ collection, query: reading.query, skip: pageNo * size, limit: size, sort: NEWEST_FIRST }),
        countDocuments(collection, reading.query),
      ]);
      if (seq !== loadSeq.current) return;
      if (found.status === "fulfilled") {
        setDocs(found.value);
        const count = counted.status === "fulfilled" ? counted.value : -1;
        setTotal(count >= 0 ? count : undefined);
      } else {
        toast(errorText(found.reason), "error");
      }
      setLoading(false);
    },
    [toast],
  );

  // A change of database empties the right side and reloads the list.
  useEffect(() => {
    loadSeq.current++;
    setSelected(null);
    setDocs([]);
    setTotal(undefined);
    setLoading(false);
    void loadList();
  }, [db, loadList]);

  const choose = (name: string) => {
    setSelected(name);
    setPage(0);
    setViewed(null);
    void loadPage(name, 0, pageSize);
  };

  const goToPage = (p: number) => {
    if (!selected) return;
    setPage(p);
    void loadPage(selected, p, pageSize);
  };

  const changePageSize = (size: number) => {
    if (!selected) return;
    setPageSize(size);
    setPage(0);
    void loadPage(selected, 0, size);
  };

  const find = () => goToPage(0);

  const clearFilter = () => {
    setFilter("");
    setFilterError(null);
    if (!selected) return;
    setPage(0);
    void loadPage(selected, 0, pageSize, "");
  };

  const refresh = () => {
    if (selected) void loadPage(selected, page, pageSize);
  };

  const insert = async () => {
    if (!selected || insertText === null) return;
    try {
      await insertDocument(selected, JSON.parse(insertText) as Json);
      toast("Document inserted", "success");
      setInsertText(null);
      refresh();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const deleteViewed = async () => {
    const row = viewed?.row;
    // Without an "_id" the query would be {} and match every document.
    if (!selected || !isJsonObject(row) || row._id === undefined) return;
    try {
      await deleteDocuments(selected, { _id: row._id });
      toast("Document deleted", "success");
      refresh();
      setViewed(null);
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const startEdit = () => {
    const row = viewed?.row;
    if (!isJsonObject(row)) return;
    setEdit({ text: editTextOf(row), id: row._id, original: row });
    setViewed(null);
  };

  const saveEdit = async () => {
    if (!selected || !edit || edit.id === undefined) return;
    try {
      const edited = JSON.parse(edit.text) as Json;
      await updateDocuments(selected, { _id: edit.id }, editUpdate(edit.original, edited));
      toast("Document updated", "success");
      setEdit(null);
      refresh();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const create = async () => {
    const name = (createName ?? "").trim();
    if (!name) return;
    try {
      await createCollection(name);
      toast("Collection created", "success");
      setCreateName(null);
      void loadList();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const drop = async () => {
    if (!dropTarget) return;
    const name = dropTarget;
    try {
      await dropCollection(name);
      toast("Collection dropped", "success");
      setDropTarget(null);
      if (selected === name) {
        loadSeq.current++;
        setSelected(null);
        setDocs([]);
        setTotal(undefined);
        setLoading(false);
      }
      void loadList();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const showPager = (total !== undefined && total > pageSize) || page > 0;

  return (
    <div className="collections-view fill-height">
      <aside className="collections-list">
        <div className="toolbar">
          <span className="toolbar-title">Collections</span>
          <button className="btn btn-small" title="Create collection" onClick={() => setCreateName("")}>
            +
          </button>
        </div>
        {names.length === 0 ? (
          <div className="empty-list">
            <div className="empty-state">No collections yet.</div>
            <button className="btn" onClick={() => setCreateName("")}>
              + Create collection
            </button>
          </div>
        ) : (
          <ul className="list" aria-label="Collections">
            {names.map((n) => (
              <li key={n} className={n === selected ? "list-row active" : "list-row"}>
                <button className="list-name" title={n} onClick={() => choose(n)}>
                  {n}
                </button>
                {counts[n] !== undefined && counts[n] >= 0 && <span className="list-count mono">{counts[n]}</span>}
                <button className="btn-icon" title="Drop collection" onClick={() => setDropTarget(n)}>
                  ×
                </button>
              </li>
            ))}
          </ul>
        )}
      </aside>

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
                onClick={() => downloadJson(`${selected}.json`, docs)}
              >
                Export
              </button>
              <button className="btn" onClick={() => setInsertText("{}")}>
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
            {loading ? (
              <CenteredSpinner />
            ) : (
              <>
                <DocumentTable data={docs} onRowClick={(row) => setViewed({ row: row as Json })} />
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
          title="Document"
          width={640}
          footer={
            <>
              <button className="btn btn-danger" onClick={deleteViewed}>
                Delete
              </button>
              <button className="btn" onClick={startEdit}>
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

      {insertText !== null && (
        <Modal
          title="Insert Document"
          width={640}
          footer={
            <>
              <button className="btn" onClick={() => setInsertText(null)}>
                Cancel
              </button>
              <button className="btn btn-primary" onClick={insert}>
                Insert
              </button>
            </>
          }
        >
          <JsonEditor value={insertText} onChange={setInsertText} />
        </Modal>
      )}

      {edit && (
        <Modal
          title={`Edit Document (ID: ${edit.id === undefined ? "" : idText(edit.id)})`}
          width={640}
          footer={
            <>
              <button className="btn" onClick={() => setEdit(null)}>
                Cancel
              </button>
              <button className="btn btn-primary" onClick={saveEdit}>
                Save
              </button>
            </>
          }
        >
          <JsonEditor value={edit.text} onChange={(text) => setEdit((e) => (e ? { ...e, text } : e))} />
        </Modal>
      )}

      {createName !== null && (
        <Modal
          title="Create Collection"
          width={380}
          footer={
            <>
              <button className="btn" onClick={() => setCreateName(null)}>
                Cancel
              </button>
              <button className="btn btn-primary" onClick={create}>
                Create
              </button>
            </>
          }
        >
          <label className="field-label" htmlFor="new-collection">
            Collection Name
          </label>
          <input
            id="new-collection"
            className="input mono"
            autoFocus
            value={createName}
            onChange={(e) => setCreateName(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && create()}
          />
        </Modal>
      )}

      {dropTarget && (
        <ConfirmDialog
          title="Drop Collection"
          message={`Are you sure you want to drop "${dropTarget}"? This cannot be undone.`}
          confirmLabel="Drop"
          danger
          onConfirm={drop}
          onCancel={() => setDropTarget(null)}
        />
      )}
    </div>
  );
}
