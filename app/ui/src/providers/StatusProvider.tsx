import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import type { ConnectionStatus } from "../api";

export const INITIAL_STATUS: ConnectionStatus = Object.freeze({ connected: false, mode: "disconnected", detail: "" });

interface StatusValue {
  status: ConnectionStatus;
  setStatus: (status: ConnectionStatus) => void;
}

const StatusContext = createContext<StatusValue>({ status: INITIAL_STATUS, setStatus: () => {} });

/** The connection status as the page knows it: set from the reply of a
 *  connect command, reset by Disconnect; never asked of the application. */
export function StatusProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<ConnectionStatus>(INITIAL_STATUS);
  const value = useMemo(() => ({ status, setStatus }), [status]);
  return <StatusContext.Provider value={value}>{children}</StatusContext.Provider>;
}

export const useStatus = () => useContext(StatusContext);
