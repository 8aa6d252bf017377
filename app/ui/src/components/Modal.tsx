import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Dispatch, type KeyboardEvent, type ReactNode, type SetStateAction } from "react";
import { runOnce } from "../data/useAction";

const FOCUSABLE =
  'a[href], button, input, select, textarea, [contenteditable="true"], [tabindex]:not([tabindex="-1"])';

/** The elements of a box that Tab can reach, in document order. */
function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

/** The boxes of the dialogs open now: each Modal is here from the moment it
 *  is on the page until it leaves it. */
const openDialogs: HTMLElement[] = [];

/** Whether a dialog is open. The page behind it takes no keys and no shell
 *  events meanwhile: a view's run keys and the shell's run event act only
 *  while no dialog is open. */
export const dialogOpen = (): boolean => openDialogs.length > 0;

/** The dialog that holds the keyboard: the one drawn over the others (the
 *  last in the page). */
function topDialog(): HTMLElement | null {
  let top: HTMLElement | null = null;
  for (const el of openDialogs) if (top === null || top.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) top = el;
  return top;
}

/** Closes the dialog opened as `opened`, and only that one: when it was
 *  closed already and another was opened since (Cancel, then the same
 *  button again), the other stays. For what a write does when it ends,
 *  which may be long after its dialog was cancelled. */
export function closeOnly<T>(set: Dispatch<SetStateAction<T | null>>, opened: T) {
  set((now) => (now === opened ? null : now));
}

/** A modal box over a darkened overlay. A click beside the box does nothing:
 *  the caller closes the dialog. The keyboard focus stays inside the box:
 *  Tab and Shift+Tab cycle through its controls, and focus that lands
 *  outside it (the page behind) is brought back. Escape, wherever the focus
 *  is, calls `onCancel` of the dialog in front, and of no other: what its
 *  Cancel (or Close) button does. A control inside that used the key itself
 *  (an editor closing its completions) has prevented its default, and the
 *  dialog stays. With `escapeFirst` the dialog takes Escape before any other
 *  handler sees it, and keeps it from the rest of the interface. */
export function Modal({
  title,
  width,
  children,
  footer,
  className,
  onCancel,
  escapeFirst = false,
}: {
  title: ReactNode;
  width?: number | string;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
  /** What Escape does; null while the dialog's Cancel is disabled, and
   *  Escape then does nothing. */
  onCancel: (() => void) | null;
  escapeFirst?: boolean;
}) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing || e.defaultPrevented || topDialog() !== el) return;
      // Taken even while Cancel is disabled: the page behind never sees it.
      e.preventDefault();
      if (escapeFirst) e.stopImmediatePropagation();
      cancel.current?.();
    };
    window.addEventListener("keydown", onKey, { capture: escapeFirst });
    return () => window.removeEventListener("keydown", onKey, { capture: escapeFirst });
  }, [escapeFirst]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    openDialogs.push(el);
    return () => {
      openDialogs.splice(openDialogs.indexOf(el), 1);
    };
  }, []);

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

/** The one action of a dialog's presses of its confirm. */
const PRESS = Symbol("the confirm");

/** A dialog's confirm that takes one press at a time. When `confirm`
 *  returns a promise, the dialog is `waiting` until it settles: a second
 *  confirm meanwhile (a double click, Enter again) is not passed on (see
 *  `runOnce`). The dialog's state is its own: another dialog, open before or
 *  after it, neither waits on it nor makes it wait. While the caller says
 *  `held` (a write to the same target, begun elsewhere, is under way) it
 *  takes no confirm either. `pending` is either. Once the promise settles,
 *  however it ends, the next press confirms again. */
export function useConfirmOnce<A extends unknown[]>(confirm: (...args: A) => unknown, held = false) {
  // Read when the press comes, not when the dialog last rendered: a second
  // press in the same tick finds the first one under way.
  const underway = useRef(new Set<unknown>()).current;
  const [waiting, setWaiting] = useState(false);
  const latest = useRef({ confirm, held });
  latest.current = { confirm, held };
  const press = useCallback(
    (...args: A) => {
      if (latest.current.held) return;
      void runOnce(underway, PRESS, async () => {
        const result = latest.current.confirm(...args);
        if (typeof (result as PromiseLike<unknown> | undefined)?.then !== "function") return;
        setWaiting(true);
        try {
          await result;
        } catch {
          // The caller tells its own failures.
        } finally {
          setWaiting(false);
        }
      });
    },
    [underway],
  );
  return { pending: held || waiting, waiting, confirm: press };
}

/** "Cancel" and the confirm button of a dialog's footer. While `pending`
 *  (the confirmed action is under way) the confirm button is disabled and
 *  shows a spinner; Cancel stays. `held` says why the confirm waits on a
 *  write that another dialog began: the confirm is disabled, without the
 *  spinner, and the footer shows the reason. */
export function DialogButtons({
  confirmLabel,
  onConfirm,
  onCancel,
  danger,
  disabled,
  pending = false,
  held = null,
}: {
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
  disabled?: boolean;
  pending?: boolean;
  held?: string | null;
}) {
  return (
    <>
      {held !== null && <HeldNote reason={held} />}
      <button className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button
        className={`btn ${danger ? "btn-danger" : "btn-primary"}`}
        disabled={disabled || pending || held !== null}
        aria-busy={pending || undefined}
        onClick={onConfirm}
      >
        {pending && <span className="spinner spinner-small" aria-hidden="true" />}
        {confirmLabel}
      </button>
    </>
  );
}

/** Why a dialog's confirm waits: shown in its footer, before the buttons. */
export function HeldNote({ reason }: { reason: string }) {
  return (
    <span className="dialog-held" role="status">
      {reason}
    </span>
  );
}
