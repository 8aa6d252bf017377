import { type ReactNode } from "react";
import { DialogButtons, Modal, useConfirmOnce } from "./Modal";

export interface ConfirmDialogProps {
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  danger?: boolean;
  /** May return a promise: the dialog is pending until it settles (see
   *  useConfirmOnce). */
  onConfirm: () => unknown;
  onCancel: () => void;
  /** The caller's action is under way: the dialog is pending. */
  pending?: boolean;
}

/** Asks to confirm an action; confirms once while pending. */
export function ConfirmDialog({ title, message, confirmLabel = "Confirm", danger, onConfirm, onCancel, pending: busy = false }: ConfirmDialogProps) {
  const { pending, confirm } = useConfirmOnce(onConfirm, busy);
  return (
    <Modal
      title={title}
      width={420}
      footer={<DialogButtons confirmLabel={confirmLabel} onConfirm={confirm} onCancel={onCancel} danger={danger} pending={pending} />}
    >
      <p className="confirm-message">{message}</p>
    </Modal>
  );
}
