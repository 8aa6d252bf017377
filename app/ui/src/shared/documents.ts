// Documents as the document views show and change them: which collections
// are listed, the editor's text for a row, and how an edit or a delete
// reaches the engine without changing what the user did not touch. Used by
// the collections view and the query console.
//
// An edit sends only the members the user changed ("$set") or removed
// ("$unset"), each as one top-level member. The update language reads every
// key as a dotted path and every key beginning with "$" as an operator, so a
// changed or removed key of that form cannot be addressed: such an edit is
// refused, naming the keys, and nothing is sent. The query names the
// document's "_id" and, when the row carries one, its "_version": a document
// changed by anyone since the row was read no longer matches, so the update
// changes nothing instead of undoing the other change. A row without a
// version is read again first, and the save stops when a member it changes
// holds another value by then. A reply that counts 0 documents tells, after
// one more read, whether the document is gone or was changed meanwhile.

import { isJsonObject, writeJson, type Json, type JsonObject } from "../api";

/** Members the editor never shows and an update never sets. */
const RESERVED = ["_id", "_version"];

export const DOCUMENT_GONE = "The document no longer exists";
export const CHANGED_BEFORE_SAVE =
  "The document changed since it was opened, so nothing was saved. Open it again to edit the current version.";
export const CHANGED_BEFORE_DELETE =
  "The document changed since it was opened, so nothing was deleted. Open it again to see the current version.";
export const NOTHING_CHANGED = "No changes to save";

/** The names to list: non-empty, not beginning with "_", in character-code
 *  order (upper case before lower case). */
export function visibleCollections(names: readonly string[]): string[] {
  return names.filter((n) => n !== "" && !n.startsWith("_")).sort();
}

// Object.fromEntries defines members as data, so a key such as "__proto__"
// stays a member instead of changing the object's prototype.
function withoutReserved(o: JsonObject): JsonObject {
  return Object.fromEntries(Object.entries(o).filter(([k]) => !RESERVED.includes(k)));
}

/** The editor's text for a row: the row without "_id" and "_version",
 *  indented by two spaces (long integers with all their digits). */
export function editTextOf(row: JsonObject): string {
  return writeJson(withoutReserved(row), 2);
}

/** Whether an update can name `key` as one top-level member. */
const addressable = (key: string) => !key.includes(".") && !key.startsWith("$");

/** The same value as the engine stores it: the same JSON text, numbers with
 *  their texts (2 and 2.0 differ), members in their order. A member absent
 *  on both sides is the same. */
function sameMember(a: JsonObject, b: JsonObject, key: string): boolean {
  const hasA = Object.hasOwn(a, key);
  if (hasA !== Object.hasOwn(b, key)) return false;
  return !hasA || writeJson(a[key]) === writeJson(b[key]);
}

/** The refusal of keys that an update cannot address. */
export function unaddressableKeys(keys: readonly string[]): string {
  const names = keys.map((k) => JSON.stringify(k)).join(", ");
  return keys.length === 1
    ? `The field ${names} cannot be changed here: an update reads "." in a field name as a path and a leading "$" as an operator. Nothing was saved.`
    : `The fields ${names} cannot be changed here: an update reads "." in a field name as a path and a leading "$" as an operator. Nothing was saved.`;
}

/** The query that names the row's document as the row shows it: its "_id"
 *  and, when the row has one, its "_version". */
export function identityQuery(row: JsonObject): JsonObject {
  const version = row._version;
  const guarded = typeof version === "bigint" || (typeof version === "number" && Number.isInteger(version) && version >= 0);
  return guarded ? { _id: row._id as Json, _version: version } : { _id: row._id as Json };
}
const hasVersion = (query: JsonObject) => Object.hasOwn(query, "_version");

export interface DocumentEdit {
  query: JsonObject;
  update: JsonObject;
  /** The members set or unset. */
  touched: string[];
}

