// The state of the actions a user starts (a save, a delete, a run): whether
// one is under way and how the last one failed. The companion of useLoad for
// work that runs on demand and changes something instead of filling a value;
// useChange adds the notices such a change ends with.

import { useCallback, useRef, useState } from "react";
import { errorText, toastError, useToast } from "../providers/ToastProvider";

export interface Action<F = string> {
  /** Whether an action is under way (any of them, when they overlap). */
  busy: boolean;
  /** The failure of the action started last; cleared when one starts. */
  error: F | null;
  /** Runs `work` with `busy` set. A throw is read into a failure, reported
   *  to `onError` and, when no newer action started meanwhile, kept in
   *  `error`. Resolves whether `work` finished without throwing. */
  run: (work: () => Promise<unknown>) => Promise<boolean>;
}

export interface ActionOptions<F> {
  /** Called with every failure. */
  onError?: (failure: F) => void;
  /** Reads what `work` threw; by default its text. */
  read?: (thrown: unknown) => F;
}

export function useAction<F = string>(options: ActionOptions<F> = {}): Action<F> {
  const [running, setRunning] = useState(0);
  const [error, setError] = useState<F | null>(null);
  const seq = useRef(0);
  const latest = useRef(options);
  latest.current = options;

  const run = useCallback(async (work: () => Promise<unknown>) => {
    const mine = ++seq.current;
    setRunning((n) => n + 1);
    setError(null);
    try {
      await work();
      return true;
    } catch (e) {
      const { read, onError } = latest.current;
      const failure = read ? read(e) : (errorText(e) as F);
      if (mine === seq.current) setError(() => failure);
      onError?.(failure);
      return false;
    } finally {
      setRunning((n) => n - 1);
    }
  }, []);

  return { busy: running > 0, error, run };
}

/** Changes a user asks for, with the notices they end with: the failure's
 *  text as an error notice; on success `notice`, then `after`. */
export function useChange() {
  const toast = useToast();
  const { busy, run } = useAction({ onError: toastError(toast) });
  const change = useCallback(
    async (work: () => Promise<unknown>, notice: string, after?: () => void) => {
      if (!(await run(work))) return;
      toast(notice, "success");
      after?.();
    },
    [run, toast],
  );
  return { busy, change };
}
