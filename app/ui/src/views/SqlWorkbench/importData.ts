// Reading CSV and JSON files into columns and rows of texts, guessing column
// types, and the statements of an import. Column names come from the file and
// so are always quoted; values travel as parameters. A value is imported as
// the file holds it: an empty text stays an empty text, and only a missing
// value (an empty CSV field, an absent key, a JSON null) is null.

import { isJsonNumeric, readJson, writeJson, type Json } from "../../api";
import { quoteIdent } from "../../shared/sql";
import { columnError, convertText, type ColumnInfo, type Converted } from "./sql";

export interface ParsedData {
  columns: string[];
  rows: (string | null)[][];
}

export const IMPORT_TYPES = ["INT", "TEXT", "DOUBLE", "BOOL", "TIMESTAMP", "BLOB"];
export const BATCH_ROWS = 200;

/** The fields of a CSV text, row by row, as written; an empty field is null
 *  unless written between quotation marks (""), which is an empty text. */
function csvRecords(text: string): (string | null)[][] {
  const rows: (string | null)[][] = [];
  let row: (string | null)[] = [];
  let field = "";
  let quoted = false;
  let wasQuoted = false;
  const endField = () => {
    row.push(field === "" && !wasQuoted ? null : field);
    field = "";
    wasQuoted = false;
  };
  const endRow = () => {
    endField();
    rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c === '"') {
      quoted = true;
      wasQuoted = true;
    } else if (c === ",") {
      endField();
    } else if (c === "\n") {
      endRow();
    } else if (c === "\r") {
      if (text[i + 1] === "\n") i++;
      endRow();
    } else {
      field += c;
    }
  }
  if (field !== "" || wasQuoted || row.length > 0) endRow();
  while (rows.length > 0 && rows[rows.length - 1].every((f) => f === null)) rows.pop();
  return rows;
}

export function parseCsv(text: string): ParsedData {
  const records = csvRecords(text);
  if (records.length === 0) return { columns: [], rows: [] };
  const columns = records[0].map((name, i) => (name ?? "").trim() || `col${i + 1}`);
  const rows = records.slice(1).map((r) => columns.map((_, i) => r[i] ?? null));
  return { columns, rows };
}

/** The rows of a JSON array of objects. A number keeps the text the file
 *  writes it with wherever a JavaScript number would change it (a long
 *  integer, 0.30000000000000001, 1.50), nested ones too. */
export function parseJsonRows(text: string): ParsedData {
  const value = readJson(text);
  if (!Array.isArray(value)) throw new Error("JSON import expects an array of objects");
  const columns: string[] = [];
  const seen = new Set<string>();
  for (const el of value) {
    if (el === null || typeof el !== "object" || Array.isArray(el)) {
      throw new Error("every array element must be a JSON object");
    }
    for (const k of Object.keys(el)) if (!seen.has(k)) (seen.add(k), columns.push(k));
  }
  const rows = value.map((el: Record<string, unknown>) =>
    columns.map((c) => {
      const v = el[c];
      if (v === undefined || v === null) return null;
      if (typeof v === "object" && !isJsonNumeric(v)) return writeJson(v);
      return String(v);
    }),
  );
  return { columns, rows };
}

/** Parses a file's text by its name: ".json" (any case) as JSON, else CSV. */
export function parseFile(fileName: string, text: string): ParsedData {
  const data = /\.json$/i.test(fileName) ? parseJsonRows(text) : parseCsv(text);
  if (data.columns.length === 0) throw new Error("no columns detected");
  return data;
}

export const fileNameOf = (path: string) => path.split(/[/\\]/).pop() ?? path;

/** The suggested table name: the file name without its last extension,
 *  every character but ASCII letters, digits and "_" turned into "_". */
export function tableNameFor(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  const base = dot > 0 ? fileName.slice(0, dot) : fileName;
  return base.replace(/[^A-Za-z0-9_]/g, "_");
}

export function guessType(values: (string | null)[]): string {
  const seen: string[] = [];
  for (const v of values) {
    if (v === null) continue;
    seen.push(v);
    if (seen.length === 200) break;
  }
  if (seen.length === 0) return "TEXT";
  if (seen.every((v) => /^(true|false)$/i.test(v))) return "BOOL";
  if (seen.every((v) => /^-?\d+$/.test(v))) return "INT";
  if (seen.every((v) => /^-?\d+$/.test(v) || /^-?\d*\.\d+$/.test(v))) return "DOUBLE";
  return "TEXT";
}

export const guessTypes = (data: ParsedData) => data.columns.map((_, i) => guessType(data.rows.map((r) => r[i])));

/** One file value as the parameter for a column of `type`: a missing value
 *  is null; a text is converted as a cell edit is (a text that is not a
 *  number for a number column, or not a boolean word for a BOOL column, is
 *  refused), except that an empty text is kept for a text column and refused
 *  for any other, never turned into null. */
export function importValue(value: string | null, type: string): Converted {
  return value === null ? { ok: true, value: null } : convertText(value, type);
}

/** The types that convert the file's columns for an existing table: each
 *  column's own type as the table's description gives it. A file column
 *  that the table does not have (matched by its exact name, as the INSERT
 *  names it) is refused, naming it, before anything is sent. */
export function existingColumnTypes(
  table: string,
  columns: string[],
  described: ColumnInfo[],
): { types: string[] } | { error: string } {
  const missing = columns.filter((c) => !described.some((d) => d.name === c));
  if (missing.length > 0) {
    const names = missing.map((c) => JSON.stringify(c)).join(", ");
    return { error: `The table ${JSON.stringify(table)} has no column${missing.length > 1 ? "s" : ""} ${names}` };
  }
  return { types: columns.map((c) => described.find((d) => d.name === c)!.type) };
}

export function createImportTableSql(target: string, columns: string[], types: string[]): string {
  return `CREATE TABLE ${target} (${columns.map((c, i) => `${quoteIdent(c)} ${types[i] ?? "TEXT"}`).join(", ")})`;
}

export function insertBatchSql(target: string, columns: string[], rowCount: number): string {
  const tuple = `(${columns.map(() => "?").join(", ")})`;
  return `INSERT INTO ${target} (${columns.map(quoteIdent).join(", ")}) VALUES ${Array(rowCount).fill(tuple).join(", ")}`;
}

/** The parameters of one batch, or the error naming the 1-based row (of the
 *  whole file) and the column whose value could not be converted. */
export function batchParams(
  rows: (string | null)[][],
  firstRow: number,
  types: string[],
  columns: string[],
): { params: Json[] } | { error: string } {
  const params: Json[] = [];
  for (let r = 0; r < rows.length; r++) {
    for (let c = 0; c < rows[r].length; c++) {
      const v = importValue(rows[r][c], types[c] ?? "TEXT");
      if (!v.ok) return { error: `Row ${firstRow + r}: ${columnError(columns[c] ?? `col${c + 1}`, v.error)}` };
      params.push(v.value);
    }
  }
  return { params };
}

/** The batches of a whole file, BATCH_ROWS rows each: every value is
 *  converted before anything is sent, so a value that cannot be converted
 *  stops the import with nothing sent. */
export function importBatches(
  data: ParsedData,
  types: string[],
): { batches: { rows: number; params: Json[] }[] } | { error: string } {
  const batches: { rows: number; params: Json[] }[] = [];
  for (let start = 0; start < data.rows.length; start += BATCH_ROWS) {
    const rows = data.rows.slice(start, start + BATCH_ROWS);
    const params = batchParams(rows, start + 1, types, data.columns);
    if ("error" in params) return params;
    batches.push({ rows: rows.length, params: params.params });
  }
  return { batches };
}