/** The update that turns `original` into the edited object: "$set" of every
 *  member whose value changed or that is new, "$unset" of every member the
 *  edit removed; "_id" and "_version" are neither set nor unset. Null when
 *  nothing changed. A changed or removed key that an update cannot address
 *  is thrown as the refusal's text. A value that is not an object is sent
 *  under "$set" as it is, for the engine to refuse with its own message. */
export function documentEdit(original: JsonObject, edited: Json): DocumentEdit | null {
  const query = identityQuery(original);
  if (!isJsonObject(edited)) return { query, update: { $set: edited }, touched: [] };
  const before = withoutReserved(original);
  const after = withoutReserved(edited);
  const set = Object.keys(after).filter((k) => !sameMember(before, after, k));
  const unset = Object.keys(before).filter((k) => !Object.hasOwn(after, k));
  const touched = [...set, ...unset];
  if (touched.length === 0) return null;
  const refused = touched.filter((k) => !addressable(k));
  if (refused.length > 0) throw unaddressableKeys(refused);
  const update: JsonObject = {};
  if (set.length > 0) update.$set = Object.fromEntries(set.map((k) => [k, after[k]]));
  if (unset.length > 0) update.$unset = Object.fromEntries(unset.map((k) => [k, ""]));
  return { query, update, touched };
}

/** How a view reaches the engine for one document. */
export interface DocumentAccess {
  /** The document with the row's "_id" as stored now, or null when none. */
  read: () => Promise<JsonObject | null>;
  /** Sends an update or a delete: the count of documents it changed, or
   *  null when the reply tells none. */
  send: (query: JsonObject, update?: JsonObject) => Promise<number | null>;
}

export type SaveOutcome = "saved" | "unchanged" | "gone" | "changed";

/** What a reply that changed nothing means: the document is gone, or it no
 *  longer matches (another change came first). */
async function whyNothing(access: DocumentAccess): Promise<"gone" | "changed"> {
  return (await access.read()) === null ? "gone" : "changed";
}

/** Saves the edit of `original`; throws a refusal or a failure as its text. */
export async function saveDocument(original: JsonObject, edited: Json, access: DocumentAccess): Promise<SaveOutcome> {
  const edit = documentEdit(original, edited);
  if (edit === null) return "unchanged";
  if (!hasVersion(edit.query) && edit.touched.length > 0) {
    const current = await access.read();
    if (current === null) return "gone";
    if (!edit.touched.every((k) => sameMember(original, current, k))) return "changed";
  }
  const count = await access.send(edit.query, edit.update);
  return count === 0 ? whyNothing(access) : "saved";
}

/** What a view does after a save: the notice it shows, whether it closes
 *  the editor (a document that changed meanwhile keeps the user's text
 *  open) and whether it reloads what it shows. */
export interface AfterSave {
  notice: string;
  kind: "success" | "info" | "error";
  close: boolean;
  reload: boolean;
}

export function afterSave(outcome: SaveOutcome): AfterSave {
  switch (outcome) {
    case "saved":
      return { notice: "Document updated", kind: "success", close: true, reload: true };
    case "unchanged":
      return { notice: NOTHING_CHANGED, kind: "info", close: true, reload: false };
    case "gone":
      return { notice: DOCUMENT_GONE, kind: "error", close: true, reload: true };
    case "changed":
      return { notice: CHANGED_BEFORE_SAVE, kind: "error", close: false, reload: true };
  }
}

export type DeleteOutcome = "deleted" | "gone" | "changed";

/** Deletes the document of `row` as the row shows it. */
export async function deleteDocument(row: JsonObject, access: DocumentAccess): Promise<DeleteOutcome> {
  const count = await access.send(identityQuery(row));
  return count === 0 ? whyNothing(access) : "deleted";
}

/** The count under `key` of a reply ({"modified": n}, {"deleted": n}), or
 *  null when the reply has none. */
export function replyCount(reply: Json, key: string): number | null {
  if (!isJsonObject(reply)) return null;
  const n = reply[key];
  return typeof n === "number" || typeof n === "bigint" ? Number(n) : null;
}
