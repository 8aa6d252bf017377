import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

const FOCUSABLE =
  'a[href], button, input, select, textarea, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

/** The elements of a box that Tab can reach, in document order. */
function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

/** The dialog that holds the keyboard: the last one opened. */
function topDialog(): Element | null {
  const all = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
  return all.length > 0 ? all[all.length - 1] : null;
}

/** A modal box over a darkened overlay. A click beside the box does nothing:
 *  the caller closes the dialog. The keyboard focus stays inside the box:
 *  Tab and Shift+Tab cycle through its controls, and focus that lands
 *  outside it (the page behind) is brought back. */
export function Modal({
  title,
  width,
  children,
  footer,
  className,
}: {
  title: ReactNode;
  width?: number | string;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
}) {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // A control of the dialog may have taken the focus as it was drawn
    // (autoFocus); otherwise the dialog itself takes it.
    if (!el.contains(document.activeElement)) el.focus();
    const keep = (e: FocusEvent) => {
      if (topDialog() !== el || !(e.target instanceof Node) || el.contains(e.target)) return;
      (focusables(el)[0] ?? el).focus();
    };
    document.addEventListener("focusin", keep);
    return () => document.removeEventListener("focusin", keep);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const el = box.current;
    // A control that uses Tab itself (a code editor's indent) has taken it.
    if (e.key !== "Tab" || e.defaultPrevented || !el || topDialog() !== el) return;
    const list = focusables(el);
    if (list.length === 0) {
      e.preventDefault();
      el.focus();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === el || !el.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !el.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="modal-overlay">
      <div
        ref={box}
        className={`modal ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        style={width ? { width } : undefined}
        onKeyDown={onKeyDown}
      >
        <div className="modal-title">{title}</div>
        <div className="modal-body">{children}</div>
        {footer && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}

/** A dialog's confirm that takes one press at a time. When `confirm`
 *  returns a promise, the dialog is pending until it settles: a second
 *  confirm meanwhile (a double click, Enter again) is not passed on. It is
 *  pending too, and takes no confirm, while the caller says `pending` (a
 *  write of its own still under way). Once the promise settles, however it
 *  ends, the next press confirms again. */
export function useConfirmOnce<A extends unknown[]>(confirm: (...args: A) => unknown, pending = false) {
  // Read when the press comes, not when the dialog last rendered: a second
  // press in the same tick finds the first one's promise.
  const waiting = useRef(false);
  const [shownWaiting, setShownWaiting] = useState(false);
  const latest = useRef({ confirm, pending });
  latest.current = { confirm, pending };
  const press = useCallback((...args: A) => {
    if (waiting.current || latest.current.pending) return;
    const result = latest.current.confirm(...args);
    if (typeof (result as PromiseLike<unknown> | undefined)?.then !== "function") return;
    waiting.current = true;
    setShownWaiting(true);
    const settled = () => {
      waiting.current = false;
      setShownWaiting(false);
    };
    (result as PromiseLike<unknown>).then(settled, settled);
  }, []);
  return { pending: pending || shownWaiting, confirm: press };
}

/** "Cancel" and the confirm button of a dialog's footer. While `pending`
 *  (the confirmed action is under way) the confirm button is disabled and
 *  shows a spinner; Cancel stays. */
export function DialogButtons({
  confirmLabel,
  onConfirm,
  onCancel,
  danger,
  disabled,
  pending = false,
}: {
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
  disabled?: boolean;
  pending?: boolean;
}) {
  return (
    <>
      <button className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button
        className={`btn ${danger ? "btn-danger" : "btn-primary"}`}
        disabled={disabled || pending}
        aria-busy={pending || undefined}
        onClick={onConfirm}
      >
        {pending && <span className="spinner spinner-small" aria-hidden="true" />}
        {confirmLabel}
      </button>
    </>
  );
}
