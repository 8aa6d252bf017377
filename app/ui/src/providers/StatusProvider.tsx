import { createContext, useContext, useMemo, useSyncExternalStore, type ReactNode } from "react";
import { connections, MarrowConnection, marrowConnections, NO_CONNECTION, type Connection, type ConnectionStatus } from "../api";

interface StatusValue {
  status: ConnectionStatus;
  /** The current connection; a closed one (every call on it is refused)
   *  while there is none. */
  connection: Connection;
}

const StatusContext = createContext<StatusValue>({ status: NO_CONNECTION.status, connection: NO_CONNECTION });

/** The connection status as the page knows it: the reply of the connect
 *  that made the current connection (see api/target.ts), reset by
 *  Disconnect; never asked of the application. */
export function StatusProvider({ children }: { children: ReactNode }) {
  const current = useSyncExternalStore(connections.subscribe, connections.get);
  const value = useMemo(
    () => ({ status: (current ?? NO_CONNECTION).status, connection: current ?? NO_CONNECTION }),
    [current],
  );
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>;
}

export const useStatus = () => useContext(StatusContext);

/** The current database connection (closed while there is none). */
export const useConnection = () => useContext(StatusContext).connection;

/** Whether `connection` is still open; the caller renders again when it
 *  closes. */
export function useOpen(connection: Connection | MarrowConnection | null | undefined): boolean {
  const slot = connection instanceof MarrowConnection ? marrowConnections : connections;
  useSyncExternalStore<unknown>(slot.subscribe, slot.get);
  return !!connection && !connection.closed;
}
