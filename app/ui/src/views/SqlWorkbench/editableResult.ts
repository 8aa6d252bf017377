// Which cells of a query's result can be changed in place, and what an edit
// names. A result is editable only when the reply holds one result set and
// its text provably reads the rows of one base table: one SELECT, one table
// in FROM, no subquery, derived table or WITH anywhere, no grouping, DISTINCT
// or aggregate, no set-returning function, no function SQL reads from a bare
// keyword in the select list, and every primary-key column present as a
// plain reference to itself under its own name. Only the cells of plain, unaliased references to
// the table's columns are editable; an edit names the column the cell was
// read from, in the table as the text names it. Whatever the reader cannot
// take apart for certain is read-only.
//
// The text is read by a PostgreSQL grammar (the workbench writes names
// between double quotation marks, as PostgreSQL does). The grammar refuses
// what it does not know and an ambiguous text alike, and either is read-only.
// Its lexer does not read comments as SQL does (a "--" or a quote inside a
// block comment starts a line comment or a string there), so the text's
// comments and quoted texts are first read by SQL's rules (`sqlTokens`) and
// the grammar reads the text with every comment blanked out.

import { parse, type Expr, type QName, type SelectFromStatement, type SelectedColumn } from "pgsql-ast-parser";
import { writeJson, type Json } from "../../api";
import type { ResultSet } from "../../shared/sql";
import type { ColumnInfo } from "./sql";

export const COMBINED_READ_ONLY =
  "read-only — the result comes from several statements or from UNION, INTERSECT or EXCEPT, not from one table";
export const NOT_ONE_TABLE_READ_ONLY =
  "read-only — only a plain SELECT from one table (no join, subquery, WITH, grouping or aggregate) is edited in place";
export const SETS_READ_ONLY =
  "read-only — the server answered with several result sets, so these rows can't be tied to one statement";
export const UNREAD_READ_ONLY = "read-only — the statement couldn't be read for certain as a SELECT from one table";
export const KEY_MISSING_READ_ONLY = "read-only — the primary key isn't in the result; add it to edit inline";
export const COLUMNS_DIFFER_READ_ONLY = "read-only — the result's columns don't match the table's columns as described";
/** The read-only line of a result whose table the server would not
 *  describe, with the server's text. */
export const describeRefusedLine = (error: string) => `read-only — the table couldn't be described: ${error}`;
export const OPEN_READ_ONLY = "read-only — the statement leaves a comment or a quoted text open";
export const SET_RETURNING_READ_ONLY =
  "read-only — a set-returning function (such as unnest or generate_series) can show one table row as several rows";
/** The read-only line of a select list that holds `name`, a function SQL
 *  reads from a bare keyword where a column of that name would stand. */
export const keywordFunctionLine = (name: string) =>
  `read-only — ${name} is read by SQL as a function, not as a column of the table`;
export const TWO_WAYS_READ_ONLY =
  "read-only — the statement's comments or quoted texts can be read in more than one way (a nested comment, a backslash in quotes, a dollar quote, a backtick, \"#\" or \"--\" without a blank after it)";

/** Texts longer than this are not read (the grammar's time grows faster
 *  than the text) and their results are read-only. */
export const MAX_READ_LENGTH = 4000;

/** A result column as the statement gives it: a plain, unaliased reference
 *  to a column of the table (its name as the server reads it), every column
 *  of the table ("*"), or anything else. */
export type SelectItem = { column: string } | "all" | "other";

/** What a query's text says about its rows: the table they are read from
 *  (the reference exactly as written, for DESCRIBE and UPDATE) and the
 *  source of each result column; or why they are read-only. */
export type QueryReading = { kind: "table"; table: string; items: SelectItem[] } | { kind: "read-only"; line: string };

const readOnly = (line: string): QueryReading => ({ kind: "read-only", line });

