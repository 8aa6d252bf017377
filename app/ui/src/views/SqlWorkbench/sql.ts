// Pure helpers of the SQL workbench: summaries, the history's labels, value
// conversion, the single-table test of the result grid, the statements of the
// grids and the page's exports. Reading replies and quoting names live in
// shared/sql. Statements the user types are sent as typed, and values always
// travel as "?" parameters.

import type { Json } from "../../api";
import { displayText, quoteIdent, rowsByName, type ResultSet, type SqlReply } from "../../shared/sql";
import { historyLabel as labelOf } from "../../shared/history";

/** The summary line of one result set. */
export function summaryText(set: ResultSet): string {
  if (set.columns) return `${set.rows?.length ?? 0} row(s)`;
  if (set.affected !== undefined && set.affected !== null) {
    const id = set.last_insert_id;
    return `${set.affected} row(s) affected${id !== undefined && id !== null ? `, last id ${displayText(id)}` : ""}`;
  }
  if (set.ddl === true) return "OK — schema changed";
  if (set.transaction === true) return "OK — transaction";
  return "OK";
}

/** A history entry as the drop-down shows it: on one line, cut to 90
 *  characters. */
export const historyLabel = (sql: string) => labelOf(sql, 90);

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);
const INTEGER_TEXT = /^[+-]?\d+$/;
const FLOAT_TEXT = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

/** An integer text as a JSON value: a number within ±(2^53−1), else its
 *  decimal text, which no JavaScript number would hold exactly. */
export function integerValue(text: string): Json {
  const n = BigInt(text);
  const abs = n < 0n ? -n : n;
  return abs <= MAX_SAFE ? Number(n) : n.toString();
}

export type Converted = { ok: true; value: Json } | { ok: false; error: string };

export const notANumber = (text: string) => `not a number: ${JSON.stringify(text)}`;

/** Reads a number text for a numeric column, refusing anything that is not
 *  wholly a number (so "12abc" is not sent as 12). */
export function numberValue(text: string, integer: boolean): Converted {
  const t = text.trim();
  if (INTEGER_TEXT.test(t)) return { ok: true, value: integerValue(t) };
  if (!integer && FLOAT_TEXT.test(t)) {
    const n = Number(t);
    if (Number.isFinite(n)) return { ok: true, value: n };
  }
  return { ok: false, error: notANumber(text) };
}

/** Converts an edit text to the value sent for a column of `type`. */
export function convertEdit(text: string, type: string): Converted {
  if (text === "") return { ok: true, value: null };
  const t = type.toUpperCase();
  if (t === "INT") return numberValue(text, true);
  if (t === "DOUBLE" || t === "DECIMAL") return numberValue(text, false);
  if (t === "BOOL") return { ok: true, value: ["true", "1", "t", "yes"].includes(text.trim().toLowerCase()) };
  return { ok: true, value: text };
}

const NUMBER_TYPES = ["INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "DECIMAL", "NUMERIC", "DOUBLE", "FLOAT", "REAL"];

/** Whether a grid column is right-aligned as figures. */
export function isNumberColumn(type: string | undefined, values: Json[]): boolean {
  if (type) {
    const t = type.toUpperCase();
    return NUMBER_TYPES.some((p) => t.startsWith(p));
  }
  const first = values.find((v) => v !== null && v !== undefined);
  if (typeof first === "number") return true;
  return typeof first === "string" && /^-?\d+(\.\d+)?$/.test(first);
}

/** The one table that a plain SELECT reads, or null. */
export function singleTable(sql: string): string | null {
  const text = sql
    .replace(/--[^\n]*/g, " ")
    .replace(/\/\*[\s\S]*?\*\//g, " ")
    .replace(/\s+/g, " ")
    .trim();
  if (!/^select\b/i.test(text)) return null;
  if (/\bjoin\b/i.test(text) || /\bgroup by\b/i.test(text)) return null;
  const m = /\bfrom\s+("?)([A-Za-z_][A-Za-z0-9_]*)\1\s*(?=(where|order|limit|offset|having)\b|;|$)/i.exec(text);
  if (!m) return null;
  const at = text.toLowerCase().indexOf(" from ");
  if (at >= 0) {
    const after = text.slice(at + 6);
    const toSemicolon = after.split(";")[0];
    if (/\bfrom\b[^;]*,/i.test(toSemicolon)) return null;
    const head = after.split(/\b(?:where|order|limit)\b|;/i)[0];
    if (head.includes(",")) return null;
  }
  return m[2];
}

/** A column as DESCRIBE reports it. */
export interface ColumnInfo {
  name: string;
  type: string;
  primaryKey: boolean;
  nullable: boolean;
}

export function describeColumns(set: ResultSet): ColumnInfo[] {
  return rowsByName(set).map((r) => ({
    name: displayText(r.column),
    type: displayText(r.type),
    primaryKey: r.primary_key === true,
    nullable: r.nullable === true,
  }));
}

export const describeSql = (table: string) => `DESCRIBE ${quoteIdent(table)}`;

/** "a" = ? AND "b" = ? over the key columns. */
export function keyClause(keys: string[]): string {
  return keys.map((k) => `${quoteIdent(k)} = ?`).join(" AND ");
}

export function updateSql(table: string, column: string, keys: string[], quoteTable = true): string {
  return `UPDATE ${quoteTable ? quoteIdent(table) : table} SET ${quoteIdent(column)} = ? WHERE ${keyClause(keys)}`;
}

export function deleteSql(table: string, keys: string[]): string {
  return `DELETE FROM ${quoteIdent(table)} WHERE ${keyClause(keys)}`;
}

export function insertSql(table: string, columns: string[]): string {
  return `INSERT INTO ${quoteIdent(table)} (${columns.map(quoteIdent).join(", ")}) VALUES (${columns.map(() => "?").join(", ")})`;
}

/** Whether a reply to a single-row change says that no row was changed. */
export function changedNothing(reply: SqlReply): boolean {
  return reply.ok && reply.sets[0]?.affected === 0;
}

function csvCell(text: string): string {
  return /[",\n\r]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

/** The page as CSV: the header, then one line per row of display texts. A
 *  cell holding a quotation mark, a comma, a line feed or a carriage return
 *  is quoted, so that the importer reads back what was written. */
export function toCsv(columns: string[], rows: Json[][]): string {
  const lines = [columns.map(csvCell).join(",")];
  for (const row of rows) lines.push(columns.map((_, i) => csvCell(displayText(row[i]))).join(","));
  return lines.join("\n");
}

/** The page as a JSON array of objects in column order, indented by two. */
export function toJsonText(columns: string[], rows: Json[][]): string {
  if (rows.length === 0) return "[]";
  const nest = (v: Json) => JSON.stringify(v ?? null, null, 2).replace(/\n/g, "\n    ");
  const objects = rows.map((row) =>
    columns.length === 0
      ? "  {}"
      : `  {\n${columns.map((c, i) => `    ${JSON.stringify(c)}: ${nest(row[i])}`).join(",\n")}\n  }`,
  );
  return `[\n${objects.join(",\n")}\n]`;
}

/** The active tab's index after closing tab `closed`, `remaining` tabs left:
 *  the new last one when it would point past the end, one less when it was
 *  after the closed tab, else unchanged. */
export function activeAfterClose(active: number, closed: number, remaining: number): number {
  if (active > remaining - 1) return remaining - 1;
  return active > closed ? active - 1 : active;
}

/** "1,234 rows", "1 row". */
export function rowCountText(n: number): string {
  return `${n.toLocaleString()} row${n === 1 ? "" : "s"}`;
}
