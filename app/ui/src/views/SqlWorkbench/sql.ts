// Pure helpers of the SQL workbench: summaries, the history's labels, value
// conversion, the statements of the grids and the page's exports. Which
// results can be edited is editableResult's; reading replies and quoting
// names live in shared/sql. Statements the user types are sent as typed, and
// values always travel as "?" parameters.

import { isJsonNumeric, writeJson, type Json } from "../../api";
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
export const notABoolean = (text: string) =>
  `not a boolean: ${JSON.stringify(text)} (use true/false, t/f, yes/no or 1/0)`;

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

/** A decimal number text as sign, digits without leading or trailing zeros
 *  and a power of ten, so that two texts of the same value read alike
 *  ("1.50" and "15e-1"). Null for a text that is not a decimal number. */
function decimalParts(text: string): string | null {
  const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(text);
  if (!m || (m[2] === "" && (m[3] ?? "") === "")) return null;
  const fraction = m[3] ?? "";
  let digits = (m[2] + fraction).replace(/^0+/, "");
  let exponent = BigInt(m[4] ?? "0") - BigInt(fraction.length);
  if (digits === "") return "0";
  const trailing = digits.length - digits.replace(/0+$/, "").length;
  digits = digits.slice(0, digits.length - trailing);
  exponent += BigInt(trailing);
  return `${m[1] === "-" ? "-" : ""}${digits}e${exponent}`;
}

/** Reads a number text for a DECIMAL or NUMERIC column. A value that a
 *  JavaScript number carries unchanged (its own text names the same decimal
 *  value) is sent as that number; any other, such as 0.30000000000000001 or
 *  12345678901234567.89, is sent as the decimal text itself, trimmed, so the
 *  server reads the digits the user typed instead of a rounded double. */
export function decimalValue(text: string): Converted {
  const t = text.trim();
  if (INTEGER_TEXT.test(t)) return { ok: true, value: integerValue(t) };
  if (!FLOAT_TEXT.test(t)) return { ok: false, error: notANumber(text) };
  const n = Number(t);
  const exact = Number.isFinite(n) && decimalParts(String(n)) === decimalParts(t);
  return { ok: true, value: exact ? n : t };
}

const TRUE_WORDS = ["true", "1", "t", "yes"];
const FALSE_WORDS = ["false", "0", "f", "no"];

/** Reads a boolean word in any letter case, around blanks; any other text is
 *  refused, so a typing mistake never stores false. */
export function boolValue(text: string): Converted {
  const t = text.trim().toLowerCase();
  if (TRUE_WORDS.includes(t)) return { ok: true, value: true };
  if (FALSE_WORDS.includes(t)) return { ok: true, value: false };
  return { ok: false, error: notABoolean(text) };
}

/** How a column's values are read, by the name of its type as the server's
 *  DESCRIBE or a type choice gives it: in any letter case, with a size or
 *  further words ("DECIMAL(12,2)", "INT UNSIGNED", "DOUBLE PRECISION"). */
export type TypeClass = "integer" | "float" | "decimal" | "bool" | "json" | "text";

