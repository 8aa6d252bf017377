import { describe, expect, it } from "vitest";
import { designerSql, joinPath, type CanvasTable, type Design } from "./designer";

describe("query designer", () => {
  const t = (uid: string, name: string, x: number, cols: string[]): CanvasTable => ({
    uid,
    name,
    x,
    y: 20,
    columns: cols.map((c) => ({ name: c, type: "INT", pk: c === "id" })),
  });
  const base = (): Design => ({
    tables: [t("t1", "orders", 30, ["id", "customer_id"]), t("t2", "customers", 300, ["id", "name"])],
    joins: [{ id: "j3", a: { uid: "t1", column: "customer_id" }, b: { uid: "t2", column: "id" }, kind: "INNER" }],
    output: new Set(["t1::id", "t2::name"]),
    sort: new Map([["t2::name", "ASC"]]),
    where: "",
    distinct: false,
  });

  it("builds the joined SELECT", () => {
    expect(designerSql(base())).toBe(
      'SELECT "orders"."id", "customers"."name"\nFROM "orders"\nINNER JOIN "customers" ON "orders"."customer_id" = "customers"."id"\nORDER BY "customers"."name" ASC;',
    );
    const d = base();
    d.joins[0].kind = "LEFT";
    d.where = " amount > 1 ";
    d.distinct = true;
    expect(designerSql(d)).toBe(
      'SELECT DISTINCT "orders"."id", "customers"."name"\nFROM "orders"\nLEFT JOIN "customers" ON "orders"."customer_id" = "customers"."id"\nWHERE amount > 1\nORDER BY "customers"."name" ASC;',
    );
  });

  it("names unjoined tables in a comment and keeps a reversed join's order", () => {
    const d = base();
    d.joins = [{ id: "j4", a: { uid: "t2", column: "id" }, b: { uid: "t1", column: "customer_id" }, kind: "INNER" }];
    d.tables.push(t("t5", "x\nDROP TABLE y", 600, ["id"]));
    d.output = new Set();
    d.sort = new Map();
    expect(designerSql(d)).toBe(
      '-- not joined (ignored): "x\\nDROP TABLE y"\nSELECT *\nFROM "orders"\nINNER JOIN "customers" ON "customers"."id" = "orders"."customer_id";',
    );
    expect(designerSql({ ...d, tables: [] })).toBe("");
  });

  it("draws a join from the right anchor to the left one", () => {
    const d = base();
    expect(joinPath(d.tables, d.joins[0])?.d).toBe("M 230 86 C 285 86, 245 62, 300 62");
  });
});
