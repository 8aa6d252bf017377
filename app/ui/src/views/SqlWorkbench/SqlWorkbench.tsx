// The SQL workbench: the schema tree at the left; query tabs, the editor pane
// and the result pane at the right. Tabs and history live in
// SqlSessionProvider so that they outlive the view.

import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { listenEvent, runSql, targetDb, type DbTarget, type Json } from "../../api";
import { HistorySelect } from "../../components/HistorySelect";
import { dialogOpen } from "../../components/Modal";
import { runOnce } from "../../data/useAction";
import { Pager } from "../../components/Pager";
import { Spinner } from "../../components/Spinner";
import { useDatabase } from "../../providers/DatabaseProvider";
import { useStatus } from "../../providers/StatusProvider";
import { readText, writeText } from "../../providers/storage";
import { SQL_HISTORY_KEY, newQueryTab, useSqlSession, type QueryTab } from "../../providers/SqlSessionProvider";
import { errorText, useToast } from "../../providers/ToastProvider";
import { pushHistory } from "../../shared/history";
import { ResultGrid } from "./ResultGrid";
import { SchemaTree } from "./SchemaTree";
import { SqlEditor, insertIntoEditor, type SqlEditorInstance } from "./SqlEditor";
import { selectSql } from "./schema";
import { readReply, type ResultSet } from "../../shared/sql";
import { oneResultReading, placeChange, readQuery, tableInDb, type RowChange } from "./editableResult";
import { activeAfterClose, historyLabel, summaryText } from "./sql";
import { TableBrowser } from "./TableBrowser";
import "./sql.css";

export const TREE_WIDTH_KEY = "halden-tree-width";
export const DEFAULT_TREE_WIDTH = 260;
const MIN_TREE = 160;
const MAX_TREE = 640;

