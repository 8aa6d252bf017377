import { describe, expect, it } from "vitest";
import {
  COLUMNS_DIFFER_READ_ONLY,
  COMBINED_READ_ONLY,
  KEY_MISSING_READ_ONLY,
  MAX_READ_LENGTH,
  NOT_ONE_TABLE_READ_ONLY,
  OPEN_READ_ONLY,
  SETS_READ_ONLY,
  SET_RETURNING_READ_ONLY,
  TWO_WAYS_READ_ONLY,
  UNREAD_READ_ONLY,
  gridEditing,
  keywordFunctionLine,
  oneResultReading,
  readQuery,
  tableInDb,
} from "./editableResult";
import type { ColumnInfo } from "./sql";

const column = (name: string, type: string, primaryKey = false): ColumnInfo => ({ name, type, primaryKey, nullable: !primaryKey });
const ORDERS = [column("id", "INT", true), column("status", "TEXT"), column("qty", "INT"), column("customer_ref", "INT")];
const ORDER_COLUMNS = ["id", "status", "qty", "customer_ref"];
const LINES = [column("order_id", "INT", true), column("line", "INT", true), column("sku", "TEXT")];

/** What the grid makes of a text and its result's column names: the read-only
 *  line, or the table an edit names with, per result column, "key:" and the
 *  key column, the column an edit names, or null for a read-only cell. */
function outcome(sql: string, columns: string[], described: ColumnInfo[] | null = ORDERS) {
  const reading = readQuery(sql);
  const editing = gridEditing(reading, described, columns);
  if (editing.line !== null) return editing.line;
  expect(editing.keyIdx.map((i) => editing.sources[i])).toEqual(editing.keys);
  return {
    table: reading.kind === "table" ? reading.table : null,
    cells: editing.sources.map((s) => (s !== null && editing.keys.includes(s) ? `key:${s}` : s)),
  };
}

const editable = (table: string, ...cells: (string | null)[]) => ({ table, cells });

