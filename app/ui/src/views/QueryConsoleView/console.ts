// Pure helpers of the query console: where the command history is kept and
// how it is shown, the value a reply shows, where the rows of a command came
// from, and the commands that save an edited result row there.

import { isJsonNumeric, isJsonObject, JsonText, sameNumber, writeJson, type Json, type JsonObject } from "../../api";
import { writeText } from "../../providers/storage";
import { historyLabel as labelOf, readHistory as readStoredHistory } from "../../shared/history";
import { replyCount, type DocumentAccess } from "../../shared/documents";

export const HISTORY_KEY = "halden-query-history";
const HISTORY_LABEL_CHARS = 80;

export const INITIAL_COMMAND = '{\n  "cmd": "find",\n  "collection": "",\n  "query": {}\n}';

export const SPLIT_MIN = 15;
export const SPLIT_MAX = 85;
export const SPLIT_INITIAL = 45;

export const NO_COLLECTION =
  "Cannot determine collection from query. Ensure your command has a 'collection' field.";
export const NO_ID = "Document has no _id field, cannot update";
export const ID_CHANGED = "The _id of a document cannot be changed";

/** The stored history: command texts, newest first (see shared/history). */
export const readHistory = () => readStoredHistory(HISTORY_KEY);

export function storeHistory(history: readonly string[]): void {
  writeText(HISTORY_KEY, JSON.stringify(history));
}

/** How the history choice shows an entry: on one line, cut to 80 characters. */
export const historyLabel = (text: string) => labelOf(text, HISTORY_LABEL_CHARS);

/** The value a reply shows: its "data" when the reply is an object (not a
 *  list) that has one, otherwise the reply itself. */
export function shownValue(result: Json): Json {
  if (isJsonObject(result) && Object.hasOwn(result, "data")) return result.data;
  return result;
}

/** Where the rows of a run came from, taken from the command when it ran.
 *  Only the rows of a "find" naming a collection are stored documents that
 *  can be saved: `collection` is then that collection and `db`, when the
 *  command named a database, that member as written (the document is
 *  saved with the same "db", so into the database it was read from; a
 *  command without one was read from the server's default and is saved
 *  there). Rows of any other command carry the reason they are read-only. */
export type RowSource = { collection: string; db?: Json } | { readOnly: string };

export const AGGREGATION_READ_ONLY =
  "This row was computed by an aggregation: it is not a stored document, so it cannot be saved here. Read the documents with a find to edit them.";
export const readOnlyRow = (cmd: string) =>
  `This row comes from the command ${JSON.stringify(cmd)}: only documents read with "find" can be saved here.`;
export const UNKNOWN_READ_ONLY = "This row does not come from a find: only documents read with \"find\" can be saved here.";

export function rowSource(command: Json): RowSource {
  if (!isJsonObject(command)) return { readOnly: UNKNOWN_READ_ONLY };
  const cmd = command.cmd;
  if (cmd === "aggregate") return { readOnly: AGGREGATION_READ_ONLY };
  if (cmd !== "find") return { readOnly: typeof cmd === "string" ? readOnlyRow(cmd) : UNKNOWN_READ_ONLY };
  const collection = command.collection;
  if (typeof collection !== "string" || collection === "") return { readOnly: NO_COLLECTION };
  return Object.hasOwn(command, "db") ? { collection, db: command.db } : { collection };
}

/** The "error" of a reply as text (JSON text when it is not a string), or
 *  null when the reply has none. */
export function replyError(reply: Json): string | null {
  if (!isJsonObject(reply) || reply.error === undefined || reply.error === null) return null;
  return typeof reply.error === "string" ? reply.error : writeJson(reply.error);
}

/** Compares two JSON values by content (member order ignored; numbers by
 *  value, so 2 and 2.0 alike). */
export function sameJson(a: Json | undefined, b: Json | undefined): boolean {
  if (a === b) return true;
  if (isJsonNumeric(a) || isJsonNumeric(b)) return isJsonNumeric(a) && isJsonNumeric(b) && sameNumber(a, b);
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (a instanceof JsonText || b instanceof JsonText) return a instanceof JsonText && b instanceof JsonText && a.text === b.text;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => sameJson(v, b[i]));
  }
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && sameJson(a[k], b[k]));
}

/** Refuses an edit that would change the row's identity: the row must have
 *  an "_id", and an edit that names "_id" must keep it (an edit that leaves
 *  it out keeps it). Null when the edit may be saved. */
export function identityRefusal(row: JsonObject, edited: Json): string | null {
  if (row._id === undefined) return NO_ID;
  if (isJsonObject(edited) && Object.hasOwn(edited, "_id") && !sameJson(edited._id, row._id)) return ID_CHANGED;
  return null;
}

/** The row's document where the row was read from (`source`) through raw
 *  commands: read with "find" by its "_id", changed with "update" or removed
 *  with "delete", each with the source's "db" when it has one. A reply
 *  whose "ok" is not true is its "error" (or "Update failed"). */
export function rowAccess(
  source: { collection: string; db?: Json },
  row: JsonObject,
  run: (command: JsonObject) => Promise<Json>,
): DocumentAccess {
  const { collection } = source;
  const target: JsonObject = source.db === undefined ? { collection } : { collection, db: source.db };
  const data = async (command: JsonObject, failed: string) => {
    const reply = await run(command);
    if (!(isJsonObject(reply) && reply.ok === true)) throw replyError(reply) ?? failed;
    return reply.data;
  };
  return {
    read: async () => {
      const found = await data({ cmd: "find", ...target, query: { _id: row._id as Json }, limit: 1 }, "Find failed");
      const doc = Array.isArray(found) ? found[0] : undefined;
      return isJsonObject(doc) ? doc : null;
    },
    send: async (query, update) =>
      update === undefined
        ? replyCount(await data({ cmd: "delete", ...target, query }, "Delete failed"), "deleted")
        : replyCount(await data({ cmd: "update", ...target, query, update }, "Update failed"), "modified"),
  };
}

/** The split after dragging the divider to `y` within a view `top`..`top +
 *  height`, as a percentage held between 15 and 85. */
export function splitAt(y: number, top: number, height: number): number {
  if (height <= 0) return SPLIT_INITIAL;
  const percent = ((y - top) / height) * 100;
  return Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, percent));
}
