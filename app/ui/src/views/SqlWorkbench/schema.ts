// Statements of the schema tree, the table editors and the procedure dialogs.
// Names typed by the user in a dialog are written as typed; names the server
// listed are quoted (quoteIdent).

import { formatSql } from "./formatSql";
import { quoteIdent } from "../../shared/sql";

export const COLUMN_TYPES = ["INT", "TEXT", "DOUBLE", "DECIMAL", "BOOL", "TIMESTAMP", "BLOB"];

// ---- catalogue and menu statements ------------------------------------------------

export const showIndexesSql = (table: string) => `SHOW INDEXES FROM ${quoteIdent(table)}`;
export const selectSql = (table: string) => `SELECT * FROM ${quoteIdent(table)} LIMIT 100;`;
export const countSql = (table: string) => `SELECT COUNT(*) FROM ${quoteIdent(table)};`;
export const describeMenuSql = (table: string) => `DESCRIBE ${quoteIdent(table)};`;
export const showIndexesMenuSql = (table: string) => `SHOW INDEXES FROM ${quoteIdent(table)};`;
export const truncateSql = (table: string) => `DELETE FROM ${quoteIdent(table)};`;
export const dropTableSql = (table: string) => `DROP TABLE ${quoteIdent(table)};`;
export const dropProcedureSql = (name: string) => `DROP PROCEDURE ${quoteIdent(name)};`;
export const dropIndexSql = (name: string) => `DROP INDEX ${quoteIdent(name)};`;

// ---- create table --------------------------------------------------------------

export interface NewColumn {
  name: string;
  type: string;
  primaryKey: boolean;
  notNull: boolean;
  unique: boolean;
  autoInc: boolean;
  def: string;
}

export const newColumn = (): NewColumn => ({
  name: "",
  type: "INT",
  primaryKey: false,
  notNull: false,
  unique: false,
  autoInc: false,
  def: "",
});

/** Applies a change to row `index` and the rules: one primary key at most,
 *  auto increment only on an INT primary key. */
export function changeColumn(rows: NewColumn[], index: number, change: Partial<NewColumn>): NewColumn[] {
  const out = rows.map((r, i) => (i === index ? { ...r, ...change } : { ...r }));
  if (change.primaryKey) out.forEach((r, i) => i !== index && (r.primaryKey = false));
  for (const r of out) if (!(r.primaryKey && r.type === "INT")) r.autoInc = false;
  return out;
}

export function createTableSql(table: string, columns: NewColumn[]): string | null {
  const name = table.trim();
  const named = columns.filter((c) => c.name.trim() !== "");
  if (!name || named.length === 0) return null;
  const lines = named.map((c) => {
    let line = `  ${c.name.trim()} ${c.type}`;
    if (c.primaryKey) line += " PRIMARY KEY";
    if (c.autoInc) line += " AUTO_INCREMENT";
    if (c.notNull && !c.primaryKey) line += " NOT NULL";
    if (c.unique && !c.primaryKey) line += " UNIQUE";
    if (c.def.trim()) line += ` DEFAULT ${c.def.trim()}`;
    return line;
  });
  return `CREATE TABLE ${name} (\n${lines.join(",\n")}\n);`;
}

// ---- edit table ----------------------------------------------------------------

export interface ExistingColumn {
  orig: string;
  name: string;
  type: string;
  primaryKey: boolean;
  drop: boolean;
}

export interface AddedColumn {
  name: string;
  type: string;
  notNull: boolean;
  def: string;
}

export const newAddedColumn = (): AddedColumn => ({ name: "", type: "INT", notNull: false, def: "" });

/** The ALTER statements in the order renames, drops, additions. */
export function editTableSql(table: string, existing: ExistingColumn[], added: AddedColumn[]): string[] {
  const t = `ALTER TABLE ${quoteIdent(table)}`;
  const out: string[] = [];
  for (const c of existing) {
    const name = c.name.trim();
    if (!c.drop && name && name !== c.orig) out.push(`${t} RENAME COLUMN ${quoteIdent(c.orig)} TO ${name};`);
  }
  for (const c of existing) if (c.drop) out.push(`${t} DROP COLUMN ${quoteIdent(c.orig)};`);
  for (const c of added) {
    const name = c.name.trim();
    if (!name) continue;
    out.push(`${t} ADD COLUMN ${name} ${c.type}${c.notNull ? " NOT NULL" : ""}${c.def.trim() ? ` DEFAULT ${c.def.trim()}` : ""};`);
  }
  return out;
}

// ---- indexes -------------------------------------------------------------------

export const suggestedIndexName = (table: string, chosen: string[]) =>
  chosen.length === 0 ? "" : `idx_${table}_${chosen.join("_")}`;

