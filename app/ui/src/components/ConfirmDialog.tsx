import { type ReactNode } from "react";
import { DialogButtons, Modal } from "./Modal";

export interface ConfirmDialogProps {
  title: string;
  message: ReactNode;
  confirmLabel?: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel = "Confirm", danger, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Modal
      title={title}
      width={420}
      footer={<DialogButtons confirmLabel={confirmLabel} onConfirm={onConfirm} onCancel={onCancel} danger={danger} />}
    >
      <p className="confirm-message">{message}</p>
    </Modal>
  );
}