/** The stored tree width: a decimal integer, else 260. */
export function readTreeWidth(text: string | null): number {
  if (text === null || !/^\s*-?\d+\s*$/.test(text)) return DEFAULT_TREE_WIDTH;
  return parseInt(text, 10);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Starts a mouse drag: `move` gets each mouse position until the button is
 *  released, then `end` runs. */
function drag(move: (e: MouseEvent) => void, end?: () => void) {
  const up = () => {
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", up);
    document.body.classList.remove("dragging");
    end?.();
  };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", up);
  document.body.classList.add("dragging");
}

/** A browsed table as tabs name it: with its database, when there is one. */
const browseName = (target: DbTarget, table: string) => (target.db ? `${target.db}.${table}` : table);

export function SqlWorkbench() {
  const { tabs, live, setTabs, activeIdx, setActiveIdx, allocId, history, setHistory } = useSqlSession();
  const { status } = useStatus();
  const { target: current, connection } = useDatabase();
  const toast = useToast();
  const [treeWidth, setTreeWidth] = useState(() => readTreeWidth(readText(TREE_WIDTH_KEY)));
  const [split, setSplit] = useState(42);
  const [refreshKey, setRefreshKey] = useState(0);
  const rightCol = useRef<HTMLDivElement>(null);
  const editors = useRef(new Map<number, SqlEditorInstance>());

  const tab: QueryTab = tabs[activeIdx] ?? tabs[0];
  const updateTab = useCallback(
    (id: number, change: Partial<QueryTab>) => setTabs((list) => list.map((t) => (t.id === id ? { ...t, ...change } : t))),
    [setTabs],
  );

  const state = useRef({ tabs, activeIdx, current });
  state.current = { tabs, activeIdx, current };

  // The latest run of each tab, known at once, from the session: a reply
  // or an acknowledgement that comes after the user went to another view
  // and back is handled here, by the view that sent it, and runs started
  // since in the view shown now count too.
  const latestOf = (id: number) => live.latestRuns.get(id) ?? null;

  /** Runs `sql` in `target` for the tab `id`: the run starts at the first
   *  page, shows the last result set and enters the history. A tab runs one
   *  statement at a time (see `run`), so the reply is that of the tab's
   *  latest run. Nothing here runs a text the user did not run. */
  const execute = useCallback(
    async (id: number, sql: string, target: DbTarget) => {
      const mine = { sql, target };
      live.latestRuns.set(id, mine);
      updateTab(id, { resultTab: "query", page: 0, loading: true, error: null, latest: mine });
      // Sets the tab's result only while this run is its latest.
      const settle = (change: (t: QueryTab) => Partial<QueryTab>) =>
        setTabs((list) => list.map((t) => (t.id === id && t.latest === mine ? { ...t, ...change(t) } : t)));
      const started = performance.now();
      try {
        const reply = readReply(await runSql(target, sql));
        const elapsed = performance.now() - started;
        if (!reply.ok) {
          settle(() => ({ elapsed, error: reply.error ?? "query failed", results: null, loading: false }));
          return;
        }
        const last = Math.max(0, reply.sets.length - 1);
        settle(() => ({ elapsed, results: reply.sets, ran: mine, active: last, loading: false }));
        if (reply.sets.some((s) => s.ddl === true)) setRefreshKey((k) => k + 1);
        setHistory((h) => {
          const next = pushHistory(h, sql);
          if (next !== h) writeText(SQL_HISTORY_KEY, JSON.stringify(next));
          return next;
        });
      } catch (e) {
        const text = errorText(e);
        settle(() => ({ elapsed: performance.now() - started, error: text, results: null, loading: false }));
        toast(text, "error");
      }
    },
    // (latestOf reads the session's live state only.)
    [live, updateTab, setTabs, setHistory, toast],
  );

  const run = useCallback(async () => {
    const current = state.current.tabs[state.current.activeIdx];
    if (!current) return;
    const sql = current.sql.trim();
    if (!sql) return;
    // The connection and database are taken once, so the statement and the
    // grid's later edits of its rows go to the same ones. While the tab's
    // run is pending, Run, F5, Ctrl+Enter and the shell's run event send
    // nothing: the statement may write. Other tabs run on their own.
    const { id } = current;
    const target = state.current.current;
    await runOnce(live.runsUnderway, id, () => execute(id, sql, target));
  }, [execute, live]);

  /** Keeps an edit the server acknowledged in the rows of the tab's run
   *  `ran`: the value goes into `columns` of the row edited (the row as
   *  itself), so that the tab's rows stay the rows as written, on every page
   *  and after another tab. When a later run has started since, nothing is
   *  run again (its text may do more than read, and was run once): when its
   *  rows are shown and hold the row changed (the same table and key, the
   *  same column), the value goes into them; otherwise a notice says the
   *  change is not shown. */
  const keepEdit = useCallback(
    (id: number, ran: QueryTab["ran"], row: Json[], columns: number[], change: RowChange) => {
      // The tabs as they are now, whichever view is shown.
      const tab = live.tabs.find((t) => t.id === id);
      if (!tab || !ran) return;
      const later = latestOf(id);
      if (later === ran) {
        const put = (set: ResultSet): ResultSet =>
          set.rows?.includes(row)
            ? { ...set, rows: set.rows.map((r) => (r === row ? r.map((v, j) => (columns.includes(j) ? change.value : v)) : r)) }
            : set;
        setTabs((list) =>
          list.map((t) => (t.id === id && t.ran === ran && Array.isArray(t.results) ? { ...t, results: (t.results as ResultSet[]).map(put) } : t)),
        );
        return;
      }
      const shown = later && tab.ran === later && Array.isArray(tab.results) ? (tab.results as ResultSet[]) : null;
      const sameTarget =
        later !== null && later.target.connection.id === ran.target.connection.id && targetDb(later.target) === targetDb(ran.target);
      const placed =
        later && shown && sameTarget ? placeChange(oneResultReading(readQuery(later.sql), shown.length), shown[0], change) : null;
      if (placed) {
        setTabs((list) => list.map((t) => (t.id === id && t.ran === later && t.results === shown ? { ...t, results: [placed] } : t)));
      } else {
        const table = tableInDb(change.table, targetDb(ran.target));
        toast(`The change to ${table} was saved; the rows shown come from a later run and may not show it`, "info");
      }
    },
    [live, setTabs, toast],
  );

  // The run keys (F5, Ctrl+Enter) and the shell's run event act on the view
  // only while no dialog is open over it: behind a dialog they run nothing.
  const runFromKeys = useCallback(() => {
    if (!dialogOpen()) void run();
  }, [run]);
  const runRef = useRef(runFromKeys);
  runRef.current = runFromKeys;

  // One subscription to the shell's run shortcut while the view is shown.
  useEffect(() => {
    let unsubscribe: (() => void) | undefined;
    let gone = false;
    void listenEvent("run-sql-shortcut", () => runRef.current()).then((u) => {
      if (gone) u();
      else unsubscribe = u;
    });
    return () => {
      gone = true;
      unsubscribe?.();
    };
  }, []);

  const newTab = () => {
    const t = newQueryTab(allocId());
    setTabs((list) => [...list, t]);
    setActiveIdx(tabs.length);
  };

  const browse = useCallback(
    (target: DbTarget, table: string) => {
      const t: QueryTab = {
        ...newQueryTab(allocId()),
        name: browseName(target, table),
        sql: selectSql(table),
        browseTable: table,
        browseTarget: target,
        resultTab: "data",
      };
      const idx = state.current.tabs.length;
      setTabs((list) => [...list, t]);
      setActiveIdx(idx);
    },
    [allocId, setTabs, setActiveIdx],
  );

  const closeTab = (idx: number) => {
    if (tabs.length <= 1) return;
    const remaining = tabs.length - 1;
    setTabs((list) => list.filter((_, i) => i !== idx));
    setActiveIdx((a) => activeAfterClose(a, idx, remaining));
  };

  const insert = useCallback(
    (text: string) => {
      const current = state.current.tabs[state.current.activeIdx];
      if (!current) return;
      const editor = editors.current.get(current.id);
      if (editor) insertIntoEditor(editor, text);
      else updateTab(current.id, { sql: current.sql + text });
    },
    [updateTab],
  );

  const query = useCallback(
    (sql: string) => {
      const current = state.current.tabs[state.current.activeIdx];
      if (current) updateTab(current.id, { sql });
    },
    [updateTab],
  );

  const startTreeDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = treeWidth;
    let width = w0;
    drag(
      (m) => {
        width = clamp(w0 + m.clientX - x0, MIN_TREE, MAX_TREE);
        setTreeWidth(width);
      },
      () => writeText(TREE_WIDTH_KEY, String(width)),
    );
  };

  const startSplitDrag = (e: ReactMouseEvent) => {
    e.preventDefault();
    drag((m) => {
      const box = rightCol.current?.getBoundingClientRect();
      if (!box || box.height <= 0) return;
      setSplit(clamp(((m.clientY - box.top) / box.height) * 100, 15, 85));
    });
  };

  return (
    <div className="sql-workbench fill-height">
      <div className="sql-tree-col" style={{ width: treeWidth }}>
        {/* The tree, its lists and its dialogs belong to one connection. */}
        <SchemaTree key={connection.id} onInsert={insert} onQuery={query} onBrowse={browse} refreshKey={refreshKey} />
      </div>
      <div className="col-resizer" title="Drag to resize" onMouseDown={startTreeDrag} />
      <div className="sql-right" ref={rightCol}>
        <div className="query-tabs" role="tablist">
          {tabs.map((t, i) => (
            <div
              key={t.id}
              role="tab"
              aria-selected={i === activeIdx}
              className={`query-tab${i === activeIdx ? " active" : ""}`}
              title={t.name}
              onClick={() => setActiveIdx(i)}
            >
              <span className="query-tab-name">{t.name}</span>
              {tabs.length > 1 && (
                <button
                  className="query-tab-close"
                  title="Close"
                  onClick={(e) => {
                    e.stopPropagation();
                    closeTab(i);
                  }}
                >
                  ✕
                </button>
              )}
            </div>
          ))}
          <button className="query-tab-new" title="New query" onClick={newTab}>
            +
          </button>
        </div>
        <div className="sql-editor-pane" style={{ height: `${split}%` }}>
          <div className="sql-toolbar">
            <span className="sql-toolbar-title">SQL</span>
            <span className="sql-conn mono">{status.mode === "client" ? status.detail : "not on a server"}</span>
            <HistorySelect history={history} label={historyLabel} onPick={(sql) => updateTab(tab.id, { sql })} />
            <span className="spacer" />
            <button className="btn btn-primary btn-small" disabled={tab.loading} onClick={() => void run()}>
              {tab.loading && <Spinner small />}
              Run (F5)
            </button>
          </div>
          <div className="sql-editor-box">
            <SqlEditor
              key={tab.id}
              value={tab.sql}
              onChange={(sql) => updateTab(tab.id, { sql })}
              onRun={runFromKeys}
              onReady={(ed) => editors.current.set(tab.id, ed)}
            />
          </div>
        </div>
        <div className="split-handle" onMouseDown={startSplitDrag} />
        <ResultPane tab={tab} update={(change) => updateTab(tab.id, change)} keepEdit={keepEdit} />
      </div>
    </div>
  );
}

