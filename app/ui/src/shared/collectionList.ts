// The collection names of the current database, as the document views list
// them. The list belongs to the database it was read in: while the current
// database's list loads (or after it failed), no name of the database chosen
// before is offered, so nothing can be chosen that the header does not name.

import { useCallback, useEffect } from "react";
import { listCollections, targetDb, type DbTarget } from "../api";
import { useLoad } from "../data/useLoad";
import { visibleCollections } from "./documents";

/** Whether two targets name the same database of the same connection. */
export const sameDb = (a: DbTarget, b: DbTarget) => a.connection === b.connection && targetDb(a) === targetDb(b);

interface Listed {
  of: DbTarget;
  names: string[];
}

const NONE: string[] = [];

export interface CollectionList {
  /** The names listed in `current`; none until its list has been read. */
  names: string[];
  /** Whether `current`'s list is being read. */
  listing: boolean;
  /** Reads the list of `of` again (after a create or a drop there). */
  reload: (of: DbTarget) => Promise<boolean>;
}

/** The names of `current`, read again whenever it changes. */
export function useCollectionList(current: DbTarget, onError: (text: string) => void): CollectionList {
  const { value: listed, loading, error, load } = useLoad<Listed>({ of: current, names: NONE }, { onError });
  const reload = useCallback(
    (of: DbTarget) => load(async () => ({ of, names: visibleCollections(await listCollections(of)) })),
    [load],
  );
  useEffect(() => {
    void reload(current);
  }, [current, reload]);
  const fresh = sameDb(listed.of, current);
  // Until the effect starts the read of a new database, its list counts as
  // being read too; a failed read ends it (and has said why).
  return { names: fresh ? listed.names : NONE, listing: loading || (!fresh && error === null), reload };
}
