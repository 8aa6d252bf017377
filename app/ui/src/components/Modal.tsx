import { type ReactNode } from "react";

/** A modal box over a darkened overlay. A click beside the box does nothing:
 *  the caller closes the dialog. */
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
  return (
    <div className="modal-overlay">
      <div className={`modal ${className ?? ""}`} role="dialog" aria-modal="true" style={width ? { width } : undefined}>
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
