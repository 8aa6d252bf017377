// Documents as the document views show and change them: which collections
// are listed, and how an edited document becomes an update that keeps its
// identity. Used by the collections view and the query console.

import { isJsonObject, writeJson, type Json, type JsonObject } from "../api";

/** Members the editor never shows and an update never sets. */
const RESERVED = ["_id", "_version"];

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

/** The update that turns `original` into the edited object: "$set" of every
 *  edited member, and "$unset" of every member that the edit removed, so a
 *  deleted field is really gone. "_id" and "_version" are neither set nor
 *  unset. A value that is not an object is sent under "$set" as it is, for
 *  the engine to refuse with its own message. */
export function editUpdate(original: JsonObject, edited: Json): JsonObject {
  if (!isJsonObject(edited)) return { $set: edited };
  const set = withoutReserved(edited);
  const removed = Object.keys(original).filter((k) => !RESERVED.includes(k) && !Object.hasOwn(edited, k));
  if (removed.length === 0) return { $set: set };
  return { $set: set, $unset: Object.fromEntries(removed.map((k) => [k, ""])) };
}
