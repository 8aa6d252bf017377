// Pure helpers of DocumentTable.

import { isJsonObject, writeJson } from "../api/replyJson";

/** How many leading values decide the columns, whatever the list's length. */
export const COLUMN_SAMPLE = 50;
export const MIN_COLUMN_WIDTH = 40;

const collator = new Intl.Collator();

/** The union of the keys of the objects among the first 50 values: "_id"
 *  first, "_version" second, the rest in locale-aware order. */
export function tableColumns(data: readonly unknown[]): string[] {
  const keys = new Set<string>();
  for (const value of data.slice(0, COLUMN_SAMPLE)) {
    if (isJsonObject(value)) for (const key of Object.keys(value)) keys.add(key);
  }
  const rank = (k: string) => (k === "_id" ? 0 : k === "_version" ? 1 : 2);
  return [...keys].sort((a, b) => rank(a) - rank(b) || (rank(a) === 2 ? collator.compare(a, b) : 0));
}

/** A cell's text: empty for null, missing members and non-object rows;
 *  compact JSON for objects and arrays; the plain text otherwise (a number
 *  as it was read: a long integer with all its digits, 2.0 as "2.0"). */
export function cellText(row: unknown, column: string): string {
  if (!isJsonObject(row)) return "";
  const value = row[column];
  if (value === null || value === undefined) return "";
  if (typeof value === "object") return writeJson(value);
  return String(value);
}