// Nodes that hold a query of their own: a subquery anywhere, a derived table,
// a WITH, a set operation, a VALUES list.
const QUERY_NODES = new Set(["select", "union", "union all", "with", "with recursive", "values", "statement", "array select"]);

// Aggregate functions: one in a statement without GROUP BY still folds the
// rows into one (and a lenient server then fills other columns from any row).
const AGGREGATES = new Set([
  "count", "sum", "avg", "min", "max", "every", "bool_and", "bool_or", "bit_and", "bit_or", "bit_xor",
  "array_agg", "string_agg", "json_agg", "jsonb_agg", "json_object_agg", "jsonb_object_agg", "xmlagg",
  "group_concat", "listagg", "any_value", "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop",
  "var_samp", "corr", "covar_pop", "covar_samp", "regr_avgx", "regr_avgy", "regr_count", "regr_intercept",
  "regr_r2", "regr_slope", "regr_sxx", "regr_sxy", "regr_syy", "mode", "percentile_cont", "percentile_disc",
  "median",
]);

/** Whether a node below the statement holds a query of its own, or folds rows
 *  as an aggregate does (a call named as one, or one with aggregate-only
 *  clauses, that is not a window function). */
function foldsOrNests(node: unknown, root: boolean): boolean {
  if (Array.isArray(node)) return node.some((n) => foldsOrNests(n, false));
  if (node === null || typeof node !== "object") return false;
  const n = node as Record<string, unknown>;
  if (!root && typeof n.type === "string" && QUERY_NODES.has(n.type)) return true;
  if (n.type === "call" && !n.over) {
    const name = ((n.function as QName | undefined)?.name ?? "").toLowerCase();
    if (AGGREGATES.has(name) || n.filter || n.withinGroup || n.orderBy || n.distinct) return true;
  }
  return Object.entries(n).some(([key, value]) => key !== "_location" && foldsOrNests(value, false));
}

// Set-returning functions of SQL's library: one gives as many result rows
// for a table row as it returns values (or none), so that a row shown is not
// one table row.
const SET_RETURNING = new Set([
  "unnest", "generate_series", "generate_subscripts", "regexp_matches", "regexp_split_to_table", "string_to_table",
  "json_array_elements", "json_array_elements_text", "jsonb_array_elements", "jsonb_array_elements_text",
  "json_each", "json_each_text", "jsonb_each", "jsonb_each_text", "json_object_keys", "jsonb_object_keys",
  "json_populate_recordset", "jsonb_populate_recordset", "json_to_recordset", "jsonb_to_recordset",
  "jsonb_path_query", "jsonb_path_query_tz", "ts_stat", "ts_parse", "ts_token_type", "ts_debug", "pg_ls_dir",
  "pg_listening_channels", "pg_options_to_table", "pg_get_keywords", "aclexplode", "pg_snapshot_xip", "txid_snapshot_xip",
]);

// Functions SQL calls when their keyword stands alone, where a column of the
// same name would otherwise be read (the grammar knows most of them as
// keywords, and reads "system_user" as a name).
const KEYWORD_FUNCTIONS = new Set([
  "current_user", "session_user", "system_user", "user", "current_date", "current_time", "current_timestamp",
  "localtime", "localtimestamp", "current_role", "current_catalog", "current_schema",
]);

/** The first name `named` gives for a node at or below `node`, or null. */
function firstNamed(node: unknown, named: (n: Record<string, unknown>) => string | null): string | null {
  if (Array.isArray(node)) {
    for (const item of node) {
      const found = firstNamed(item, named);
      if (found !== null) return found;
    }
    return null;
  }
  if (node === null || typeof node !== "object") return null;
  const n = node as Record<string, unknown>;
  const own = named(n);
  if (own !== null) return own;
  for (const [key, value] of Object.entries(n)) {
    const found = key === "_location" ? null : firstNamed(value, named);
    if (found !== null) return found;
  }
  return null;
}

