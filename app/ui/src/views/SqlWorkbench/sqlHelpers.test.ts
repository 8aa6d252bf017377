import { describe, expect, it } from "vitest";
import { menuPosition } from "./ContextMenu";
import { formatSql } from "./formatSql";
import {
  batchParams,
  createImportTableSql,
  existingColumnTypes,
  guessType,
  guessTypes,
  importBatches,
  importValue,
  insertBatchSql,
  parseCsv,
  parseFile,
  parseJsonRows,
  tableNameFor,
} from "./importData";
import {
  callSql,
  callText,
  changeColumn,
  createIndexSql,
  createTableSql,
  editTableSql,
  gannetDeploySql,
  gannetPreview,
  gannetSkeleton,
  newColumn,
  paramRows,
  sqlBodyForEdit,
  sqlProcedureSql,
  suggestedIndexName,
  utf8Base64,
} from "./schema";
import { pushHistory } from "../../shared/history";
import { readTreeWidth } from "./SqlWorkbench";
import { quoteIdent, readReply, type ResultSet } from "../../shared/sql";
import { parseReplyText } from "../../api/replyJson";
import { JsonNumber, JsonText, type Json } from "../../api";
import { cellEditRefusal } from "./cells";
import {
  activeAfterClose,
  convertEdit,
  deleteSql,
  historyLabel,
  insertSql,
  isNumberColumn,
  notABoolean,
  notANumber,
  notOneInsert,
  notOneRow,
  summaryText,
  toCsv,
  toJsonText,
  updateSql,
} from "./sql";

describe("reply reading and summaries", () => {
  it("fails only on ok false and treats missing data as no result set", () => {
    expect(readReply({ ok: false, error: "boom" })).toEqual({ ok: false, error: "boom" });
    expect(readReply({ ok: false })).toEqual({ ok: false, error: null });
    expect(readReply({ ok: true })).toEqual({ ok: true, sets: [] });
    expect(readReply({ data: [{ affected: 1 }] })).toEqual({ ok: true, sets: [{ affected: 1 }] });
  });

  it.each([
    [{ columns: ["a"], rows: [[1], [2]] }, "2 row(s)"],
    [{ columns: ["a"] }, "0 row(s)"],
    [{ affected: 1, last_insert_id: 7 }, "1 row(s) affected, last id 7"],
    [{ affected: 3 }, "3 row(s) affected"],
    [{ ddl: true }, "OK — schema changed"],
    [{ transaction: true }, "OK — transaction"],
    [{}, "OK"],
  ])("summary of %j is %s", (set, text) => {
    expect(summaryText(set)).toBe(text);
  });
});

describe("workbench layout", () => {
  it("keeps the active tab when closing tabs", () => {
    expect(activeAfterClose(2, 2, 2)).toBe(1);
    expect(activeAfterClose(2, 0, 2)).toBe(1);
    expect(activeAfterClose(0, 1, 2)).toBe(0);
  });

  it("reads the stored tree width and places menus inside the window", () => {
    expect(readTreeWidth(null)).toBe(260);
    expect(readTreeWidth("wide")).toBe(260);
    expect(readTreeWidth("300")).toBe(300);
    expect(menuPosition(1200, 700, 5, 1280, 800)).toEqual({ left: 1080, top: 640 });
    expect(menuPosition(10, 20, 5, 1280, 800)).toEqual({ left: 10, top: 20 });
  });
});

describe("history", () => {
  it("keeps a statement once, newest first, at most 50", () => {
    let h: string[] = [];
    for (let i = 0; i < 51; i++) h = pushHistory(h, `SELECT ${i}`);
    expect(h).toHaveLength(50);
    expect(h[0]).toBe("SELECT 50");
    expect(h).not.toContain("SELECT 0");
    h = pushHistory(h, "SELECT 10");
    expect(h[0]).toBe("SELECT 10");
    expect(h.filter((s) => s === "SELECT 10")).toHaveLength(1);
  });

  it("never stores a statement that sets a password or a secret", () => {
    for (const sql of [
      "CREATE USER ann PASSWORD 'x'",
      "alter user bob identified by 'pw'",
      "SET secret = 'k'",
    ]) {
      expect(pushHistory(["SELECT 1"], sql)).toEqual(["SELECT 1"]);
    }
    expect(pushHistory([], "SELECT password_hash FROM users")).toEqual(["SELECT password_hash FROM users"]);
  });

  it("labels an entry on one line, cut at 90 characters", () => {
    expect(historyLabel("SELECT 1\nFROM t\r\nWHERE x")).toBe("SELECT 1 FROM t WHERE x");
    expect(historyLabel("x".repeat(100))).toHaveLength(90);
  });
});

