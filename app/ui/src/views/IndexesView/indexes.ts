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