const calledName = (n: Record<string, unknown>) =>
  n.type === "call" ? ((n.function as QName | undefined)?.name ?? "").toLowerCase() : null;

/** The keyword function a node of the select list of `sql` is, or null: a
 *  keyword the grammar knows, a call of one ("current_timestamp(2)"), or a
 *  name neither qualified nor between double quotation marks that SQL reads
 *  as one. */
function keywordFunction(n: Record<string, unknown>, sql: string): string | null {
  let name: string | null = null;
  if (n.type === "keyword") name = String(n.keyword);
  else if (n.type === "call") name = calledName(n);
  else if (n.type === "ref" && !n.table) {
    const at = n._location as { start: number } | undefined;
    if (!at || sql[at.start] !== '"') name = String(n.name).toLowerCase();
  }
  return name !== null && KEYWORD_FUNCTIONS.has(name) ? name : null;
}

// What the grammar reports as the place of the table's name: one name, bare
// or between double quotation marks, optionally after a qualifier; with "AS"
// and the alias when the text writes them.
const NAME = '(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)';
const TABLE_TEXT = new RegExp(`^(${NAME}(?:\\s*\\.\\s*${NAME})?)(\\s+[Aa][Ss]\\s+${NAME})?$`);
const ONE_NAME = new RegExp(`^${NAME}$`);

/** The table read, as a notice names it: as the text wrote it, after the
 *  database the text ran in when the text names no qualifier. */
export const tableInDb = (table: string, db: string) => (db !== "" && ONE_NAME.test(table) ? `${db}.${table}` : table);

const BLANK = /[ \t\n\r\f]/;
const WORD_CHAR = /[A-Za-z0-9_$\u0080-\uffff]/;
const DOLLAR_QUOTE = /\$(?:[A-Za-z_\u0080-\uffff][A-Za-z0-9_\u0080-\uffff]*)?\$/y;

/** Whether a dollar quote ("$$", "$tag$") opens at `i`: a "$" that does not
 *  continue a name. */
function opensDollarQuote(sql: string, i: number): boolean {
  if (i > 0 && WORD_CHAR.test(sql[i - 1])) return false;
  DOLLAR_QUOTE.lastIndex = i;
  return DOLLAR_QUOTE.test(sql);
}

/** Reads the comments and quoted texts of a statement as SQL does: a string
 *  between single quotation marks and a name between double ones (each with
 *  its mark doubled inside), a comment from "--" to the end of the line and
 *  one from "/*" to the first "*\/"; a quotation mark, "--" or "$$" inside a
 *  comment, and a comment mark inside quotes, are part of it. Gives the text
 *  with each comment replaced by as many blanks (so that places in it are
 *  places in the statement), or the read-only reading of a text that leaves
 *  one open or can be read otherwise by another SQL dialect: a "/*" inside
 *  a block comment (nested in some dialects, not in others), a backslash
 *  inside quotes (an escape in some), a dollar quote, a backtick (quotes in
 *  some), "#" (a comment in some), "--" followed by other than a blank (a
 *  comment in some only), or a lone carriage return in a line comment. */
