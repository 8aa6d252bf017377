// Reading CSV and JSON files into columns and rows of texts, guessing column
// types, and the statements of an import. Column names come from the file and
// so are always quoted; values travel as parameters.

import { writeJson, type Json } from "../../api";
import { quoteIdent } from "../../shared/sql";
import { columnError, convertValue, type Converted } from "./sql";

export interface ParsedData {
  columns: string[];
  rows: (string | null)[][];
}

export const IMPORT_TYPES = ["INT", "TEXT", "DOUBLE", "BOOL", "TIMESTAMP", "BLOB"];
export const BATCH_ROWS = 200;

/** The fields of a CSV text, row by row, as written. */
function csvRecords(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  const endField = () => {
    row.push(field);
    field = "";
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
  if (field !== "" || row.length > 0) endRow();
  while (rows.length > 0 && rows[rows.length - 1].every((f) => f === "")) rows.pop();
  return rows;
}

export function parseCsv(text: string): ParsedData {
  const records = csvRecords(text);
  if (records.length === 0) return { columns: [], rows: [] };
  const columns = records[0].map((name, i) => name.trim() || `col${i + 1}`);
  const rows = records.slice(1).map((r) => columns.map((_, i) => (r[i] === undefined || r[i] === "" ? null : r[i])));
  return { columns, rows };
}

/** JSON.parse keeping the written text of integers that no JavaScript number
 *  holds exactly (where the browser hands the reviver the source text). */
function parseKeepingIntegers(text: string): unknown {
  return JSON.parse(text, function (_key, value: unknown, context?: { source?: string }) {
    if (typeof value === "number" && !Number.isSafeInteger(value) && context?.source && /^-?\d+$/.test(context.source)) {
      return BigInt(context.source);
    }
    return value;
  });
}

export function parseJsonRows(text: string): ParsedData {
  const value = parseKeepingIntegers(text);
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
      if (typeof v === "object") return writeJson(v);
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

/** One file value as the parameter for a column of `type`, converted as a
 *  cell edit is: a text that is not a number for a number column, or not a
 *  boolean word for a BOOL column, is refused. */
export function importValue(value: string | null, type: string): Converted {
  return value === null ? { ok: true, value: null } : convertValue(value, type);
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