const TYPE_CLASSES: [TypeClass, string[]][] = [
  ["integer", ["INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "MEDIUMINT", "INT2", "INT4", "INT8", "SERIAL", "BIGSERIAL", "SMALLSERIAL"]],
  ["float", ["DOUBLE", "FLOAT", "FLOAT4", "FLOAT8", "REAL"]],
  ["decimal", ["DECIMAL", "NUMERIC", "DEC"]],
  ["bool", ["BOOL", "BOOLEAN"]],
  ["json", ["JSON", "JSONB"]],
];

export function typeClass(type: string): TypeClass {
  const head = type.trim().toUpperCase().split(/[\s(]/)[0];
  return TYPE_CLASSES.find(([, names]) => names.includes(head))?.[0] ?? "text";
}

/** Converts a text to the value sent for a column of `type`: numbers and
 *  booleans are read as above (an empty text is neither); every other type
 *  keeps the text as it is, the empty text too (a JSON column's text is the
 *  server's to read). */
export function convertText(text: string, type: string): Converted {
  switch (typeClass(type)) {
    case "integer":
      return numberValue(text, true);
    case "float":
      return numberValue(text, false);
    case "decimal":
      return decimalValue(text);
    case "bool":
      return boolValue(text);
    default:
      return { ok: true, value: text };
  }
}

/** Converts an edit text (a cell or a new row's input) to the value sent for
 *  a column of `type`: an emptied input is null, any other text as
 *  `convertText` reads it. */
export function convertValue(text: string, type: string): Converted {
  return text === "" ? { ok: true, value: null } : convertText(text, type);
}

/** A refusal that names the column it was typed into. */
export const columnError = (column: string, error: string) => `Column ${JSON.stringify(column)}: ${error}`;

/** Converts an edit text typed into `column` of `type` (a cell or a new
 *  row); a refusal names the column. */
export function convertEdit(text: string, type: string, column: string): Converted {
  const v = convertValue(text, type);
  return v.ok ? v : { ok: false, error: columnError(column, v.error) };
}

const NUMBER_TYPES = ["INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "DECIMAL", "NUMERIC", "DOUBLE", "FLOAT", "REAL"];

/** Whether a grid column is right-aligned as figures. */
export function isNumberColumn(type: string | undefined, values: Json[]): boolean {
  if (type) {
    const t = type.toUpperCase();
    return NUMBER_TYPES.some((p) => t.startsWith(p));
  }
  const first = values.find((v) => v !== null && v !== undefined);
  if (isJsonNumeric(first)) return true;
  return typeof first === "string" && /^-?\d+(\.\d+)?$/.test(first);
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

/** Why a reply to a change of one row (a cell's UPDATE, a row's DELETE) is
 *  not a success, or null when its one result set says exactly one row was
 *  changed. A reply that names no count, or several sets, is refused too:
 *  which rows changed is then unknown. `what` names the change and its
 *  table ("Update of halden.customers") and begins the text. */
export function notOneRow(reply: SqlReply, what: string, after = AFTER_REREAD): string | null {
  if (!reply.ok) return reply.error ? `${what} failed: ${reply.error}` : `${what} failed`;
  const affected = reply.sets.length === 1 ? reply.sets[0].affected : undefined;
  if (affected === 1) return null;
  if (affected === 0) return `${what} failed: no row matched (it may have changed meanwhile)`;
  if (typeof affected === "number") return `${what} changed ${affected} rows, not one: ${after}`;
  return `${what}: the server did not say that it changed one row: ${after}`;
}

/** What follows a change that reached other than one row: the browse tab
 *  reads its page again (its own SELECT); a query tab runs nothing the user
 *  did not run, so it says the rows shown may be stale. */
export const AFTER_REREAD = "the rows are read again";
export const AFTER_NOT_REREAD = "the rows shown may not be what is stored now; run the query again to see them";

/** Why the reply to the insert of one row (the browse tab's new row) is not
 *  a success, or null when its one result set says exactly one row was
 *  added. Any other count, or none, is an error naming it. `what` names the
 *  insert and its table ("Insert into halden.customers"). */
export function notOneInsert(reply: SqlReply, what: string): string | null {
  if (!reply.ok) return reply.error ? `${what} failed: ${reply.error}` : `${what} failed`;
  const affected = reply.sets.length === 1 ? reply.sets[0].affected : undefined;
  if (affected === 1) return null;
  if (typeof affected === "number") return `${what} added ${affected} rows, not one: the rows are read again`;
  return `${what}: the server did not say that it added one row: the rows are read again`;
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

/** The page as a JSON array of objects in column order, indented by two;
 *  every number as a number with its text and every string as a string,
 *  whatever the column's type, a JSON cell as the server wrote it. */
export function toJsonText(columns: string[], rows: Json[][]): string {
  if (rows.length === 0) return "[]";
  const nest = (v: Json) => writeJson(v ?? null, 2).replace(/\n/g, "\n    ");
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