function ResultPane({
  tab,
  update,
  keepEdit,
}: {
  tab: QueryTab;
  update: (change: Partial<QueryTab>) => void;
  keepEdit: (id: number, ran: QueryTab["ran"], row: Json[], columns: number[], change: RowChange) => void;
}) {
  const results = (tab.results as ResultSet[] | null) ?? null;
  const set = results?.[tab.active];
  const browseTable = typeof tab.browseTable === "string" ? tab.browseTable : null;
  const browseTarget = tab.browseTarget;
  const onData = tab.resultTab === "data" && browseTable !== null && browseTarget !== null;
  const rows = useMemo(() => set?.rows ?? [], [set]);
  // One object per result set and page (and rows changed by an edit): the
  // grid closes its input when this changes.
  const page = useMemo(() => {
    const pageRows = rows.slice(tab.page * tab.pageSize, (tab.page + 1) * tab.pageSize);
    return { columns: set?.columns ?? [], types: set?.types, rows: pageRows };
  }, [set, rows, tab.page, tab.pageSize]);

  let body;
  // One browser per tab, connection, database and table: a tab of the same
  // table in another database is another browser, loaded from its own
  // database.
  if (onData)
    body = (
      <TableBrowser
        key={`${tab.id}\n${browseTarget.connection.id}\n${targetDb(browseTarget)}\n${browseTable}`}
        target={{ ...browseTarget, table: browseTable }}
      />
    );
  else if (tab.error !== null) body = <pre className="sql-error">{tab.error}</pre>;
  else if (set && set.columns)
    body = tab.ran ? (
      <ResultGrid
        result={page}
        ran={tab.ran}
        sets={results?.length ?? 0}
        saved={(row, columns, change) => keepEdit(tab.id, tab.ran, row, columns, change)}
      />
    ) : null;
  else if (set) body = <div className="result-summary">{summaryText(set)}</div>;
  else body = <div className="empty-state">Run a statement to see results</div>;

  return (
    <div className="sql-result-pane">
      <div className="result-toolbar">
        <button
          className={`result-tab${tab.resultTab === "query" ? " active" : ""}`}
          onClick={() => update({ resultTab: "query" })}
        >
          Query Result
        </button>
        {browseTable !== null && browseTarget !== null && (
          <span className={`result-tab${tab.resultTab === "data" ? " active" : ""}`}>
            <button className="result-tab-label" onClick={() => update({ resultTab: "data" })}>
              Data: {browseName(browseTarget, browseTable)}
            </button>
            <button
              className="result-tab-close"
              title="Close"
              onClick={() => update({ browseTable: null, browseTarget: null, resultTab: "query" })}
            >
              ✕
            </button>
          </span>
        )}
        {!onData && tab.elapsed !== null && <span className="result-elapsed mono">{tab.elapsed.toFixed(1)} ms</span>}
        {!onData && set && <span className="result-summary-line">{summaryText(set)}</span>}
        <span className="spacer" />
        {!onData && results && results.length > 1 && (
          <div className="result-sets">
            {results.map((_, i) => (
              <button
                key={i}
                className={`btn btn-small${i === tab.active ? " btn-primary" : ""}`}
                onClick={() => update({ active: i, page: 0 })}
              >
                #{i + 1}
              </button>
            ))}
          </div>
        )}
      </div>
      {!onData && tab.error === null && set?.notices && set.notices.length > 0 && (
        <div className="result-notices">
          {set.notices.map((n, i) => (
            <div key={i} className="result-notice">
              <span className="notice-tag">NOTICE</span>
              <span className="mono">{n}</span>
            </div>
          ))}
        </div>
      )}
      <div className="result-body">{body}</div>
      {!onData && tab.error === null && set?.columns && rows.length > tab.pageSize && (
        <Pager
          page={tab.page}
          pageSize={tab.pageSize}
          total={rows.length}
          currentCount={page.rows.length}
          onPage={(page) => update({ page })}
          onPageSize={(pageSize) => update({ pageSize, page: 0 })}
        />
      )}
    </div>
  );
}
