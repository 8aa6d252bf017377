// Reading the replies of `run_sql` and writing names into statements, for
// every view that speaks SQL (the workbench and the query designer).
//
// Names that come from a server reply (tables, columns, indexes, procedures)
// or from a file are written quoted: between double quotation marks with an
// embedded double quotation mark doubled, so that no name can change what a
// generated statement does.

import { JsonNumber, JsonText, writeJson, type Json, type JsonObject } from "../api";

/** One result set of a `run_sql` reply; every key is optional. */
export interface ResultSet {
  columns?: string[];
  types?: string[];
  rows?: Json[][];
  affected?: number;
  last_insert_id?: Json;
  ddl?: boolean;
  transaction?: boolean;
  notices?: string[];
}

/** A reply as the SQL views read it: failed only when `ok` is exactly false. */
export type SqlReply = { ok: true; sets: ResultSet[] } | { ok: false; error: string | null };

export function readReply(reply: unknown): SqlReply {
  const r = (reply ?? {}) as JsonObject;
  if (r.ok === false) return { ok: false, error: typeof r.error === "string" ? r.error : null };
  return { ok: true, sets: Array.isArray(r.data) ? (r.data as ResultSet[]) : [] };
}

/** Reads the reply of a statement that has to succeed: a refusal is thrown
 *  as the server's text (`fallback` when it gave none), as a failed command
 *  rejects, so an action's one error path reports both. */
export function acceptedReply(reply: unknown, fallback: string): Extract<SqlReply, { ok: true }> {
  const read = readReply(reply);
  if (!read.ok) throw read.error ?? fallback;
  return read;
}

/** The first result set of a reply when it has columns. */
export function firstRowSet(reply: SqlReply): ResultSet | null {
  if (!reply.ok) return null;
  const first = reply.sets[0];
  return first && Array.isArray(first.columns) ? first : null;
}

/** Rows of a row set as objects keyed by column name (later duplicates win). */
export function rowsByName(set: ResultSet): Record<string, Json>[] {
  const cols = set.columns ?? [];
  return (set.rows ?? []).map((row) => {
    const out: Record<string, Json> = {};
    cols.forEach((c, i) => (out[c] = row[i] ?? null));
    return out;
  });
}

/** A name as a quoted identifier: "a""b" for a"b. */
export function quoteIdent(name: string): string {
  return `"${name.replaceAll('"', '""')}"`;
}

/** A cell's display text: empty for null, compact JSON for objects and
 *  arrays (a JSON cell as the server wrote it), the plain text form
 *  otherwise (a number kept with its text, as that text). */
export function displayText(value: Json | undefined): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "object" && !(value instanceof JsonNumber) && !(value instanceof JsonText)) return writeJson(value);
  return String(value);
}
