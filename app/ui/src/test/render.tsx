import { act, fireEvent, render, screen } from "@testing-library/react";
import { useEffect, useState, type ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router-dom";
import { Providers } from "../App";
import { installConnection, type ConnectionStatus } from "../api";

export const EMBEDDED: ConnectionStatus = { connected: true, mode: "embedded", detail: "/data" };

function SetStatus({ status, children }: { status?: ConnectionStatus; children: ReactNode }) {
  // A connection of that status is made current once, before the routes
  // first render.
  const [applied, setApplied] = useState(!status);
  useEffect(() => {
    if (status) {
      installConnection(status);
      setApplied(true);
    }
  }, [status]);
  return applied ? <>{children}</> : null;
}

export let currentPath = "";
function TrackPath() {
  currentPath = useLocation().pathname;
  return null;
}

/** Renders inside every provider and a memory router, optionally connected. */
export function renderApp(ui: ReactNode, { path = "/", status }: { path?: string; status?: ConnectionStatus } = {}) {
  return render(
    <Providers>
      <MemoryRouter initialEntries={[path]}>
        <SetStatus status={status}>
          {ui}
          <TrackPath />
        </SetStatus>
      </MemoryRouter>
    </Providers>,
  );
}

/**
 * Clicks the button of that name once it is on the page: a view's modules load on
 * first use, which on a busy machine takes longer than one act() flush.
 */
export async function clickButton(name: string) {
  const button = await screen.findByRole("button", { name }, { timeout: 10000 });
  await act(async () => fireEvent.click(button));
}