/** The CREATE INDEX; a name still following the choice is built from
 *  listed names and so is quoted, a name the user typed is written as typed. */
export function createIndexSql(table: string, name: string, typed: boolean, chosen: string[], unique: boolean): string | null {
  const n = name.trim();
  if (!n || chosen.length === 0) return null;
  return `CREATE ${unique ? "UNIQUE " : ""}INDEX ${typed ? n : quoteIdent(n)} ON ${quoteIdent(table)} (${chosen.map(quoteIdent).join(", ")});`;
}

// ---- procedures ----------------------------------------------------------------

export interface Procedure {
  name: string;
  params: string;
  definition: string;
  language: string;
}

export interface ParamRow {
  name: string;
  type: string;
}

export const newParam = (): ParamRow => ({ name: "", type: "INT" });

/** The declarations of a params text: split at commas, trimmed, empty pieces
 *  dropped. */
export function splitParams(params: string): string[] {
  return params
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** A declaration's first word and the rest. */
export function paramParts(decl: string): [string, string] {
  const words = decl.split(/\s+/);
  return [words[0], words.slice(1).join(" ")];
}

/** Parameter rows for editing a listed procedure. */
export function paramRows(params: string): ParamRow[] {
  return splitParams(params).map((d) => {
    const [name, rest] = paramParts(d);
    return { name, type: rest ? rest.toUpperCase() : "INT" };
  });
}

export function paramList(rows: ParamRow[]): string {
  return rows
    .filter((r) => r.name.trim() !== "")
    .map((r) => `${r.name.trim()} ${r.type}`)
    .join(", ");
}

/** CALL "p"(?, ?); for the tree's double-click. */
export function callSql(name: string, params: string): string {
  return `CALL ${quoteIdent(name)}(${splitParams(params)
    .map(() => "?")
    .join(", ")});`;
}

/** The viewer's CALL text: as above, then the declarations as a comment. A
 *  line break in a declaration would end the comment, so they are joined on
 *  one line with line breaks turned into spaces. */
export function callText(name: string, params: string): string {
  const decls = splitParams(params);
  const comment = decls.length ? ` -- ${decls.join(", ").replace(/[\r\n]+/g, " ")}` : "";
  return callSql(name, params) + comment;
}

export const GANNET_BYTECODE_MARK = "<gannet bytecode";

export const isGannet = (p: Procedure) => p.language === "gannet";
export const hasSource = (p: Procedure) => isGannet(p) && !p.definition.startsWith(GANNET_BYTECODE_MARK);

/** The body of an SQL procedure for editing: "$n" becomes the n-th
 *  parameter's name, then the text is laid out. */
export function sqlBodyForEdit(definition: string, rows: ParamRow[]): string {
  return formatSql(definition.replace(/\$(\d+)/g, (m, n: string) => rows[Number(n) - 1]?.name ?? m));
}

export function gannetSkeleton(rows: ParamRow[]): string {
  const names = ["db", ...rows.filter((r) => r.name.trim() !== "").map((r) => r.name.trim())];
  return [
    `def run(${names.join(", ")})`,
    "    # db.query(sql, [params]) -> list of rows (dicts)",
    "    # db.execute(sql, [params]) -> affected row count",
    '    return {"ok": true}',
    "end",
    "",
  ].join("\n");
}

/** The procedure's name in a statement: a new one as typed, an existing one
 *  (the server listed it) quoted. */
const procName = (name: string, editing: boolean) => (editing ? quoteIdent(name.trim()) : name.trim());

export function gannetPreview(name: string, rows: ParamRow[], editing: boolean): string {
  if (!name.trim()) return "-- name the procedure to see the CREATE";
  return `CREATE PROCEDURE ${procName(name, editing)}(${paramList(rows)}) LANGUAGE GANNET AS '…'`;
}

/** Base64 of a text's UTF-8 bytes, standard alphabet, padded. */
export function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function gannetDeploySql(name: string, rows: ParamRow[], compiled: string, source: string, editing: boolean): string {
  return (
    `${editing ? "CREATE OR ALTER PROCEDURE" : "CREATE PROCEDURE"} ${procName(name, editing)}(${paramList(rows)})` +
    ` LANGUAGE GANNET AS '${compiled}' SOURCE '${utf8Base64(source)}'`
  );
}

export const SQL_BODY_TEMPLATE = "-- DML / SELECT; reference parameters by name\nSELECT 1;";

export function sqlProcedureSql(name: string, rows: ParamRow[], body: string, editing: boolean): string | null {
  if (!name.trim()) return null;
  return `${editing ? "CREATE OR ALTER PROCEDURE" : "CREATE PROCEDURE"} ${procName(name, editing)}(${paramList(rows)}) AS\nBEGIN\n${body.trim()}\nEND`;
}
