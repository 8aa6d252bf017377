// Pure helpers of the collections view.

import { isJsonObject, readJson, type Json } from "../../api";
import { errorText } from "../../providers/ToastProvider";

export { isJsonObject };

export type FilterReading = { query: Json } | { error: string };

/** The filter as a query: {} when blank, else the parsed JSON (long integers
 *  exact), or the syntax error as text. */
export function readFilter(text: string): FilterReading {
  const trimmed = text.trim();
  if (!trimmed) return { query: {} };
  try {
    return { query: readJson(trimmed) as Json };
  } catch (e) {
    return { error: errorText(e) };
  }
}

export function docCountLabel(n: number): string {
  return `${n.toLocaleString()} ${n === 1 ? "doc" : "docs"}`;
}