describe("which results are edited, and what an edit names", () => {
  // [text, the result's column names as the server gives them, outcome]
  it.each([
    // The three texts of the issue: a subquery in the select list, a key
    // column that is another column under the key's name, and a column
    // shown under another column's name.
    [
      "SELECT id, status, (SELECT COUNT(*) FROM shipments WHERE shipments.order_id = orders.id) AS shipments FROM orders",
      ["id", "status", "shipments"],
      NOT_ONE_TABLE_READ_ONLY,
    ],
    ["SELECT customer_ref AS id, qty FROM orders", ["id", "qty"], KEY_MISSING_READ_ONLY],
    ["SELECT id, qty AS status FROM orders", ["id", "status"], editable("orders", "key:id", null)],
    // Plain references, with clauses that keep rows whole.
    [
      "SELECT id, status, qty FROM orders WHERE qty > 3 ORDER BY status LIMIT 10 OFFSET 5 FOR UPDATE",
      ["id", "status", "qty"],
      editable("orders", "key:id", "status", "qty"),
    ],
    ["SELECT qty, id FROM orders", ["qty", "id"], editable("orders", "qty", "key:id")],
    ["SELECT status FROM orders", ["status"], KEY_MISSING_READ_ONLY],
    // Comments, and keywords and ";" inside texts and comments.
    [
      "-- open ones\nSELECT id, /* state */ status FROM orders WHERE status = 'x; union select 1'; -- done",
      ["id", "status"],
      editable("orders", "key:id", "status"),
    ],
    ['SELECT "id", "status" FROM "orders"', ["id", "status"], editable('"orders"', "key:id", "status")],
    // Table aliases and qualified columns.
    ["SELECT o.id, o.status FROM orders o", ["id", "status"], editable("orders", "key:id", "status")],
    ["SELECT orders.id, qty FROM orders", ["id", "qty"], editable("orders", "key:id", "qty")],
    ["SELECT o.id, qty FROM shop . orders AS o", ["id", "qty"], editable("shop . orders", "key:id", "qty")],
    ["SELECT orders.id, qty FROM orders AS o", ["id", "qty"], KEY_MISSING_READ_ONLY],
    ["SELECT id, status FROM orders o(status, id)", ["status", "id"], NOT_ONE_TABLE_READ_ONLY],
    // Schema-qualified and quoted names are named as written.
    ["SELECT id, status FROM shop.orders", ["id", "status"], editable("shop.orders", "key:id", "status")],
    ['SELECT id FROM "my ""odd"" table"', ["id"], editable('"my ""odd"" table"', "key:id")],
    // Aliases, expressions and calls are read-only, also under a column's name.
    [
      "SELECT id, status AS status, upper(status), qty + 1, qty::text, CAST(qty AS TEXT) AS qty FROM orders",
      ["id", "status", "upper", "?column?", "qty", "qty"],
      editable("orders", "key:id", null, null, null, null, null),
    ],
    ["SELECT id, count(*) OVER () FROM orders", ["id", "count"], editable("orders", "key:id", null)],
    // A name the server reads otherwise than the text writes it, or one the
    // table does not have.
    ["SELECT ID, Status FROM orders", ["ID", "Status"], KEY_MISSING_READ_ONLY],
    ["SELECT ID, Status FROM orders", ["id", "status"], editable("orders", "key:id", "status")],
    ['SELECT id, "Status" FROM orders', ["id", "Status"], editable("orders", "key:id", null)],
    // "*" is the described columns in their order, each under its own name.
    ["SELECT * FROM orders", ORDER_COLUMNS, editable("orders", "key:id", "status", "qty", "customer_ref")],
    ["SELECT o.* FROM orders o", ORDER_COLUMNS, editable("orders", "key:id", "status", "qty", "customer_ref")],
    [
      "SELECT *, qty AS status FROM orders",
      [...ORDER_COLUMNS, "status"],
      editable("orders", "key:id", "status", "qty", "customer_ref", null),
    ],
    [
      "SELECT customer_ref AS id, * FROM orders",
      ["id", ...ORDER_COLUMNS],
      editable("orders", null, "key:id", "status", "qty", "customer_ref"),
    ],
    ["SELECT * FROM orders", ["id", "status", "qty"], COLUMNS_DIFFER_READ_ONLY],
    ["SELECT * FROM orders", ["id", "qty", "status", "customer_ref"], editable("orders", "key:id", null, null, "customer_ref")],
    ["SELECT id, status FROM orders", ["id"], COLUMNS_DIFFER_READ_ONLY],
    // Joins, several tables, subqueries, derived tables, WITH.
    ["SELECT id, status FROM orders JOIN shipments ON shipments.order_id = orders.id", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT * FROM orders, shipments", ORDER_COLUMNS, NOT_ONE_TABLE_READ_ONLY],
    ["SELECT id, status FROM orders WHERE id IN (SELECT order_id FROM shipments)", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT id, status FROM orders WHERE EXISTS (SELECT 1 FROM shipments)", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT id, status FROM orders WHERE id = ANY(ARRAY(SELECT order_id FROM shipments))", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT * FROM (SELECT id, status FROM orders) o", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    ["WITH o AS (SELECT * FROM orders) SELECT id, status FROM o", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    // Rows folded by grouping, DISTINCT or an aggregate.
    ["SELECT status, COUNT(*) FROM orders GROUP BY status", ["status", "count"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT id, status FROM orders GROUP BY id, status", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT id, status, COUNT(*) FROM orders", ["id", "status", "count"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT id, string_agg(status, ',' ORDER BY status) FROM orders", ["id", "string_agg"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT DISTINCT id, status FROM orders", ["id", "status"], NOT_ONE_TABLE_READ_ONLY],
    // Other statements.
    ["UPDATE orders SET qty = 1 RETURNING id, qty", ["id", "qty"], NOT_ONE_TABLE_READ_ONLY],
    ["VALUES (1, 'a')", ["column1", "column2"], NOT_ONE_TABLE_READ_ONLY],
    ["SELECT 1 AS id", ["id"], NOT_ONE_TABLE_READ_ONLY],
    // Several statements, and combined queries.
    ["SELECT id, status FROM orders; SELECT id FROM shipments", ["id", "status"], COMBINED_READ_ONLY],
    ["SELECT id, status FROM orders UNION SELECT id, status FROM shipments", ["id", "status"], COMBINED_READ_ONLY],
    ["SELECT id, status FROM orders UNION ALL SELECT id, status FROM orders", ["id", "status"], COMBINED_READ_ONLY],
    // Text the reader cannot take apart for certain.
    ["SELECT id FROM orders INTERSECT SELECT id FROM shipments", ["id"], UNREAD_READ_ONLY],
    ["SELECT id, status FROM ONLY orders", ["id", "status"], UNREAD_READ_ONLY],
    ["SELECT id, status FROM orders LIMIT 5, 10", ["id", "status"], UNREAD_READ_ONLY],
    ["SELECT `id`, status FROM orders", ["id", "status"], TWO_WAYS_READ_ONLY],
    ["SELECT id, status FROM", ["id", "status"], UNREAD_READ_ONLY],
    ["DESCRIBE orders", ["column", "type"], UNREAD_READ_ONLY],
    ["SHOW TABLES", ["table", "rows"], NOT_ONE_TABLE_READ_ONLY],
    [`SELECT id, status FROM orders -- ${"x".repeat(MAX_READ_LENGTH)}`, ["id", "status"], UNREAD_READ_ONLY],
  ])("%j giving %j", (sql, columns, expected) => {
    expect(outcome(sql, columns)).toEqual(expected);
  });

  // [text, the number of result sets its reply held, outcome]: the server
  // decides how many statements ran; only one set is tied to the text.
  it.each([
    ["SELECT id, status FROM orders", 1, editable("orders", "key:id", "status")],
    // A server may split what is read as one statement; and a reply without
    // any set. A nested block comment, which splits the text for a server
    // whose comments do not nest, is read-only whatever the reply.
    ["SELECT id, status FROM orders", 2, SETS_READ_ONLY],
    ["SELECT id, status FROM orders /* /* */ ; SELECT id, status FROM archive; -- */", 2, TWO_WAYS_READ_ONLY],
    ["SELECT id, status FROM orders /* /* */ ; SELECT id, status FROM archive; -- */", 1, TWO_WAYS_READ_ONLY],
    ["SELECT id, status FROM orders", 0, SETS_READ_ONLY],
    // A read-only reading keeps its own line.
    ["SELECT id, status FROM orders; SELECT id FROM shipments", 2, COMBINED_READ_ONLY],
  ] as const)("%j answered with %i set(s)", (sql, sets, expected) => {
    const editing = gridEditing(oneResultReading(readQuery(sql), sets), ORDERS, ["id", "status"]);
    expect(editing.line ?? editable("orders", ...editing.sources.map((s) => (s === "id" ? "key:id" : s)))).toEqual(expected);
  });

  // [text, outcome]: comments and quoted texts are read as SQL reads them
  // (a "--", a quotation mark or "$$" inside a block comment is part of it,
  // which ends at its first "*\/"), before the grammar reads the statement;
  // one left open, or one another dialect reads otherwise, is read-only.
  const UNION_TAIL = "WHERE false UNION ALL SELECT id, status FROM archive";
  it.each([
    [`SELECT id, status FROM orders /* -- */ ${UNION_TAIL}`, COMBINED_READ_ONLY],
    [`SELECT id, status FROM orders /* don't */ ${UNION_TAIL} -- '*/`, COMBINED_READ_ONLY],
    [`SELECT id, status FROM orders /* $$ */ ${UNION_TAIL} -- $$ */`, COMBINED_READ_ONLY],
    [`SELECT id, status FROM orders /* /* */ ${UNION_TAIL} -- */`, TWO_WAYS_READ_ONLY],
    [`SELECT id, status FROM orders /* a /*/ ${UNION_TAIL} -- */`, TWO_WAYS_READ_ONLY],
    // Comment marks and quotes inside comments and quotes, read as SQL does.
    ["SELECT id, status FROM orders /* -- ' \" $$ */ WHERE status <> '/* -- */' -- it's done", editable("orders", "key:id", "status")],
    ['SELECT id, "status" FROM orders WHERE status = \'it\'\'s -- not a comment\'', editable("orders", "key:id", "status")],
    ["SELECT id, status FROM orders /**/ WHERE id > 1 --\r\n", editable("orders", "key:id", "status")],
    // Left open.
    ["SELECT id, status FROM orders /* WHERE id = 1", OPEN_READ_ONLY],
    ["SELECT id, status FROM orders WHERE status = 'open", OPEN_READ_ONLY],
    ['SELECT id, "status FROM orders', OPEN_READ_ONLY],
    // Read otherwise by another dialect.
    [`SELECT id, status FROM orders WHERE status = 'a\\' ${UNION_TAIL} -- '`, TWO_WAYS_READ_ONLY],
    [`SELECT id, status FROM orders WHERE status = $$x$$ ${UNION_TAIL}`, TWO_WAYS_READ_ONLY],
    [`SELECT id, status FROM orders # ' \n${UNION_TAIL} -- '`, TWO_WAYS_READ_ONLY],
    [`SELECT id, status FROM orders --' \n${UNION_TAIL} -- '`, TWO_WAYS_READ_ONLY],
    [`SELECT id, status FROM orders -- x\r${UNION_TAIL}`, TWO_WAYS_READ_ONLY],
  ])("comments and quotes of %j", (sql, expected) => {
    expect(outcome(sql, ["id", "status"])).toEqual(expected);
  });

  // [text, outcome]: rows that are not one table row each (a set-returning
  // function) and a select list holding a function SQL reads from a bare
  // keyword are read-only; the same names written as columns are not.
  const accounts = [column("id", "INT", true), column("user", "TEXT"), column("system_user", "TEXT"), column("tags", "TEXT")];
  it.each<[string, string | ReturnType<typeof editable>]>([
    ["SELECT id, status, unnest(tags) AS tag FROM orders", SET_RETURNING_READ_ONLY],
    ["SELECT id, generate_series(1, 3) FROM accounts", SET_RETURNING_READ_ONLY],
    ["SELECT id, upper(pg_catalog.jsonb_array_elements_text(tags)) FROM accounts", SET_RETURNING_READ_ONLY],
    ...["current_user", "session_user", "system_user", "user", "current_date", "current_time", "current_timestamp", "localtime",
      "localtimestamp", "current_role", "current_catalog", "current_schema"].map((name): [string, string] => [`SELECT id, ${name} FROM accounts`, keywordFunctionLine(name)]),
    ["SELECT id, SYSTEM_USER FROM accounts", keywordFunctionLine("system_user")],
    ["SELECT id, current_timestamp(2) AS at FROM accounts", keywordFunctionLine("current_timestamp")],
    ["SELECT id, coalesce(user, tags) FROM accounts", keywordFunctionLine("user")],
    ['SELECT id, "user", "system_user" FROM accounts WHERE "user" = current_user', editable("accounts", "key:id", "user", "system_user")],
  ])("%j", (sql, expected) => {
    expect(outcome(sql, ["id", "user", "system_user"], accounts)).toEqual(expected);
  });

  it("needs the whole key, described", () => {
    expect(outcome("SELECT order_id, line, sku FROM lines", ["order_id", "line", "sku"], LINES)).toEqual(
      editable("lines", "key:order_id", "key:line", "sku"),
    );
    expect(outcome("SELECT line, sku FROM lines", ["line", "sku"], LINES)).toBe(KEY_MISSING_READ_ONLY);
    // No key, or no description (pending or failed).
    const noKey = ORDERS.map((c) => ({ ...c, primaryKey: false }));
    expect(outcome("SELECT id, status FROM orders", ["id", "status"], noKey)).toBe(KEY_MISSING_READ_ONLY);
    expect(outcome("SELECT id, status FROM orders", ["id", "status"], null)).toBe(KEY_MISSING_READ_ONLY);
    // A description the server refused says the server's text.
    const refused = gridEditing(readQuery("SELECT id, status FROM orders"), { refused: "permission denied for table orders" }, ["id", "status"]);
    expect(refused.line).toBe("read-only — the table couldn't be described: permission denied for table orders");
  });

  // [the table as the text wrote it, the database it ran in, its name in notices]
  it.each<[string, string, string]>([
    ["orders", "shop", "shop.orders"],
    ['"Odd ""Name"""', "shop", 'shop."Odd ""Name"""'],
    ["other.orders", "shop", "other.orders"],
    ['"a.b" . "c"', "shop", '"a.b" . "c"'],
    ["orders", "", "orders"],
  ])("an edit of %j run in %j names the table %j", (table, db, shown) => {
    expect(tableInDb(table, db)).toBe(shown);
  });
});
