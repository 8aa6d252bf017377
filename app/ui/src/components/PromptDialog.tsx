import { useId, useState } from "react";
import { DialogButtons, Modal } from "./Modal";

export interface PromptDialogProps {
  title: string;
  label?: string;
  placeholder?: string;
  initial?: string;
  confirmLabel?: string;
  /** Passes the text as typed instead of trimmed (a blank text still
   *  confirms nothing). */
  exact?: boolean;
  onConfirm: (value: string) => void;
  onCancel: () => void;
}

/** Asks for one line of text; confirms only a non-blank value, trimmed
 *  unless `exact` is set. */
export function PromptDialog({
  title,
  label,
  placeholder,
  initial = "",
  confirmLabel = "OK",
  exact = false,
  onConfirm,
  onCancel,
}: PromptDialogProps) {
  const [text, setText] = useState(initial);
  const id = useId();
  const trimmed = text.trim();
  const confirm = () => {
    if (trimmed) onConfirm(exact ? text : trimmed);
  };
  return (
    <Modal
      title={title}
      width={380}
      footer={<DialogButtons confirmLabel={confirmLabel} onConfirm={confirm} onCancel={onCancel} disabled={!trimmed} />}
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
          else if (e.key === "Escape") onCancel();
        }}
      />
    </Modal>
  );
}