describe("grid values and statements", () => {
  // One table for every conversion of a typed or imported text: a cell edit
  // and an added row (convertEdit) and an import (importValue and its batch)
  // read each text alike; a refusal names the column (and, in an import, the
  // row) and nothing is converted.
  const refused = (error: string) => ({ error });
  it.each<[string, string, Json | { error: string }]>([
    ["42", "INT", 42],
    ["-9007199254740991", "INT", -9007199254740991],
    ["9007199254740993", "INT", "9007199254740993"],
    ["12abc", "INT", refused(notANumber("12abc"))],
    ["1.5", "INT", refused(notANumber("1.5"))],
    ["1.5", "DOUBLE", 1.5],
    ["NaN", "DOUBLE", refused(notANumber("NaN"))],
    ["2e3", "DECIMAL", 2000],
    ["6.5", "DECIMAL", 6.5],
    [" 0.1 ", "decimal", 0.1],
    ["1.50", "NUMERIC", 1.5],
    ["123456789012345678901", "DECIMAL", "123456789012345678901"],
    // Texts a double would round travel as their own decimal text.
    ["12345678901234567.89", "DECIMAL", "12345678901234567.89"],
    ["0.30000000000000001", "NUMERIC", "0.30000000000000001"],
    [" -0.30000000000000001 ", "DECIMAL", "-0.30000000000000001"],
    ["1e400", "DECIMAL", "1e400"],
    ["1e-400", "DECIMAL", "1e-400"],
    ["0e999999999", "DECIMAL", 0],
    ["12.3.4", "DECIMAL", refused(notANumber("12.3.4"))],
    ["true", "BOOL", true],
    ["1", "BOOL", true],
    [" T ", "bool", true],
    ["YES", "BOOL", true],
    ["TRUE ", "BOOL", true],
    ["false", "BOOL", false],
    ["0", "BOOL", false],
    ["f", "BOOL", false],
    ["No", "BOOL", false],
    ["ture", "BOOL", refused(notABoolean("ture"))],
    ["y", "BOOL", refused(notABoolean("y"))],
    ["2", "BOOL", refused(notABoolean("2"))],
    ["12abc", "TEXT", "12abc"],
    [" as typed ", "TIMESTAMP", " as typed "],
    // Type names as a server's DESCRIBE may give them.
    ["0012", "TEXT", "0012"],
    ["true", "text", "true"],
    ["007", "VARCHAR(10)", "007"],
    ["0012", "INT", 12],
    ["12", "BIGINT", 12],
    ["-3", "integer", -3],
    ["7", "INT UNSIGNED", 7],
    ["1.5", "SMALLINT", refused(notANumber("1.5"))],
    ["1.5", "DOUBLE PRECISION", 1.5],
    ["2.5", "float", 2.5],
    ["1.25", "DECIMAL(10,2)", 1.25],
    ["0.30000000000000001", "NUMERIC(20, 17)", "0.30000000000000001"],
    ["yes", "BOOLEAN", true],
    ["nope", "boolean", refused(notABoolean("nope"))],
  ])("converts %j for a %s column to %j", (text, type, expected) => {
    const importRow = batchParams([[text]], 7, [type], ["col a"]);
    if (expected !== null && typeof expected === "object" && "error" in expected) {
      expect(convertEdit(text, type, "col a")).toEqual({ ok: false, error: `Column "col a": ${expected.error}` });
      expect(importValue(text, type)).toEqual({ ok: false, error: expected.error });
      expect(importRow).toEqual({ error: `Row 7: Column "col a": ${expected.error}` });
    } else {
      expect(convertEdit(text, type, "col a")).toEqual({ ok: true, value: expected });
      expect(importValue(text, type)).toEqual({ ok: true, value: expected });
      expect(importRow).toEqual({ params: [expected] });
    }
  });

  // [type, what an import makes of an empty text]: an emptied cell is null
  // whatever the type, but a file's empty text is kept for a text column and
  // refused for any other; only a missing value is null.
  it.each<[string, Json | { error: string }]>([
    ["TEXT", ""],
    ["VARCHAR(20)", ""],
    ["TIMESTAMP", ""],
    ["INT", refused(notANumber(""))],
    ["DOUBLE", refused(notANumber(""))],
    ["DECIMAL", refused(notANumber(""))],
    ["BOOL", refused(notABoolean(""))],
  ])("an empty text for a %s column: an edit sends null, an import %j", (type, imported) => {
    expect(convertEdit("", type, "a")).toEqual({ ok: true, value: null });
    expect(importValue(null, type)).toEqual({ ok: true, value: null });
    const row = batchParams([[null, ""]], 3, ["TEXT", type], ["note", "x"]);
    if (imported !== null && typeof imported === "object" && "error" in imported) {
      expect(row).toEqual({ error: `Row 3: Column "x": ${imported.error}` });
    } else {
      expect(row).toEqual({ params: [null, imported] });
    }
  });

  it("an import converts every value before anything is sent", () => {
    const rows = Array.from({ length: 450 }, (_, i) => [String(i), i === 430 ? "maybe" : "yes"]);
    expect(importBatches({ columns: ["id", "ok"], rows }, ["INT", "BOOL"])).toEqual({
      error: `Row 431: Column "ok": ${notABoolean("maybe")}`,
    });
    rows[430][1] = "no";
    const prepared = importBatches({ columns: ["id", "ok"], rows }, ["INT", "BOOL"]);
    expect("batches" in prepared && prepared.batches.map((b) => [b.rows, b.params.length, b.params[1], b.params.at(-1)])).toEqual([
      [200, 400, true, true],
      [200, 400, true, true],
      [50, 100, true, true],
    ]);
  });

  it("quotes listed names in the statements of the grids", () => {
    expect(quoteIdent('we"ird')).toBe('"we""ird"');
    expect(updateSql("t", "name", ["a", "b"])).toBe('UPDATE "t" SET "name" = ? WHERE "a" = ? AND "b" = ?');
    expect(updateSql("users", "x; DROP TABLE y", ["id"], false)).toBe('UPDATE users SET "x; DROP TABLE y" = ? WHERE "id" = ?');
    expect(deleteSql('t"; --', ["id"])).toBe('DELETE FROM "t""; --" WHERE "id" = ?');
    expect(insertSql("t", ["a", "b"])).toBe('INSERT INTO "t" ("a", "b") VALUES (?, ?)');
  });

  // [the reply to a one-row UPDATE, what the user is told (null: success)]
  it.each<[unknown, string | null]>([
    [{ ok: true, data: [{ affected: 1 }] }, null],
    [{ ok: true, data: [{ affected: 0 }] }, "Update of halden.customers failed: no row matched (it may have changed meanwhile)"],
    [{ ok: true, data: [{ affected: 2 }] }, "Update of halden.customers changed 2 rows, not one: the rows are read again"],
    [{ ok: true, data: [{ affected: 1 }, { affected: 1 }] }, "Update of halden.customers: the server did not say that it changed one row: the rows are read again"],
    [{ ok: true, data: [{}] }, "Update of halden.customers: the server did not say that it changed one row: the rows are read again"],
    [{ ok: true, data: [] }, "Update of halden.customers: the server did not say that it changed one row: the rows are read again"],
    [{ ok: false, error: "no such table" }, "Update of halden.customers failed: no such table"],
    [{ ok: false }, "Update of halden.customers failed"],
  ])("a one-row change answered %j", (reply, told) => {
    expect(notOneRow(readReply(reply), "Update of halden.customers")).toBe(told);
  });

  // [the reply to the browse tab's insert of one row, what the user is told
  // (null: success)]
  it.each<[unknown, string | null]>([
    [{ ok: true, data: [{ affected: 1, last_insert_id: 7 }] }, null],
    [{ ok: true, data: [{ affected: 0 }] }, "Insert into halden.customers added 0 rows, not one: the rows are read again"],
    [{ ok: true, data: [{ affected: 2 }] }, "Insert into halden.customers added 2 rows, not one: the rows are read again"],
    [{ ok: true, data: [{}] }, "Insert into halden.customers: the server did not say that it added one row: the rows are read again"],
    [{ ok: true, data: [{ affected: 1 }, { affected: 1 }] }, "Insert into halden.customers: the server did not say that it added one row: the rows are read again"],
    [{ ok: false, error: "duplicate key" }, "Insert into halden.customers failed: duplicate key"],
  ])("a one-row insert answered %j", (reply, told) => {
    expect(notOneInsert(readReply(reply), "Insert into halden.customers")).toBe(told);
  });

  it("exports JSON cells as the server wrote them, long integers as numbers and strings of digits as strings", () => {
    const doc = new JsonText('{"n":12345678901234567890,"s":"x"}');
    const order = new JsonText('{"b":"x","10":2,"2":3}');
    const rows: Json[][] = [[new JsonNumber("12345678901234567890"), "12345678901234567890", doc, 5, order]];
    const columns = ["id", "code", "doc", "n", "o"];
    expect(toCsv(columns, rows)).toBe(
      'id,code,doc,n,o\n12345678901234567890,12345678901234567890,"{""n"":12345678901234567890,""s"":""x""}",5,"{""b"":""x"",""10"":2,""2"":3}"',
    );
    expect(toJsonText(columns, rows)).toBe(
      '[\n  {\n    "id": 12345678901234567890,\n    "code": "12345678901234567890",\n    "doc": {\n      "n": 12345678901234567890,\n      "s": "x"\n    },\n    "n": 5,\n    "o": {\n      "b": "x",\n      "10": 2,\n      "2": 3\n    }\n  }\n]',
    );
  });

  // [the column's type, a cell as the server wrote it, the cell exported]:
  // a number the server sent is a number, whatever the column's type; a
  // string stays a string, in an integer column too.
  it.each([
    ["DECIMAL(20,0)", "12345678901234567890", "12345678901234567890"],
    ["JSON", "12345678901234567890", "12345678901234567890"],
    ["JSON", "-9007199254740993", "-9007199254740993"],
    [undefined, "123456789012345678901234567890", "123456789012345678901234567890"],
    ["INT", "5", "5"],
    ["INT", '"42"', '"42"'],
    ["BIGINT", '"-12345678901234567890"', '"-12345678901234567890"'],
    ["JSON", '"12345678901234567890"', '"12345678901234567890"'],
    ["TEXT", '"12345678901234567890"', '"12345678901234567890"'],
  ])("a %s cell the server wrote as %s exports as %s", (_type, cell, exported) => {
    const reply = parseReplyText(`{"ok":true,"data":[{"columns":["v"],"rows":[[${cell}]]}]}`, "text") as { data: ResultSet[] };
    expect(toJsonText(["v"], reply.data[0].rows!)).toBe(`[\n  {\n    "v": ${exported}\n  }\n]`);
  });

  it("shows and exports numbers kept with their texts as those texts", () => {
    const k = new JsonNumber("12345678901234567.89");
    const rows: Json[][] = [[k, "a"], ["9007199254740993", { n: new JsonNumber("0.30000000000000001") }]];
    expect(toCsv(["k", "note"], rows)).toBe('k,note\n12345678901234567.89,a\n9007199254740993,"{""n"":0.30000000000000001}"');
    expect(toJsonText(["k"], [[k]])).toBe('[\n  {\n    "k": 12345678901234567.89\n  }\n]');
    expect(isNumberColumn(undefined, [null, k])).toBe(true);
  });

  it.each([
    ["12 Main St\nSpringfeld", null],
    ["tab\there, trailing blanks  ", null],
    ["a\r\nb", "read-only — the text holds a carriage return, which the cell editor would change"],
  ])("a cell holding %j is edited in place unless the editor would change it", (text, refusal) => {
    expect(cellEditRefusal(text)).toBe(refusal);
  });

  it("right-aligns number columns by type or by the first value", () => {
    expect(isNumberColumn("bigint", [])).toBe(true);
    expect(isNumberColumn("TEXT", [1])).toBe(false);
    expect(isNumberColumn(undefined, [null, "-12.5"])).toBe(true);
    expect(isNumberColumn(undefined, ["12a"])).toBe(false);
  });

  it("exports CSV with quoting of quotes, commas and line breaks of both kinds", () => {
    expect(toCsv(["id", "note"], [[1, 'a, "b"'], [2, "x\ry"], [3, null], [12345, { k: 1 }]])).toBe(
      'id,note\n1,"a, ""b"""\n2,"x\ry"\n3,\n12345,"{""k"":1}"',
    );
    const back = parseCsv(toCsv(["id", "note"], [[1, "line\rbreak"]]));
    expect(back.rows).toEqual([["1", "line\rbreak"]]);
  });

  it("exports JSON objects in column order", () => {
    expect(toJsonText(["b", "1"], [[true, { x: [1] }]])).toBe(
      '[\n  {\n    "b": true,\n    "1": {\n      "x": [\n        1\n      ]\n    }\n  }\n]',
    );
    expect(toJsonText(["a"], [])).toBe("[]");
  });
});