export function sqlTokens(sql: string): { text: string } | QueryReading {
  let text = "";
  let copied = 0;
  const blank = (start: number, end: number) => {
    text += sql.slice(copied, start) + " ".repeat(end - start);
    copied = end;
  };
  for (let i = 0; i < sql.length; ) {
    const c = sql[i];
    if (c === "'" || c === '"') {
      let end = i + 1;
      for (;;) {
        const close = sql.indexOf(c, end);
        if (close < 0) return readOnly(OPEN_READ_ONLY);
        end = close + 1;
        if (sql[end] !== c) break;
        end++; // a doubled mark
      }
      if (sql.slice(i, end).includes("\\")) return readOnly(TWO_WAYS_READ_ONLY);
      i = end;
    } else if (c === "-" && sql[i + 1] === "-") {
      if (i + 2 < sql.length && !BLANK.test(sql[i + 2])) return readOnly(TWO_WAYS_READ_ONLY);
      const line = sql.indexOf("\n", i);
      const end = line < 0 ? sql.length : line;
      if (/\r(?!\n|$)/.test(sql.slice(i, end))) return readOnly(TWO_WAYS_READ_ONLY);
      blank(i, end);
      i = end;
    } else if (c === "/" && sql[i + 1] === "*") {
      const close = sql.indexOf("*/", i + 2);
      if (close < 0) return readOnly(OPEN_READ_ONLY);
      // The "*" of the close may end a "/*" that opens a nested comment.
      if (sql.slice(i + 2, close + 1).includes("/*")) return readOnly(TWO_WAYS_READ_ONLY);
      blank(i, close + 2);
      i = close + 2;
    } else if (c === "`" || c === "#") {
      return readOnly(TWO_WAYS_READ_ONLY);
    } else if (c === "$" && opensDollarQuote(sql, i)) {
      return readOnly(TWO_WAYS_READ_ONLY);
    } else i++;
  }
  return { text: text + sql.slice(copied) };
}

/** Reads a query's text: the table its rows come from and each result
 *  column's source, or the line that says why its result is read-only. */
export function readQuery(sql: string): QueryReading {
  if (sql.length > MAX_READ_LENGTH) return readOnly(UNREAD_READ_ONLY);
  const lexed = sqlTokens(sql);
  if (!("text" in lexed)) return lexed;
  let statements;
  try {
    statements = parse(lexed.text, { locationTracking: true });
  } catch {
    return readOnly(UNREAD_READ_ONLY);
  }
  if (statements.length > 1) return readOnly(COMBINED_READ_ONLY);
  const stmt = statements[0];
  if (!stmt) return readOnly(NOT_ONE_TABLE_READ_ONLY);
  if (stmt.type === "union" || stmt.type === "union all") return readOnly(COMBINED_READ_ONLY);
  if (stmt.type !== "select") return readOnly(NOT_ONE_TABLE_READ_ONLY);
  const select: SelectFromStatement = stmt;
  const from = select.from ?? [];
  const source = from[0];
  if (
    from.length !== 1 ||
    source.type !== "table" ||
    source.join ||
    source.lateral ||
    (source.name.columnNames?.length ?? 0) > 0 ||
    (select.groupBy?.length ?? 0) > 0 ||
    select.having ||
    (select.distinct && select.distinct !== "all") ||
    foldsOrNests(select, true)
  ) {
    return readOnly(NOT_ONE_TABLE_READ_ONLY);
  }
  if (firstNamed(select, (n) => (SET_RETURNING.has(calledName(n) ?? "") ? "" : null)) !== null) {
    return readOnly(SET_RETURNING_READ_ONLY);
  }
  const keyword = firstNamed(select.columns ?? [], (n) => keywordFunction(n, sql));
  if (keyword !== null) return readOnly(keywordFunctionLine(keyword));
  const { name, schema, alias } = source.name;
  const at = source.name._location;
  const written = at ? TABLE_TEXT.exec(sql.slice(at.start, at.end)) : null;
  if (!written || (written[2] !== undefined && alias === undefined)) return readOnly(UNREAD_READ_ONLY);
  const table = written[1];

  // A column is the table's when it is unqualified (there is no other table)
  // or qualified by the table's alias, or, without one, by its name.
  const ofTable = (q: QName | undefined) =>
    !q || (alias !== undefined ? q.name === alias && !q.schema : q.name === name && (!q.schema || q.schema === schema));
  const item = (c: SelectedColumn): SelectItem => {
    const e: Expr = c.expr;
    if (e.type !== "ref" || !ofTable(e.table)) return "other";
    if (e.name === "*") return "all";
    return c.alias ? "other" : { column: e.name };
  };
  return { kind: "table", table, items: (select.columns ?? []).map(item) };
}

