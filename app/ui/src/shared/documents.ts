// Documents as the document views show and change them: which collections
// are listed, the editor's text for a row, and how an edit or a delete
// reaches the engine without changing what the user did not touch. Used by
// the collections view and the query console.
//
// An edit sends only the members the user changed ("$set") or removed
// ("$unset"), each as one top-level member. The update language reads every
// key as a dotted path and every key beginning with "$" as an operator, so a
// changed or removed key of that form cannot be addressed: such an edit is
// refused, naming the keys, and nothing is sent.
//
// A save or a delete first reads the stored document again by its "_id" and
// goes on only when it is the document the row shows: every member the same
// kind with the same value, strings with the same characters, numbers with
// the same texts (1 and 1.0 differ), nested objects with their members in
// the same order. "_id" and "_version" alone do not tell: a collection dropped and
// filled again starts both at 1, so another document can carry the pair the
// row shows.
//
// The update or delete that follows names the row's "_id", its "_version"
// when it has one, and the top-level members a query can compare exactly
// (see `guardOf`): a document changed between the read and the write no
// longer matches, so nothing changes. A query compares values as the
// engine orders them, not as the row shows them: a text naming a date
// equals every text naming the same moment ("2024-01-01" and
// "2024-01-01T00:00:00Z"), 1 equals 1.0, and an array or object equals a
// string holding its JSON text. So each string is also asked to be a string,
// and one beginning like a date to be these very characters; each number is
// asked to be an integer or a float as its text is. What remains open is a
// replacement in that short window by a document equal to the row in every
// member the query names but different in
// - a member holding an object, an array or null (a query reads an object as
//   operators, and an array or null matches more than itself), under a key a
//   query cannot address ("", a "." or a leading "$"), or holding a string
//   longer than LONG_STRING characters (left out: the query would carry the
//   whole text, and the read before the write has compared it);
// - a number of the same kind and value written with another text (2.0 and
//   2.00, 0 and -0), an integer beyond 64 bits or a number beyond a double's
//   range (these two are compared by value alone: the engine gives them no
//   kind a query can ask for).
// A reply that counts 0 documents tells, after one more read, whether the
// document is gone or was changed meanwhile.

import { isJsonNumeric, isJsonObject, JsonText, writeJson, type Json, type JsonNumber, type JsonObject } from "../api";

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

/** The text of a number as the engine keeps it. */
const numberText = (n: number | bigint | JsonNumber) => (typeof n === "number" ? JSON.stringify(n) : n.toString());

/** Whether two values are the same as the engine stores them: the same kind;
 *  strings with the same characters, numbers with the same texts (2 and 2.0
 *  differ), arrays element by element, objects with the same members in the
 *  same order. Strings are compared as strings, never written out. */
function sameValue(a: Json, b: Json): boolean {
  if (a === b) return true;
  if (isJsonNumeric(a) || isJsonNumeric(b)) return isJsonNumeric(a) && isJsonNumeric(b) && numberText(a) === numberText(b);
  // (Documents hold no JSON kept as text; an SQL reply's cells do.)
  if (a instanceof JsonText || b instanceof JsonText) return a instanceof JsonText && b instanceof JsonText && a.text === b.text;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => sameValue(v, b[i]));
  }
  const keys = Object.keys(a);
  const others = Object.keys(b);
  return keys.length === others.length && keys.every((k, i) => k === others[i] && sameValue(a[k], b[k]));
}

/** Whether `a` and `b` hold the same value under `key` (see sameValue); a
 *  member absent on both sides is the same. */
function sameMember(a: JsonObject, b: JsonObject, key: string): boolean {
  const hasA = Object.hasOwn(a, key);
  if (hasA !== Object.hasOwn(b, key)) return false;
  return !hasA || sameValue(a[key], b[key]);
}

/** The refusal of keys that an update cannot address. */
export function unaddressableKeys(keys: readonly string[]): string {
  const names = keys.map((k) => JSON.stringify(k)).join(", ");
  return keys.length === 1
    ? `The field ${names} cannot be changed here: an update reads "." in a field name as a path and a leading "$" as an operator. Nothing was saved.`
    : `The fields ${names} cannot be changed here: an update reads "." in a field name as a path and a leading "$" as an operator. Nothing was saved.`;
}

/** Strings longer than this stay out of the query of a save or a delete. */
export const LONG_STRING = 1024;

/** Where a text may name a date: the engine reads a whole text of the form
 *  YYYY-MM-DD, optionally followed by a time and an offset, as that moment. */
const DATE_START = /^\d{4}-\d{2}-\d{2}/;
const REGEX_SPECIAL = /[\\^$.|?*+()[\]{}]/g;

/** The kind the engine's "$type" gives a number of this text: "int" for an
 *  integer of 64 bits (signed or not), "double" for a finite number written
 *  with a fraction or an exponent; none for other numbers (an integer beyond
 *  64 bits, a number beyond a double's range), which no kind names. */
