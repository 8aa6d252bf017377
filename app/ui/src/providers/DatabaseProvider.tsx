import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createDatabase, dropDatabase, listDatabases, setCurrentDb } from "../api";
import { useStatus } from "./StatusProvider";

interface DatabaseValue {
  db: string;
  databases: string[];
  setDb: (name: string) => void;
  reload: () => Promise<void>;
  createDb: (name: string) => Promise<void>;
  dropDb: (name: string) => Promise<void>;
}

const noop = async () => {};
const DatabaseContext = createContext<DatabaseValue>({
  db: "",
  databases: [],
  setDb: () => {},
  reload: noop,
  createDb: noop,
  dropDb: noop,
});

/** The built-in databases, which are never dropped from the interface. */
export const BUILT_IN_DATABASES = ["halden", "postgres"];
export const BUILT_IN_REFUSAL = "The built-in halden/postgres database can't be dropped";

/** The choice kept after a reload: the previous one while still listed, else
 *  "halden" when listed, else the first name, else none. */
export function chooseDatabase(previous: string, list: string[]): string {
  if (previous && list.includes(previous)) return previous;
  if (list.includes("halden")) return "halden";
  return list[0] ?? "";
}

/** The database list and the current database, reloaded whenever the
 *  connection changes. The current database is mirrored outside React for
 *  the command client. */
export function DatabaseProvider({ children }: { children: ReactNode }) {
  const { status } = useStatus();
  const [db, setDbState] = useState("");
  const [databases, setDatabases] = useState<string[]>([]);
  const dbRef = useRef(db);

  const setDb = useCallback((name: string) => {
    dbRef.current = name;
    setDbState(name);
    setCurrentDb(name);
  }, []);

  const reload = useCallback(async () => {
    try {
      const list = await listDatabases();
      setDatabases(list);
      setDb(chooseDatabase(dbRef.current, list));
    } catch {
      setDatabases([]);
    }
  }, [setDb]);

  const createDb = useCallback(
    async (name: string) => {
      await createDatabase(name);
      await reload();
      setDb(name);
    },
    [reload, setDb],
  );

  // The refusal is checked when the drop is confirmed, whatever the dialog
  // showed when it opened.
  const dropDb = useCallback(
    async (name: string) => {
      if (BUILT_IN_DATABASES.includes(name)) throw BUILT_IN_REFUSAL;
      await dropDatabase(name);
      await reload();
    },
    [reload],
  );

  useEffect(() => {
    if (status.connected) {
      void reload();
    } else {
      setDatabases([]);
      setDb("");
    }
  }, [status.connected, status.detail, reload, setDb]);

  const value = useMemo(
    () => ({ db, databases, setDb, reload, createDb, dropDb }),
    [db, databases, setDb, reload, createDb, dropDb],
  );
  return <DatabaseContext.Provider value={value}>{children}</DatabaseContext.Provider>;
}

export const useDatabase = () => useContext(DatabaseContext);
