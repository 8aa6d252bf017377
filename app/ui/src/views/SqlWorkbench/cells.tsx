// Pieces shared by the two grids: a cell's content, the in-place input and
// the change of one cell through a parameterised UPDATE.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { JsonNumber, JsonText, runSql, type DbTarget, type Json } from "../../api";
import { failsAs } from "../../data/useAction";
import { errorText, type ToastFn } from "../../providers/ToastProvider";
import { displayText, readReply } from "../../shared/sql";
import { AFTER_NOT_REREAD, AFTER_REREAD, columnError, convertEdit, notOneRow, typeClass } from "./sql";

/** A cell's content: "null" in italics (nothing when `hideNull`), else its
 *  display text. A plain function, not a component: a page holds thousands. */
export function cellText(value: Json | undefined, hideNull?: boolean): ReactNode {
  if (value === null || value === undefined) return hideNull ? null : <i className="null-cell">null</i>;
  return displayText(value);
}

/** Why a cell holding `text` is not edited in place, or null when the editor
 *  keeps every character of it. The editor is a textarea, whose value turns
 *  a carriage return (alone or before a line feed) into a line feed, so a
 *  text holding one would be changed by any edit. */
export function cellEditRefusal(text: string): string | null {
  return text.includes("\r") ? "read-only — the text holds a carriage return, which the cell editor would change" : null;
}

/** Why the text typed into `column` of `type`, whose cell held `old`, is not
 *  sent, or null: the new text of a JSON cell (a JSON column's, or one the
 *  server wrote as JSON) has to be JSON. An emptied cell is null, as in any
 *  column. */
export function cellTextRefusal(text: string, old: Json, type: string, column: string): string | null {
  if (text === "" || !(old instanceof JsonText || typeClass(type) === "json")) return null;
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    return columnError(column, `not valid JSON (${e instanceof Error ? e.message : String(e)}); nothing was sent`);
  }
}

/** The lines a cell editor shows at once. */
const MAX_EDITOR_LINES = 8;

/** The editor of a cell being edited: a textarea, focused with its text
 *  selected, as many lines high as the text (up to eight), so that line
 *  breaks, tabs and trailing blanks are kept. Enter or leaving it commits,
 *  Shift+Enter breaks the line, Escape abandons. It answers once, unless
 *  `onCommit` refuses the text (returns false): the editor then stays open
 *  with it. */
export function CellInput({
  initial,
  disabled,
  onCommit,
  onCancel,
}: {
  initial: string;
  disabled?: boolean;
  onCommit: (text: string) => boolean;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (!commit) onCancel();
    else if (!onCommit(text)) done.current = false;
  };
  return (
    <textarea
      ref={ref}
      className="cell-input mono"
      aria-label="Cell value"
      title="Enter saves · Shift+Enter breaks the line · Escape cancels"
      rows={Math.min(MAX_EDITOR_LINES, text.split("\n").length)}
      value={text}
      disabled={disabled}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
          e.preventDefault();
          finish(true);
        } else if (e.key === "Escape") finish(false);
      }}
    />
  );
}

/** What came of the change of one cell: the new value when the server
 *  changed the row, "reread" when its reply says it changed other than one
 *  row (the rows shown no longer tell what is stored), or undefined when
 *  nothing was sent or the change failed. A notice says why in the last two
 *  cases but an unchanged text. */
export type CellSaved = { value: Json } | "reread" | undefined;

function isJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

/** Sends the change of one cell; see CellSaved. */
export async function saveCell(opts: {
  text: string;
  old: Json;
  /** The column edited and its type: the text is converted by the type, and
   *  a refusal names the column. */
  column: string;
  type: string;
  statement: string;
  keyValues: Json[];
  /** The connection and database the row was read from, and the table as
   *  its notices name it. */
  target: DbTarget;
  table: string;
  /** Whether the rows are read again after a change that reached other
   *  than one row (the notice says which). */
  rereads: boolean;
  toast: ToastFn;
}): Promise<CellSaved> {
  // The text as it was shown sends nothing (a kept number text such as
  // "2.0" would otherwise convert to a value that displays differently).
  if (opts.text === displayText(opts.old)) return undefined;
  const converted = convertEdit(opts.text, opts.type, opts.column);
  if (!converted.ok) {
    opts.toast(converted.error, "error");
    return undefined;
  }
  if (displayText(converted.value) === displayText(opts.old)) return undefined;
  const what = `Update of ${opts.table}`;
  try {
    const reply = await failsAs(what, async () =>
      readReply(await runSql(opts.target, opts.statement, [converted.value, ...opts.keyValues])),
    )();
    const refused = notOneRow(reply, what, opts.rereads ? AFTER_REREAD : AFTER_NOT_REREAD);
    if (refused !== null) {
      opts.toast(refused, "error");
      return reply.ok ? "reread" : undefined;
    }
    // A JSON cell stays a JSON cell, with the text written. A long integer
    // of an integer column, sent as its digits, is kept as a number, as the
    // server sends it back: a string in the rows is one the server sent.
    if (opts.old instanceof JsonText && isJson(opts.text)) return { value: new JsonText(opts.text) };
    if (typeClass(opts.type) === "integer" && typeof converted.value === "string") return { value: new JsonNumber(converted.value) };
    return { value: converted.value };
  } catch (e) {
    opts.toast(errorText(e), "error");
    return undefined;
  }
}