function numberKind(text: string): "int" | "double" | null {
  if (/[.eE]/.test(text)) return Number.isFinite(Number(text)) ? "double" : null;
  const n = BigInt(text);
  return n >= -(2n ** 63n) && n < 2n ** 64n ? "int" : null;
}

/** The condition under which a query names a member holding `v` as the row
 *  shows it, or undefined when it is left out: a boolean as it is; a string
 *  of at most LONG_STRING characters that must be a string and, when it
 *  begins like a date, these very characters; a number that must be of the
 *  kind its text gives (as it is when it has none). Objects, arrays and null
 *  are left out. */
function guardOf(v: Json): Json | undefined {
  if (typeof v === "boolean") return v;
  if (typeof v === "string") {
    if (v.length > LONG_STRING) return undefined;
    if (!DATE_START.test(v)) return { $eq: v, $type: "string" };
    return { $eq: v, $type: "string", $regex: `^${v.replace(REGEX_SPECIAL, "\\$&")}$` };
  }
  if (isJsonNumeric(v)) {
    const kind = numberKind(numberText(v));
    return kind === null ? v : { $eq: v, $type: kind };
  }
  return undefined;
}

/** The query that names the row's document as the row shows it: its "_id",
 *  its "_version" when it has one, and each top-level member `guardOf`
 *  keeps whose key a query reads as that one member. */
export function identityQuery(row: JsonObject): JsonObject {
  const version = row._version;
  const guarded = typeof version === "bigint" || (typeof version === "number" && Number.isInteger(version) && version >= 0);
  const members: [string, Json][] = [];
  for (const [k, v] of Object.entries(withoutReserved(row))) {
    const guard = k !== "" && addressable(k) ? guardOf(v) : undefined;
    if (guard !== undefined) members.push([k, guard]);
  }
  return Object.fromEntries([["_id", row._id as Json], ...(guarded ? [["_version", version]] : []), ...members]);
}

/** Whether `stored`, as read again, is the document `row` shows: the same
 *  members, each the same value (see sameValue). */
export function sameDocument(row: JsonObject, stored: JsonObject): boolean {
  const keys = Object.keys(row);
  return keys.length === Object.keys(stored).length && keys.every((k) => sameMember(row, stored, k));
}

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

/** Whether the stored document, as `read` answers, is still the one `row`
 *  shows: "gone" when none has its "_id", "changed" when it differs, null
 *  when it is the same. */
async function stillShown(row: JsonObject, read: Promise<JsonObject | null>): Promise<"gone" | "changed" | null> {
  const current = await read;
  if (current === null) return "gone";
  return sameDocument(row, current) ? null : "changed";
}

/** Saves the edit of `original`; throws a refusal or a failure as its text.
 *  `edited` may be the function that reads the edited value (the editor's
 *  text parsed): it is called once the read of the stored document has been
 *  sent, so that a long text is parsed while a long document arrives. */
export async function saveDocument(
  original: JsonObject,
  edited: Json | (() => Json),
  access: DocumentAccess,
): Promise<SaveOutcome> {
  let reading: Promise<JsonObject | null> | undefined;
  if (typeof edited === "function") {
    reading = access.read();
    // Not awaited when the edit is refused or changes nothing.
    reading.catch(() => {});
  }
  const edit = documentEdit(original, typeof edited === "function" ? edited() : edited);
  if (edit === null) return "unchanged";
  const differs = await stillShown(original, reading ?? access.read());
  if (differs !== null) return differs;
  const count = await access.send(edit.query, edit.update);
  return count === 0 ? whyNothing(access) : "saved";
}

/** How a dialog or a notice shows a document's id. */
export function idText(id: Json): string {
  return typeof id === "object" && id !== null ? writeJson(id) : String(id);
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

/** The notice of what happened to the document `id` of `collection`: the
 *  document it was about, then what. */
export const aboutDocument = (id: string, collection: string, what: string) => `Document ${id} in ${collection}: ${what}`;

/** What follows a save's `outcome`; `saved` names the document and its
 *  collection in the notice. */
export function afterSave(outcome: SaveOutcome, saved?: { id: string; collection: string }): AfterSave {
  const about = (what: string) => (saved ? aboutDocument(saved.id, saved.collection, what) : what);
  switch (outcome) {
    case "saved":
      return {
        notice: saved ? `Document ${saved.id} updated in ${saved.collection}` : "Document updated",
        kind: "success",
        close: true,
        reload: true,
      };
    case "unchanged":
      return { notice: NOTHING_CHANGED, kind: "info", close: true, reload: false };
    case "gone":
      return { notice: about(DOCUMENT_GONE), kind: "error", close: true, reload: true };
    case "changed":
      return { notice: about(CHANGED_BEFORE_SAVE), kind: "error", close: false, reload: true };
  }
}

export type DeleteOutcome = "deleted" | "gone" | "changed";

/** Deletes the document of `row` while it is stored as the row shows it. */
export async function deleteDocument(row: JsonObject, access: DocumentAccess): Promise<DeleteOutcome> {
  const differs = await stillShown(row, access.read());
  if (differs !== null) return differs;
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
