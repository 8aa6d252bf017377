import { useId, useState } from "react";
import { DialogButtons, Modal, useConfirmOnce } from "./Modal";

export interface PromptDialogProps {
  title: string;
  label?: string;
  placeholder?: string;
  initial?: string;
  confirmLabel?: string;
  /** Passes the text as typed instead of trimmed (a blank text still
   *  confirms nothing). */
  exact?: boolean;
  /** May return a promise: the dialog is pending until it settles (see
   *  useConfirmOnce). */
  onConfirm: (value: string) => unknown;
  onCancel: () => void;
  /** Why the confirm waits, while a write to the same target that another
   *  dialog began is under way; null when it does not. */
  held?: string | null;
}

/** Asks for one line of text; confirms only a non-blank value, trimmed
 *  unless `exact` is set, by the button or Enter, once while pending. */
export function PromptDialog({
  title,
  label,
  placeholder,
  initial = "",
  confirmLabel = "OK",
  exact = false,
  onConfirm,
  onCancel,
  held = null,
}: PromptDialogProps) {
  const [text, setText] = useState(initial);
  const id = useId();
  const trimmed = text.trim();
  const { waiting, confirm: once } = useConfirmOnce(onConfirm, held !== null);
  const confirm = () => {
    if (trimmed) once(exact ? text : trimmed);
  };
  return (
    <Modal
      title={title}
      width={380}
      onCancel={onCancel}
      footer={
        <DialogButtons
          confirmLabel={confirmLabel}
          onConfirm={confirm}
          onCancel={onCancel}
          disabled={!trimmed}
          pending={waiting}
          held={waiting ? null : held}
        />
      }
    >
      {label && (
        <label className="field-label" htmlFor={id}>
          {label}
        </label>
      )}
      <input
        id={id}
        className="input mono"
        autoFocus
        value={text}
        placeholder={placeholder}
        aria-label={label ?? title}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") confirm();
        }}
      />
    </Modal>
  );
}
