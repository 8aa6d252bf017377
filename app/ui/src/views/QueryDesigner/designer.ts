// The query designer's model and the SELECT it builds. Table and column names
// come from the server's catalogue and are written quoted; the WHERE text is
// written as the user typed it.

import { quoteIdent } from "../../shared/sql";

export interface DesignColumn {
  name: string;
  type: string;
  pk: boolean;
}

export interface CanvasTable {
  uid: string;
  name: string;
  x: number;
  y: number;
  columns: DesignColumn[];
}

export interface Join {
  id: string;
  a: { uid: string; column: string };
  b: { uid: string; column: string };
  kind: "INNER" | "LEFT";
}

export interface Design {
  tables: CanvasTable[];
  joins: Join[];
  output: Set<string>;
  sort: Map<string, "ASC" | "DESC">;
  where: string;
  distinct: boolean;
}

export const BOX_WIDTH = 200;
export const HEADER_HEIGHT = 30;
export const ROW_HEIGHT = 24;

export const colKey = (uid: string, column: string) => `${uid}::${column}`;

export function anchor(table: CanvasTable, column: string, side: "left" | "right"): { x: number; y: number } {
  const row = Math.max(0, table.columns.findIndex((c) => c.name === column));
  return { x: side === "left" ? table.x : table.x + BOX_WIDTH, y: table.y + HEADER_HEIGHT + ROW_HEIGHT * row + ROW_HEIGHT / 2 };
}

/** The cubic curve of a join as an SVG path, or null when a table is gone. */
export function joinPath(tables: CanvasTable[], join: Join): { d: string; start: { x: number; y: number }; end: { x: number; y: number }; endSide: "left" | "right" } | null {
  const ta = tables.find((t) => t.uid === join.a.uid);
  const tb = tables.find((t) => t.uid === join.b.uid);
  if (!ta || !tb) return null;
  const forward = ta.x <= tb.x;
  const start = anchor(ta, join.a.column, forward ? "right" : "left");
  const end = anchor(tb, join.b.column, forward ? "left" : "right");
  const off = Math.abs(end.x - start.x) / 2 + 20;
  const c1 = start.x + (forward ? off : -off);
  const c2 = end.x + (forward ? -off : off);
  return { d: `M ${start.x} ${start.y} C ${c1} ${start.y}, ${c2} ${end.y}, ${end.x} ${end.y}`, start, end, endSide: forward ? "left" : "right" };
}

export const EMPTY_DESIGN_TEXT = "-- add tables to build a query";

export function designerSql(d: Design): string {
  if (d.tables.length === 0) return "";
  const byUid = new Map(d.tables.map((t) => [t.uid, t]));
  const name = (uid: string) => quoteIdent(byUid.get(uid)?.name ?? "");
  const reached = new Set([d.tables[0].uid]);
  const from = [`FROM ${quoteIdent(d.tables[0].name)}`];
  const used = new Set<string>();
  for (let added = true; added; ) {
    added = false;
    for (const j of d.joins) {
      if (used.has(j.id) || !byUid.has(j.a.uid) || !byUid.has(j.b.uid)) continue;
      const hasA = reached.has(j.a.uid);
      const hasB = reached.has(j.b.uid);
      if (hasA && hasB) {
        used.add(j.id);
        continue;
      }
      if (!hasA && !hasB) continue;
      const other = hasA ? j.b.uid : j.a.uid;
      reached.add(other);
      used.add(j.id);
      added = true;
      from.push(
        `${j.kind} JOIN ${name(other)} ON ${name(j.a.uid)}.${quoteIdent(j.a.column)} = ${name(j.b.uid)}.${quoteIdent(j.b.column)}`,
      );
    }
  }
  const select: string[] = [];
  const order: string[] = [];
  for (const t of d.tables) {
    for (const c of t.columns) {
      const k = colKey(t.uid, c.name);
      const ref = `${quoteIdent(t.name)}.${quoteIdent(c.name)}`;
      if (d.output.has(k)) select.push(ref);
      const dir = d.sort.get(k);
      if (dir) order.push(`${ref} ${dir}`);
    }
  }
  let text = `SELECT ${d.distinct ? "DISTINCT " : ""}${select.length ? select.join(", ") : "*"}\n${from.join("\n")}`;
  if (d.where.trim()) text += `\nWHERE ${d.where.trim()}`;
  if (order.length) text += `\nORDER BY ${order.join(", ")}`;
  text += ";";
  const left = d.tables.filter((t) => !reached.has(t.uid));
  // The names stand in a comment: written as JSON strings, a line break in a
  // name cannot end the comment.
  if (left.length) text = `-- not joined (ignored): ${left.map((t) => JSON.stringify(t.name)).join(", ")}\n${text}`;
  return text;
}
