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
  /** Why the confirm waits, while a write to the same target that another
   *  dialog began is under way; null when it does not. */
  held?: string | null;
}

/** Asks to confirm an action; confirms once while pending. */
export function ConfirmDialog({ title, message, confirmLabel = "Confirm", danger, onConfirm, onCancel, held = null }: ConfirmDialogProps) {
  const { waiting, confirm } = useConfirmOnce(onConfirm, held !== null);
  return (
    <Modal
      title={title}
      width={420}
      onCancel={onCancel}
      footer={
        <DialogButtons
          confirmLabel={confirmLabel}
          onConfirm={confirm}
          onCancel={onCancel}
          danger={danger}
          pending={waiting}
          held={waiting ? null : held}
        />
      }
    >
      <p className="confirm-message">{message}</p>
    </Modal>
  );
}
