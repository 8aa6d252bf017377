import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createDatabase, dropDatabase, listDatabases, NO_CONNECTION, type Connection, type DbTarget } from "../api";
import { actionKey, failsAs, useChange } from "../data/useAction";
import { useConnection } from "./StatusProvider";

interface DatabaseValue {
  /** The connection the list and the choice belong to. */
  connection: Connection;
  db: string;
  databases: string[];
  /** The current database of the current connection: what a view reads
   *  from, and captures with what it read. */
  target: DbTarget;
  setDb: (name: string) => void;
  reload: () => Promise<void>;
  /** Create and drop a database of `connection`, the one the dialog was
   *  opened over; the list reloads when it is still the current one. */
  createDb: (connection: Connection, name: string) => Promise<void>;
  dropDb: (connection: Connection, name: string) => Promise<void>;
  /** The creates and drops of databases under way, wherever they were
   *  started (see useDatabaseChanges). */
  underway: Set<unknown>;
}

const noop = async () => {};
const NONE: string[] = [];
const DatabaseContext = createContext<DatabaseValue>({
  connection: NO_CONNECTION,
  db: "",
  databases: [],
  target: { connection: NO_CONNECTION },
  setDb: () => {},
  reload: noop,
  createDb: noop,
  dropDb: noop,
  underway: new Set(),
});

/** The built-in databases, which are never dropped from the interface. */
export const BUILT_IN_DATABASES = ["halden", "postgres"];
export const BUILT_IN_REFUSAL = "The built-in halden/postgres database can't be dropped";

/** The key of a create or a drop of the database `name` of `connection`:
 *  one at a time for a database, wherever it is started. */
const databaseKey = (connection: Connection, name: string) => actionKey("database", connection.id, name);

/** The choice kept after a reload: the previous one while still listed, else
 *  "halden" when listed, else the first name, else none. */
export function chooseDatabase(previous: string, list: string[]): string {
  if (previous && list.includes(previous)) return previous;
  if (list.includes("halden")) return "halden";
  return list[0] ?? "";
}

/** The database list and the current database of the current connection,
 *  reloaded whenever the connection changes. */
export function DatabaseProvider({ children }: { children: ReactNode }) {
  const connection = useConnection();
  // The list and the choice, with the connection they were read over: a
  // new connection shows neither until its own list is read.
  const [state, setState] = useState<{ of: Connection; db: string; databases: string[] }>({
    of: connection,
    db: "",
    databases: [],
  });
  const dbRef = useRef(state.db);
  const underway = useRef(new Set<unknown>()).current;
  const connRef = useRef(connection);
  connRef.current = connection;

  const setDb = useCallback((name: string) => {
    dbRef.current = name;
    // A list read over an earlier connection stays that connection's.
    setState((s) => (s.of === connRef.current ? { ...s, db: name } : s));
  }, []);

  const reload = useCallback(async () => {
    const conn = connRef.current;
    try {
      const list = await listDatabases(conn);
      if (conn !== connRef.current) return;
      const db = chooseDatabase(dbRef.current, list);
      dbRef.current = db;
      setState({ of: conn, db, databases: list });
    } catch {
      if (conn !== connRef.current) return;
      setState((s) => ({ of: conn, db: s.of === conn ? s.db : "", databases: [] }));
    }
  }, []);

  const createDb = useCallback(
    async (conn: Connection, name: string) => {
      await createDatabase(conn, name);
      if (conn !== connRef.current) return;
      await reload();
      setDb(name);
    },
    [reload, setDb],
  );

  // The refusal is checked when the drop is confirmed, whatever the dialog
  // showed when it opened.
  const dropDb = useCallback(
    async (conn: Connection, name: string) => {
      if (BUILT_IN_DATABASES.includes(name)) throw BUILT_IN_REFUSAL;
      await dropDatabase(conn, name);
      if (conn === connRef.current) await reload();
    },
    [reload],
  );

  useEffect(() => {
    if (!connection.closed) {
      void reload();
    } else {
      dbRef.current = "";
      setState({ of: connection, db: "", databases: [] });
    }
  }, [connection, reload]);

  const current = state.of === connection;
  const db = current ? state.db : "";
  const databases = current ? state.databases : NONE;
  // A new target only when the connection or the database changes: views
  // that read through it reload on a new one, not on a reload of the list.
  const target = useMemo(() => ({ connection, db: db || undefined }), [connection, db]);
  const value = useMemo(
    () => ({
      connection,
      db,
      databases,
      target,
      setDb,
      reload,
      createDb,
      dropDb,
      underway,
    }),
    [connection, db, databases, target, setDb, reload, createDb, dropDb, underway],
  );
  return <DatabaseContext.Provider value={value}>{children}</DatabaseContext.Provider>;
}

export const useDatabase = () => useContext(DatabaseContext);

/** Creates and drops a database of `connection` from a dialog (the header's
 *  or the schema tree's), with the notices they end with. Each goes through
 *  the provider's one set of actions under way: a create or a drop of a
 *  database started while one of the same database is under way, here or
 *  elsewhere, sends nothing. */
export function useDatabaseChanges() {
  const { createDb, dropDb, underway } = useDatabase();
  const { change } = useChange(underway);
  return useMemo(
    () => ({
      create: (connection: Connection, name: string) =>
        change(failsAs(`Create database ${name}`, () => createDb(connection, name)), `Database ${name} created`, undefined, databaseKey(connection, name)),
      drop: (connection: Connection, name: string) =>
        change(failsAs(`Drop database ${name}`, () => dropDb(connection, name)), `Database ${name} dropped`, undefined, databaseKey(connection, name)),
    }),
    [change, createDb, dropDb],
  );
}
