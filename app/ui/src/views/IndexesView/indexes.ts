// Pure helpers of the indexes view.

import { isJsonObject, type Json } from "../../api";

export type IndexType = "field" | "unique" | "composite" | "text";

export const INDEX_TYPES: { value: IndexType; label: string }[] = [
  { value: "field", label: "Field" },
  { value: "unique", label: "Unique" },
  { value: "composite", label: "Composite" },
  { value: "text", label: "Text" },
];

export interface IndexInfo {
  name: string;
  index_type: string;
  fields: string[];
  unique: boolean;
}

/** Whether the type takes a list of fields. */
export const takesList = (type: IndexType) => type === "composite" || type === "text";

/** The field text cut at every comma, each piece trimmed, empty pieces
 *  dropped. */
export function splitFields(text: string): string[] {
  return text
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** The rows of a `list_indexes` reply: the reply when it is a list, else
 *  none. Members the row does not have show as empty. */
export function indexRows(reply: Json): IndexInfo[] {
  if (!Array.isArray(reply)) return [];
  return reply.map((r) => {
    const o = isJsonObject(r) ? r : {};
    return {
      name: typeof o.name === "string" ? o.name : "",
      index_type: typeof o.index_type === "string" ? o.index_type : "",
      fields: Array.isArray(o.fields) ? o.fields.map((f) => (typeof f === "string" ? f : JSON.stringify(f))) : [],
      unique: o.unique === true,
    };
  });
}

const sameIndex = (a: IndexInfo, b: IndexInfo) =>
  a.name === b.name &&
  a.index_type === b.index_type &&
  a.unique === b.unique &&
  a.fields.length === b.fields.length &&
  a.fields.every((f, i) => f === b.fields[i]);

const describe = (ix: IndexInfo) => `the ${ix.index_type} index on ${ix.fields.join(", ")}`;

/** Why a drop of `row` by its name would remove another index, given the
 *  indexes as listed now (the drop removes the first one listed under the
 *  name); null when it would remove the row's index, or none is listed
 *  under the name (the drop then answers that itself). */
export function dropRefusal(row: IndexInfo, now: readonly IndexInfo[]): string | null {
  const first = now.find((ix) => ix.name === row.name);
  if (first === undefined || sameIndex(first, row)) return null;
  if (now.some((ix) => sameIndex(ix, row))) {
    return `Nothing was dropped: ${describe(first)} is also named "${row.name}" and would be dropped instead. Drop it first to drop this one.`;
  }
  return `Nothing was dropped: the index "${row.name}" changed since the list was loaded. It is now ${describe(first)}.`;
}