describe("formatSql", () => {
  it("lays out clauses and subqueries", () => {
    expect(formatSql("select a, b from t where x in (select y from u)")).toBe(
      "select a,\nb\nfrom t\nwhere x in (\n  select y\n  from u\n)",
    );
    expect(formatSql("SELECT count(*) FROM t LEFT JOIN u ON t.a = u.b GROUP BY t.a ORDER BY 1")).toBe(
      "SELECT count(*)\nFROM t\nLEFT JOIN u ON t.a = u.b\nGROUP BY t.a\nORDER BY 1",
    );
    expect(formatSql("   ")).toBe("");
  });

  it("never changes a string literal or a quoted name", () => {
    expect(formatSql("select 'it''s  here', \"my  col\" from t")).toBe("select 'it''s  here',\n\"my  col\"\nfrom t");
    expect(formatSql("select 'a\\'b'")).toBe("select 'a\\'b'");
  });
});

describe("table editors", () => {
  it("moves the primary key and drops auto increment with it", () => {
    let rows = [{ ...newColumn(), name: "id", primaryKey: true, autoInc: true }, newColumn()];
    rows = changeColumn(rows, 1, { primaryKey: true });
    expect(rows[0]).toMatchObject({ primaryKey: false, autoInc: false });
    expect(rows[1].primaryKey).toBe(true);
    rows = changeColumn(rows, 1, { autoInc: true });
    rows = changeColumn(rows, 1, { type: "TEXT" });
    expect(rows[1].autoInc).toBe(false);
  });

  it("builds CREATE TABLE line by line", () => {
    expect(
      createTableSql(" t ", [
        { ...newColumn(), name: "id", primaryKey: true, autoInc: true, notNull: true, unique: true },
        { ...newColumn(), name: "name", type: "TEXT", notNull: true, def: " 'x' " },
        newColumn(),
      ]),
    ).toBe("CREATE TABLE t (\n  id INT PRIMARY KEY AUTO_INCREMENT,\n  name TEXT NOT NULL DEFAULT 'x'\n);");
    expect(createTableSql("", [{ ...newColumn(), name: "a" }])).toBeNull();
    expect(createTableSql("t", [newColumn()])).toBeNull();
  });

  it("alters in the order rename, drop, add", () => {
    const stmts = editTableSql(
      "t",
      [
        { orig: "a", name: "b", type: "INT", primaryKey: false, drop: false },
        { orig: "c", name: "c", type: "INT", primaryKey: false, drop: true },
        { orig: "e", name: " e ", type: "INT", primaryKey: false, drop: false },
      ],
      [{ name: "d", type: "INT", notNull: true, def: "" }, { name: " ", type: "INT", notNull: false, def: "" }],
    );
    expect(stmts).toEqual([
      'ALTER TABLE "t" RENAME COLUMN "a" TO b;',
      'ALTER TABLE "t" DROP COLUMN "c";',
      'ALTER TABLE "t" ADD COLUMN d INT NOT NULL;',
    ]);
  });

  it("names and builds an index", () => {
    expect(suggestedIndexName("t", ["b", "a"])).toBe("idx_t_b_a");
    expect(createIndexSql("t", "idx_t_b_a", false, ["b", "a"], false)).toBe('CREATE INDEX "idx_t_b_a" ON "t" ("b", "a");');
    expect(createIndexSql("t", "my_idx", true, ["b"], true)).toBe('CREATE UNIQUE INDEX my_idx ON "t" ("b");');
    expect(createIndexSql("t", " ", true, ["b"], true)).toBeNull();
    expect(createIndexSql("t", "x", true, [], true)).toBeNull();
  });
});