/** The reading of a text whose reply held `sets` result sets: a reading of
 *  one table stands only for a reply of exactly one set. A server may split
 *  a text the grammar reads as one statement (a block comment the grammar
 *  nests but the server ends at its first close), and then no set can be
 *  tied to the statement read. */
export function oneResultReading(reading: QueryReading, sets: number): QueryReading {
  return reading.kind === "table" && sets !== 1 ? readOnly(SETS_READ_ONLY) : reading;
}

/** How a result's cells are edited: per result column, the table column an
 *  edit of it names (null: not editable, and not a key); the key columns
 *  and where the row's key values stand; the read-only line, if any. */
export interface GridEditing {
  line: string | null;
  sources: (string | null)[];
  keys: string[];
  keyIdx: number[];
}

const noEdits = (columns: string[], line: string): GridEditing => ({
  line,
  sources: columns.map(() => null),
  keys: [],
  keyIdx: [],
});

/** Matches a read query against its result's column names and the table's
 *  described columns (null while pending; the server's text when it refused
 *  to describe the table).
 *  "*" stands for the described columns in their order; the result is
 *  editable only when its columns line up with the statement's, each source
 *  column carrying its own name, and every key column is among them. A
 *  column whose name in the result differs from the name it was read by is
 *  not editable. */
export function gridEditing(
  reading: QueryReading,
  described: ColumnInfo[] | { refused: string } | null,
  columns: string[],
): GridEditing {
  if (reading.kind !== "table") return noEdits(columns, reading.line);
  if (described !== null && "refused" in described) return noEdits(columns, describeRefusedLine(described.refused));
  if (!described) return noEdits(columns, KEY_MISSING_READ_ONLY);
  const expected = reading.items.flatMap((it) =>
    it === "all" ? described.map((c) => c.name) : it === "other" ? [null] : [it.column],
  );
  if (expected.length !== columns.length) return noEdits(columns, COLUMNS_DIFFER_READ_ONLY);
  const sources = expected.map((name, i) =>
    name !== null && columns[i] === name && described.some((c) => c.name === name) ? name : null,
  );
  const keys = described.filter((c) => c.primaryKey).map((c) => c.name);
  const keyIdx = keys.map((k) => sources.indexOf(k));
  if (keys.length === 0 || keyIdx.includes(-1)) return noEdits(columns, KEY_MISSING_READ_ONLY);
  return { line: null, sources, keys, keyIdx };
}

/** A change of one table row the server acknowledged, as the grid that sent
 *  it knew the row: the table as its run's text names it, the table's
 *  columns as described for that run, the column changed, the row's key
 *  values (in the order of the described key) and the value written. */
export interface RowChange {
  table: string;
  described: ColumnInfo[];
  column: string;
  keyValues: Json[];
  value: Json;
}

/** The result set `set` of another run, read as `reading`, with `change` in
 *  it: the value goes into every column that shows the changed column in
 *  each row of the same key, when the text reads the same table (named
 *  alike) and its columns line up with the description as an edit of it
 *  would need. Null when the set holds no such row or column. */
export function placeChange(reading: QueryReading, set: ResultSet, change: RowChange): ResultSet | null {
  if (reading.kind !== "table" || reading.table !== change.table || !set.columns || !set.rows) return null;
  const { line, sources, keyIdx } = gridEditing(reading, change.described, set.columns);
  const columns = sources.flatMap((source, j) => (source === change.column ? [j] : []));
  if (line !== null || columns.length === 0) return null;
  const keyTexts = change.keyValues.map((v) => writeJson(v));
  let found = false;
  const rows = set.rows.map((row) => {
    if (!keyIdx.every((k, i) => writeJson(row[k]) === keyTexts[i])) return row;
    found = true;
    return row.map((v, j) => (columns.includes(j) ? change.value : v));
  });
  return found ? { ...set, rows } : null;
}
