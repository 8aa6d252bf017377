import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";

export type NoticeType = "info" | "success" | "error";

export interface Notice {
  id: number;
  message: string;
  type: NoticeType;
}

export type ToastFn = (message: string, type?: NoticeType) => void;

/** How long a notice stays, in milliseconds. */
export const NOTICE_MS = 3000;

const ToastContext = createContext<ToastFn>(() => {});

/** Notices: each shows for 3000 ms, stacked at the top right in the order
 *  they were raised. */
export function ToastProvider({ children }: { children: ReactNode }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const nextId = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const toast = useCallback<ToastFn>((message, type = "info") => {
    const id = nextId.current++;
    setNotices((list) => [...list, { id, message, type }]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setNotices((list) => list.filter((n) => n.id !== id));
    }, NOTICE_MS);
    timers.current.add(timer);
  }, []);

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  return (
    <ToastContext.Provider value={toast}>
      {children}
      <div className="toasts" role="status" aria-live="polite">
        {notices.map((n) => (
          <div key={n.id} className={`toast toast-${n.type}`} data-testid="toast">
            {n.message}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export const useToast = () => useContext(ToastContext);

/** The text of a rejection: a command's error text unchanged; an Error as its
 *  name, a colon, a blank and its message (a JSON syntax error, say). */
export function errorText(e: unknown): string {
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  return typeof e === "string" ? e : String(e);
}

/** Shows a failure's text as an error notice (a data hook's `onError`). */
export const toastError = (toast: ToastFn) => (text: string) => toast(text, "error");