describe("procedures", () => {
  it("builds CALL texts", () => {
    expect(callSql("p", "a INT, b TEXT")).toBe('CALL "p"(?, ?);');
    expect(callText("p", " a INT, , b TEXT ")).toBe('CALL "p"(?, ?); -- a INT, b TEXT');
    expect(callText("p", "")).toBe('CALL "p"();');
  });

  it("keeps the Gannet skeleton and statements exact", () => {
    const rows = [
      { name: "from_id", type: "INT" },
      { name: " ", type: "TEXT" },
      { name: "amount", type: "DOUBLE" },
    ];
    expect(gannetPreview("transfer", rows, false)).toBe(
      "CREATE PROCEDURE transfer(from_id INT, amount DOUBLE) LANGUAGE GANNET AS '…'",
    );
    expect(gannetPreview(" ", rows, false)).toBe("-- name the procedure to see the CREATE");
    expect(gannetSkeleton(rows)).toBe(
      'def run(db, from_id, amount)\n    # db.query(sql, [params]) -> list of rows (dicts)\n    # db.execute(sql, [params]) -> affected row count\n    return {"ok": true}\nend\n',
    );
    expect(gannetDeploySql("transfer", rows, "QUJD", "é", false)).toBe(
      "CREATE PROCEDURE transfer(from_id INT, amount DOUBLE) LANGUAGE GANNET AS 'QUJD' SOURCE 'w6k='",
    );
    expect(gannetDeploySql("transfer", [], "QUJD", "x", true)).toBe(
      "CREATE OR ALTER PROCEDURE \"transfer\"() LANGUAGE GANNET AS 'QUJD' SOURCE 'eA=='",
    );
    expect(utf8Base64("")).toBe("");
  });

  it("reads parameter rows and an SQL body for editing", () => {
    const rows = paramRows("a INT, b text, c");
    expect(rows).toEqual([
      { name: "a", type: "INT" },
      { name: "b", type: "TEXT" },
      { name: "c", type: "INT" },
    ]);
    expect(sqlBodyForEdit("SELECT $1, $2, $9", rows)).toBe("SELECT a,\nb,\n$9");
    expect(sqlProcedureSql("bump", rows.slice(0, 1), "  UPDATE t SET x = a;\n", false)).toBe(
      "CREATE PROCEDURE bump(a INT) AS\nBEGIN\nUPDATE t SET x = a;\nEND",
    );
    expect(sqlProcedureSql("", rows, "x", false)).toBeNull();
  });
});

