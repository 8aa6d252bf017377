import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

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

/** "Cancel" and the confirm button of a dialog's footer. */
export function DialogButtons({
  confirmLabel,
  onConfirm,
  onCancel,
  danger,
  disabled,
}: {
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  danger?: boolean;
  disabled?: boolean;
}) {
  return (
    <>
      <button className="btn" onClick={onCancel}>
        Cancel
      </button>
      <button className={`btn ${danger ? "btn-danger" : "btn-primary"}`} disabled={disabled} onClick={onConfirm}>
        {confirmLabel}
      </button>
    </>
  );
}
