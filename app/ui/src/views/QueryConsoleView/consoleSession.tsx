// The query console's state that outlives the view, as the SQL tabs do in
// their session: the command text, the history, the reply of the run started
// last and whether a run of the user's is pending. A run's reply that comes
// after the user left the view is kept here and shown when the view is back;
// Run and the run keys stay refused until it comes. The session lives as long
// as the connected layout: a new connection starts afresh.

import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { executeRawCommand, readJson, type Connection, type Json } from "../../api";
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useConnection } from "../../providers/StatusProvider";
import { errorText, useToast } from "../../providers/ToastProvider";
import { pushHistory } from "../../shared/history";
import { INITIAL_COMMAND, readHistory, rowSource, storeHistory, type RowSource } from "./console";

/** A command text that ran, over the connection it ran over. */
export interface Ran {
  text: string;
  connection: Connection;
}

/** The reply of a run, how long it took, and the command text that ran with
 *  the connection and where its rows came from (none for a failed run). */
export interface Outcome {
  result: Json | undefined;
  elapsed: number | null;
  ran: (Ran & { source: RowSource }) | null;
}
const NO_OUTCOME: Outcome = { result: undefined, elapsed: null, ran: null };

interface ConsoleSession {
  command: string;
  setCommand: (text: string) => void;
  history: string[];
  /** The reply of the run started last (a failure shows as its text). */
  outcome: Outcome;
  /** Whether a reply is awaited: the user's run, or a read after a save. */
  loading: boolean;
  /** Whether a run of the user's is pending. */
  userRunning: boolean;
  /** Runs the command text as it is now over the current connection, unless
   *  a run of the user's is pending: a command may write, so Ctrl+Enter or
   *  Run meanwhile sends nothing. */
  run: () => Promise<boolean>;
  /** Runs `ran` and shows its reply, whether or not a run of the user's is
   *  pending (the read again after a saved edit). */
  show: (ran: Ran) => Promise<void>;
}

const ConsoleSessionContext = createContext<ConsoleSession | null>(null);

export function ConsoleSessionProvider({ children }: { children: ReactNode }) {
  const toast = useToast();
  const connection = useConnection();
  const [command, setCommand] = useState(INITIAL_COMMAND);
  const [history, setHistory] = useState<string[]>(readHistory);
  // Only the newest run's reply is shown.
  const { value: outcome, loading, load } = useLoad<Outcome>(NO_OUTCOME);
  // The user's runs, one at a time. (A run's failure is shown by `show`,
  // never thrown.)
  const { busy: userRunning, run: once } = useAction();

  // A run takes the text as it is now, over the connection now.
  const latest = useRef({ command, connection });
  latest.current = { command, connection };

  const show = useCallback(
    async ({ text, connection: over }: Ran) => {
      let failure: string | null = null;
      const taken = await load(async () => {
        const t0 = performance.now();
        try {
          const parsed = readJson(text) as Json;
          const reply = await executeRawCommand(over, parsed);
          setHistory((h) => {
            const next = pushHistory(h, text);
            if (next !== h) storeHistory(next);
            return next;
          });
          return { result: reply, elapsed: performance.now() - t0, ran: { text, connection: over, source: rowSource(parsed) } };
        } catch (e) {
          failure = errorText(e);
          return { result: { ok: false, error: failure }, elapsed: performance.now() - t0, ran: null };
        }
      });
      if (taken && failure !== null) toast(failure, "error");
    },
    [load, toast],
  );

  const run = useCallback(
    () => once(() => show({ text: latest.current.command, connection: latest.current.connection })),
    [once, show],
  );

  const value = useMemo(
    () => ({ command, setCommand, history, outcome, loading, userRunning, run, show }),
    [command, history, outcome, loading, userRunning, run, show],
  );
  return <ConsoleSessionContext.Provider value={value}>{children}</ConsoleSessionContext.Provider>;
}

export function useConsoleSession(): ConsoleSession {
  const value = useContext(ConsoleSessionContext);
  if (!value) throw new Error("useConsoleSession must be used within ConsoleSessionProvider");
  return value;
}