describe("import", () => {
  it("reads CSV headers, quotes and line endings", () => {
    expect(parseCsv("id,,name\n1,,x\n")).toEqual({ columns: ["id", "col2", "name"], rows: [["1", null, "x"]] });
    // A quoted empty field is an empty text; an empty one, or one missing, null.
    expect(parseCsv('a,"",c\n"",,\n""\n')).toEqual({ columns: ["a", "col2", "c"], rows: [["", null, null], ["", null, null]] });
    expect(parseCsv('a,b\r\n"x, ""y""",2\r\n\r\n')).toEqual({ columns: ["a", "b"], rows: [['x, "y"', "2"]] });
    expect(parseCsv("a,b\n1,2\n")).toEqual(parseCsv("a,b\r\n1,2\r\n"));
    expect(parseCsv(" a ,b\n1,2,3\n4\n")).toEqual({ columns: ["a", "b"], rows: [["1", "2"], ["4", null]] });
    expect(parseCsv("")).toEqual({ columns: [], rows: [] });
  });

  it("reads JSON arrays of objects", () => {
    expect(parseJsonRows('[{"a": 1, "b": {"x": true}}, {"c": null, "a": 1.5, "b": "s"}]')).toEqual({
      columns: ["a", "b", "c"],
      rows: [
        ["1", '{"x":true}', null],
        ["1.5", "s", null],
      ],
    });
    // Empty texts stay texts; numbers keep the file's text where a
    // JavaScript number would change it.
    expect(
      parseJsonRows(
        '[{"name": "", "p": 0.30000000000000001, "q": 12345678901234567.89, "i": 12345678901234567890, "n": {"x": 1.50}, "f": 1.5, "b": false}]',
      ),
    ).toEqual({
      columns: ["name", "p", "q", "i", "n", "f", "b"],
      rows: [["", "0.30000000000000001", "12345678901234567.89", "12345678901234567890", '{"x":1.50}', "1.5", "false"]],
    });
    expect(() => parseJsonRows('{"a": 1}')).toThrow("JSON import expects an array of objects");
    expect(() => parseJsonRows("[1]")).toThrow("every array element must be a JSON object");
    expect(() => parseFile("x.csv", "\n\n")).toThrow("no columns detected");
  });

  it.each([
    [["1", "2", "3.5"], "DOUBLE"],
    [["true", "FALSE"], "BOOL"],
    [["1", "0", null], "INT"],
    [[null, null], "TEXT"],
    [["-.5", "x"], "TEXT"],
  ])("guesses %j as %s", (values, type) => {
    expect(guessType(values)).toBe(type);
  });

  it("converts into an existing table by the table's own column types, refusing a column it lacks", () => {
    const people = [
      { name: "id", type: "INT", primaryKey: true, nullable: false },
      { name: "zip", type: "TEXT", primaryKey: false, nullable: true },
      { name: "note", type: "TEXT", primaryKey: false, nullable: true },
      { name: "price", type: "DECIMAL", primaryKey: false, nullable: true },
    ];
    const csv = parseCsv("id,zip,note,price\n1,0012,true,0.30000000000000001\n2,90210,no,12345678901234567.89\n");
    // The guessed types would turn the zip into a number and the note into a boolean.
    expect(guessTypes(csv)).toEqual(["INT", "INT", "TEXT", "DOUBLE"]);
    const existing = existingColumnTypes("people", csv.columns, people);
    expect(existing).toEqual({ types: ["INT", "TEXT", "TEXT", "DECIMAL"] });
    expect("types" in existing && importBatches(csv, existing.types)).toEqual({
      batches: [{ rows: 2, params: [1, "0012", "true", "0.30000000000000001", 2, "90210", "no", "12345678901234567.89"] }],
    });
    expect(existingColumnTypes("people", ["id", "Zip", "email"], people)).toEqual({
      error: 'The table "people" has no columns "Zip", "email"',
    });
    expect(existingColumnTypes("people", ["id", "email"], people)).toEqual({ error: 'The table "people" has no column "email"' });
  });

  it("suggests a table name from the file name", () => {
    expect(tableNameFor("sales-2024.data.csv")).toBe("sales_2024_data");
  });

  it("quotes the file's column names and sends values as parameters", () => {
    const cols = ['id', 'x") ; DROP TABLE t; --'];
    expect(createImportTableSql("t", cols, ["INT", "TEXT"])).toBe('CREATE TABLE t ("id" INT, "x"") ; DROP TABLE t; --" TEXT)');
    expect(insertBatchSql('"t"', cols, 2)).toBe('INSERT INTO "t" ("id", "x"") ; DROP TABLE t; --") VALUES (?, ?), (?, ?)');
    expect(batchParams([["1", "a"], ["99999999999999999999", null]], 1, ["INT", "TEXT"], cols)).toEqual({
      params: [1, "a", "99999999999999999999", null],
    });
    expect(batchParams([["1", "a"], ["x1", "b"]], 201, ["INT", "TEXT"], cols)).toEqual({ error: 'Row 202: Column "id": not a number: "x1"' });
  });
});
