import { type ReactNode } from "react";
import { Navigate } from "react-router-dom";
import { useStatus } from "../providers/StatusProvider";

/** Sends a page that is not connected back to "/", replacing the entry. */
export function RequireConnection({ children }: { children: ReactNode }) {
  const { status } = useStatus();
  if (!status.connected) return <Navigate to="/" replace />;
  return <>{children}</>;
}
