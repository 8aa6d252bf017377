// The loading and error state of a view's data, in one place: the value a
// view shows, whether a load is under way, and the text of the last failure.
// Only the newest load may change them: the answer to a load that a newer one
// or a reset overtook is dropped, so a slow answer never overwrites a newer
// choice.

import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { errorText } from "../providers/ToastProvider";

export interface Loaded<T> {
  value: T;
  loading: boolean;
  /** The text of the last failed load; cleared when a load starts. */
  error: string | null;
  /** Runs `work` (given the value as it is now). Its result replaces the
   *  value; a rejection keeps the value and sets `error` (and calls
   *  `onError`). Resolves when the load is over: true when its answer was
   *  taken, false when a newer load or a reset overtook it. */
  load: (work: (current: T) => Promise<T>) => Promise<boolean>;
  /** Sets the value, ends the loading state and drops a load under way. */
  reset: (value: T) => void;
  /** Changes the value in place (an edited row, a removed one). */
  setValue: Dispatch<SetStateAction<T>>;
}

export interface LoadOptions {
  /** Whether the view starts in the loading state (it loads at once). */
  loading?: boolean;
  /** Called with the text of a failure of the newest load. */
  onError?: (text: string) => void;
}

export function useLoad<T>(initial: T, options: LoadOptions = {}): Loaded<T> {
  const [value, setValue] = useState(initial);
  const [loading, setLoading] = useState(options.loading ?? false);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const current = useRef(value);
  current.current = value;
  const onError = useRef(options.onError);
  onError.current = options.onError;

  const load = useCallback(async (work: (current: T) => Promise<T>) => {
    const mine = ++seq.current;
    setLoading(true);
    setError(null);
    try {
      const next = await work(current.current);
      if (mine !== seq.current) return false;
      setValue(() => next);
    } catch (e) {
      if (mine !== seq.current) return false;
      const text = errorText(e);
      setError(text);
      onError.current?.(text);
    } finally {
      if (mine === seq.current) setLoading(false);
    }
    return true;
  }, []);

  const reset = useCallback((next: T) => {
    seq.current++;
    setValue(() => next);
    setLoading(false);
    setError(null);
  }, []);

  return { value, loading, error, load, reset, setValue };
}
