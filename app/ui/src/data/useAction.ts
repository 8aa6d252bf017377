// The state of the actions a user starts (a save, a delete, a run): whether
// one is under way and how the last one failed. The companion of useLoad for
// work that runs on demand and changes something instead of filling a value;
// useChange adds the notices such a change ends with.
//
// One action sends one request, however often it is started while it is
// pending: a double click, a second Enter or Ctrl+Enter, F5 after Run, or the
// shell's run event. Every such start goes through `runOnce`, which refuses
// a second start of an action under way. Which actions are under way is kept
// in a plain set, never in React state: state changes are seen from the next
// render only, so two key events or clicks handled in one tick would both
// find the action idle.
//
// An action's key names what it acts on, built by `actionKey`: two starts
// of the same key are the same action, whatever view or dialog started them.

import { useCallback, useRef, useState } from "react";
import { errorText, toastError, useToast } from "../providers/ToastProvider";

/** What `runOnce` resolves with when it refused to start the action. */
export const REFUSED: unique symbol = Symbol("refused");

/** Runs `work` as the action `key` unless an action of that key is already
 *  under way in `underway`; then nothing is called and it resolves with
 *  REFUSED. The key is taken before `work` is called and given back when
 *  `work` settles, whichever way: after a failure the next start runs
 *  once. */
export async function runOnce<T>(underway: Set<unknown>, key: unknown, work: () => Promise<T>): Promise<T | typeof REFUSED> {
  if (underway.has(key)) return REFUSED;
  underway.add(key);
  try {
    return await work();
  } finally {
    underway.delete(key);
  }
}

/** The key of the action `kind` on what `parts` name (a connection's id, a
 *  database, a collection, a row's key values...): equal parts give equal
 *  keys, and no two different lists of parts give the same key. */
export const actionKey = (kind: string, ...parts: readonly (string | number)[]): string => JSON.stringify([kind, ...parts]);

export interface Action<F = string> {
  /** Whether an action is under way (any of them, when they overlap). */
  busy: boolean;
  /** Whether an action of `key` is under way, as of this render. */
  underway: (key: unknown) => boolean;
  /** The failure of the action started last; cleared when one starts. */
  error: F | null;
  /** Runs `work` with `busy` set, unless an action of the same `key` is
   *  under way: that start is refused, nothing is called and it resolves
   *  false. Without a key every run of the hook is the same action, so one
   *  runs at a time. Runs of different keys may overlap: a view gives keys
   *  where it lets the user start another action while one is pending
   *  (another row's delete, the confirm of a dialog opened after another
   *  one's). A throw is read
   *  into a failure, reported to `onError` and, when no newer action
   *  started meanwhile, kept in `error`. Resolves whether `work` ran and
   *  finished without throwing. */
  run: (work: () => Promise<unknown>, key?: unknown) => Promise<boolean>;
}

export interface ActionOptions<F> {
  /** Called with every failure. */
  onError?: (failure: F) => void;
  /** Reads what `work` threw; by default its text. */
  read?: (thrown: unknown) => F;
  /** The actions under way, when they are shared with other hooks (of
   *  other views): a start of a key under way in any of them is refused.
   *  By default the hook's own. */
  underway?: Set<unknown>;
}

/** The key of the runs given none. */
const ONE_ACTION = Symbol("the action");

export function useAction<F = string>(options: ActionOptions<F> = {}): Action<F> {
  // The keys of the actions under way, as the page shows them.
  const [running, setRunning] = useState<readonly unknown[]>([]);
  const [error, setError] = useState<F | null>(null);
  const seq = useRef(0);
  const own = useRef(new Set<unknown>()).current;
  const underway = options.underway ?? own;
  const latest = useRef(options);
  latest.current = options;

  const run = useCallback(
    async (work: () => Promise<unknown>, key: unknown = ONE_ACTION) => {
      const done = await runOnce(underway, key, async () => {
        const mine = ++seq.current;
        setRunning((keys) => [...keys, key]);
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
          setRunning((keys) => keys.filter((k) => k !== key));
        }
      });
      return done === true;
    },
    [underway],
  );

  return { busy: running.length > 0, underway: (key: unknown) => running.includes(key), error, run };
}

/** `work`, whose failure is told as the failure of `what`, which names the
 *  write and what it writes to: "Insert into halden.ins failed: …". Its
 *  notice then says what failed, also once the dialog it began in is
 *  closed and another is open. */
export function failsAs<T>(what: string, work: () => Promise<T>): () => Promise<T> {
  return async () => {
    try {
      return await work();
    } catch (e) {
      throw `${what} failed: ${errorText(e)}`;
    }
  };
}

/** Changes a user asks for, with the notices they end with: the failure's
 *  text as an error notice; on success `notice`, then `after`. A change is
 *  refused while one of the same `key` is under way (see `Action.run`), in
 *  `shared` when given (see `ActionOptions.underway`). */
export function useChange(shared?: Set<unknown>) {
  const toast = useToast();
  const { busy, underway, run } = useAction({ onError: toastError(toast), underway: shared });
  const change = useCallback(
    async (work: () => Promise<unknown>, notice: string, after?: () => void, key?: unknown) => {
      if (!(await run(work, key))) return;
      toast(notice, "success");
      after?.();
    },
    [run, toast],
  );
  return { busy, underway, change };
}
