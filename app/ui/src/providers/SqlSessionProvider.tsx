import { createContext, useCallback, useContext, useMemo, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";
import type { DbTarget } from "../api";
import { readHistory } from "../shared/history";

export const SQL_HISTORY_KEY = "halden-sql-history";

/** One tab of the SQL workbench; its fields are the workbench's own. */
export interface QueryTab {
  id: number;
  name: string;
  sql: string;
  results: unknown;
  /** The text that produced `results` and the connection and database it
   *  ran in, kept when it ran: the result grid edits by these, never by the
   *  text, the database or the connection current later. A new object for
   *  every run. */
  ran: { sql: string; target: DbTarget } | null;
  /** The last run started in the tab (the object that becomes `ran`): only
   *  its reply sets the tab's result, whatever an earlier, slower run
   *  answers later. */
  latest: { sql: string; target: DbTarget } | null;
  error: string | null;
  elapsed: number | null;
  loading: boolean;
  active: number;
  browseTable: unknown;
  /** The connection and database of `browseTable`: the browse tab reads
   *  and edits there. */
  browseTarget: DbTarget | null;
  resultTab: string;
  page: number;
  pageSize: number;
}

export function newQueryTab(id: number): QueryTab {
  return {
    id,
    name: `Query ${id}`,
    sql: "",
    results: null,
    ran: null,
    latest: null,
    error: null,
    elapsed: null,
    loading: false,
    active: 0,
    browseTable: null,
    browseTarget: null,
    resultTab: "query",
    page: 0,
    pageSize: 100,
  };
}

/** What the SQL workbench reads when an answer comes, kept above the view:
 *  an answer that comes after the user went to another view and back is
 *  handled by the view that asked, which no longer renders; it reads the
 *  session as it is now from here. */
export interface SqlSessionLive {
  /** The tabs as the session last rendered them. */
  tabs: QueryTab[];
  /** The last run started in each tab, by its id, known at once (a tab's
   *  `latest` is known from the next render on). */
  latestRuns: Map<number, QueryTab["latest"]>;
  /** The ids of the tabs whose run is pending, known at once: a tab runs
   *  one statement at a time, whichever way it is started. */
  runsUnderway: Set<number>;
}

interface SqlSessionValue {
  tabs: QueryTab[];
  live: SqlSessionLive;
  setTabs: Dispatch<SetStateAction<QueryTab[]>>;
  activeIdx: number;
  setActiveIdx: Dispatch<SetStateAction<number>>;
  allocId: () => number;
  history: string[];
  setHistory: Dispatch<SetStateAction<string[]>>;
}

const SqlSessionContext = createContext<SqlSessionValue | null>(null);

/** The SQL tabs and history, above the router so they outlive view changes
 *  and Disconnect: what a tab shows keeps the connection it was read over,
 *  and is read-only once that connection is closed. */
export function SqlSessionProvider({ children }: { children: ReactNode }) {
  const [tabs, setTabs] = useState<QueryTab[]>(() => [newQueryTab(1)]);
  const [activeIdx, setActiveIdx] = useState(0);
  const [history, setHistory] = useState<string[]>(() => readHistory(SQL_HISTORY_KEY));
  const nextId = useRef(2);
  const allocId = useCallback(() => nextId.current++, []);
  const live = useRef<SqlSessionLive>({ tabs, latestRuns: new Map(), runsUnderway: new Set() }).current;
  live.tabs = tabs;
  const value = useMemo(
    () => ({ tabs, live, setTabs, activeIdx, setActiveIdx, allocId, history, setHistory }),
    [tabs, live, activeIdx, allocId, history],
  );
  return <SqlSessionContext.Provider value={value}>{children}</SqlSessionContext.Provider>;
}

export function useSqlSession(): SqlSessionValue {
  const value = useContext(SqlSessionContext);
  if (!value) throw new Error("useSqlSession must be used within SqlSessionProvider");
  return value;
}
