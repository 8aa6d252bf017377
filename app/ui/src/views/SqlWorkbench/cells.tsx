// Pieces shared by the two grids: a cell's content, the in-place input and
// the change of one cell through a parameterised UPDATE.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { runSql, type DbTarget, type Json } from "../../api";
import { errorText, type ToastFn } from "../../providers/ToastProvider";
import { displayText, readReply } from "../../shared/sql";
import { changedNothing, convertEdit } from "./sql";

/** A cell's content: "null" in italics (nothing when `hideNull`), else its
 *  display text. A plain function, not a component: a page holds thousands. */
export function cellText(value: Json | undefined, hideNull?: boolean): ReactNode {
  if (value === null || value === undefined) return hideNull ? null : <i className="null-cell">null</i>;
  return displayText(value);
}

/** The input of a cell being edited: focused with its text selected; Enter or
 *  leaving it commits, Escape abandons. It answers once. */
export function CellInput({
  initial,
  disabled,
  onCommit,
  onCancel,
}: {
  initial: string;
  disabled?: boolean;
  onCommit: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (commit) onCommit(text);
    else onCancel();
  };
  return (
    <input
      ref={ref}
      className="cell-input mono"
      aria-label="Cell value"
      value={text}
      disabled={disabled}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(false);
      }}
    />
  );
}

/** Sends the change of one cell. Resolves with the new value when the server
 *  changed the row, or undefined when nothing was sent or the change failed
 *  (then a notice says why and the grid keeps the old value). */
export async function saveCell(opts: {
  text: string;
  old: Json;
  /** The column edited and its type: the text is converted by the type, and
   *  a refusal names the column. */
  column: string;
  type: string;
  statement: string;
  keyValues: Json[];
  /** The connection and database the row was read from. */
  target: DbTarget;
  toast: ToastFn;
}): Promise<{ value: Json } | undefined> {
  const converted = convertEdit(opts.text, opts.type, opts.column);
  if (!converted.ok) {
    opts.toast(converted.error, "error");
    return undefined;
  }
  if (displayText(converted.value) === displayText(opts.old)) return undefined;
  try {
    const reply = readReply(await runSql(opts.target, opts.statement, [converted.value, ...opts.keyValues]));
    if (!reply.ok) {
      opts.toast(reply.error ?? "update failed", "error");
      return undefined;
    }
    if (changedNothing(reply)) {
      opts.toast("update failed: no row matched (it may have changed meanwhile)", "error");
      return undefined;
    }
    return { value: converted.value };
  } catch (e) {
    opts.toast(errorText(e), "error");
    return undefined;
  }
}
