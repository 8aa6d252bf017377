// The SQL views end to end: Chromium against the test host, connected to the
// scripted fake remote server, whose request log shows every statement and
// parameter list the views send.

import { chmodSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describe as describeReply, findFakeServer, integer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture, type Rule } from "./fakeServer";
import { findTestHost, screenshot, type Host } from "./harness";
import { DesignerPage } from "./pages/DesignerPage";
import { LayoutPage } from "./pages/LayoutPage";
import { ImportDialog, IndexesDialog, ProcedureDialog, SqlDialog, TableDialog } from "./pages/SqlDialogs";
import { SqlPage } from "./pages/SqlPage";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e sql: ${missing}; skipped`);

const range = (n: number, from = 0) => Array.from({ length: n }, (_, i) => i + from);
const tuples = (n: number, cols: number) => Array(n).fill(`(${Array(cols).fill("?").join(", ")})`).join(", ");

const FAIL_INSERT = `INSERT INTO failing ("id", "name") VALUES ${tuples(200, 2)}`;
const NAMED_INSERT = `INSERT INTO named ("id", "name") VALUES ${tuples(200, 2)}`;
const CUT_INSERT = `INSERT INTO cut ("id", "name") VALUES ${tuples(200, 2)}`;

const RULES: Rule[] = [
  sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["customers", 1], ["big", 450], ["users", 5], ["orders", 3]]))),
  sqlRule(
    "SHOW PROCEDURES",
    ok(
      rows(
        ["procedure", "params", "definition", "language"],
        [
          ["top_customers", "a INT, b TEXT", "select * from customers where id > $1 and name = $2", "sql"],
          ["score", "id INT, weight DOUBLE", "def run(db, id, weight)\n    return {\"ok\": true}\nend\n", "gannet"],
          ["opaque", "", "<gannet bytecode 12 bytes>", "gannet"],
        ],
      ),
    ),
  ),
  sqlRule('DESCRIBE "customers"', describeReply([["id", "INT", true, false], ["name", "TEXT", false, true], ["city", "TEXT", false, false]])),
  sqlRule('DESCRIBE "big"', describeReply([["id", "INT", true, false], ["v", "TEXT", false, true]])),
  sqlRule('DESCRIBE "orders"', describeReply([["id", "INT", true, false], ["customer_id", "INT", false, false], ["total", "DECIMAL", false, true]])),
  sqlRule("DESCRIBE users", describeReply([["id", "INT", true, false], ["name", "TEXT", false, true], ["age", "INT", false, true]])),
  sqlRule('SHOW INDEXES FROM "customers"', ok(rows(["index", "columns"], [["idx_customers_city", "city"]]))),
  sqlRule("SELECT 1; SELECT 2; SELECT 3", ok(rows(["n"], [[1]], ["INT"]), { affected: 1, last_insert_id: 7 }, { ddl: true })),
  sqlRule("BROKEN", { ok: false, error: 'syntax error at or near "BROKEN"\nline 1' }),
  sqlRule("NOTICE ME", ok({ notices: ["first notice", "second notice"], transaction: true })),
  sqlRule("SELECT * FROM t250", ok(rows(["n", "label"], range(250).map((i) => [i, `r${i}`]), ["INT", "TEXT"]))),
  sqlRule("SELECT id, name, age FROM users WHERE id > 3", ok(rows(["id", "name", "age"], [[4, "Ann", 30], [5, "Bob", 41]], ["INT", "TEXT", "INT"]))),
  sqlRule("SELECT name FROM users", ok(rows(["name"], [["Ann"]]))),
  sqlRule(
    "SELECT id, name FROM users WHERE id > 9007199254740991",
    ok(rows(["id", "name"], [[integer("9007199254740993"), "Huge"], [integer("-9007199254740993"), "Low"]], ["INT", "TEXT"])),
  ),
  sqlRule('UPDATE users SET "name" = ? WHERE "id" = ?', ok({ affected: 1 }), { params: ["Zed", 4] }),
  sqlRule('UPDATE users SET "name" = ? WHERE "id" = ?', ok({ affected: 0 }), { params: ["Gone", 5] }),
  sqlRule('SELECT COUNT(*) AS n FROM "big"', ok(rows(["n"], [[450]]))),
  sqlRule('SELECT * FROM "big" LIMIT 200 OFFSET 0', ok(rows(["id", "v"], range(200).map((i) => [i, `v${i}`])))),
  sqlRule('SELECT * FROM "big" LIMIT 200 OFFSET 200', ok(rows(["id", "v"], range(200, 200).map((i) => [i, `v${i}`])))),
  sqlRule('SELECT * FROM "big" LIMIT 200 OFFSET 400', ok(rows(["id", "v"], range(50, 400).map((i) => [i, `v${i}`])))),
  sqlRule('SELECT COUNT(*) AS n FROM "customers"', ok(rows(["n"], [[1]]))),
  sqlRule('SELECT * FROM "customers" LIMIT 200 OFFSET 0', ok(rows(["id", "name", "city"], [[1, "Ada", null]]))),
  { match: { cmd: "sql", sql: FAIL_INSERT }, times: 1, reply: ok({ affected: 200 }) },
  sqlRule(FAIL_INSERT, { ok: false, error: "duplicate key value" }),
  { match: { cmd: "sql", sql: NAMED_INSERT }, times: 1, reply: ok({ affected: 200 }) },
  sqlRule(NAMED_INSERT, { ok: false, error: "row 7: duplicate key value" }),
  // The second batch's reply never comes: the connection closes instead.
  { match: { cmd: "sql", sql: CUT_INSERT }, times: 1, reply: ok({ affected: 200 }) },
  { match: { cmd: "sql", sql: CUT_INSERT }, close: "before" },
  sqlRule('CREATE TABLE "dup" (\n  id INT PRIMARY KEY AUTO_INCREMENT\n);', { ok: false, error: "table exists" }),
  { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
];

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    { match: { cmd: "create_database" }, reply: { ok: true, data: "database created" } },
    ...RULES,
  ],
  default: { ok: false, error: "unknown command" },
};

describe.skipIf(missing !== null)("SQL views against the fake remote server", () => {
  let host: Host;
  let fake: FakeServer;
  let page: Page;
  let files: string;
  let fixture: RemoteFixture;
  const sql = () => new SqlPage(page);
  const layout = () => new LayoutPage(page);
  const sent = () => fake.sqlSince().map((r) => r.sql);
  // The page reads the catalogue on its own after what a test does (a run's
  // rows describe their table once shown, a change reloads the tree), and
  // such a read may reach the server after a later mark: a check of what an
  // action sent counts the statements it sends.
  const sentOf = (prefix: string) => fake.sqlSince().filter((r) => r.sql.startsWith(prefix));

  /** A screenshot in each theme. */
  async function shots(name: string) {
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await screenshot(page, `sql-${name}-${theme}`);
    }
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", localStorage.getItem("halden-theme") ?? "dark"));
  }

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-sql-files-");
    ({ fake, host, page, files } = fixture);
    await sql().connectRemote(host.url, fake.port);
  });

  afterAll(() => fixture?.stop());

  it("runs the whole text once and shows every result set", async () => {
    await sql().dbRow("halden").waitFor();
    fake.mark();
    await sql().setSql("SELECT 1; SELECT 2; SELECT 3");
    await sql().run();
    await sql().waitResultSets(3);
    expect(await sql().resultSets().allTextContents()).toEqual(["#1", "#2", "#3"]);
    await sql().waitSummary("OK — schema changed");
    expect(fake.sqlSince()).toEqual([{ engine: "sql", cmd: "sql", sql: "SELECT 1; SELECT 2; SELECT 3", db: "halden" }]);
    await sql().chooseResultSet("#2");
    await sql().waitSummary("1 row(s) affected, last id 7");
    await sql().chooseResultSet("#1");
    await sql().waitRows(".sql-grid", 1);
    expect(await sql().elapsed().textContent()).toMatch(/^\d+\.\d ms$/);
    await shots("workbench");
  });

  it("shows a failed reply in the pane, notices, and keeps the history without secrets", async () => {
    await sql().setSql("BROKEN");
    await sql().run();
    await sql().waitError('syntax error at or near "BROKEN"\nline 1');
    await shots("error");
    await sql().setSql("NOTICE ME");
    await sql().run();
    await sql().waitNotices(2);
    await sql().waitSummary("OK — transaction");
    await sql().setSql("ALTER USER ann PASSWORD 'hunter2'");
    await sql().run();
    await sql().waitSummary("1 row(s) affected");
    const options = await sql().historyOptions();
    expect(options).toEqual(["History (2)", "NOTICE ME", "SELECT 1; SELECT 2; SELECT 3"]);
    expect(await sql().storedHistory()).toBe('["NOTICE ME","SELECT 1; SELECT 2; SELECT 3"]');
    await sql().history().selectOption({ label: "SELECT 1; SELECT 2; SELECT 3" });
    await sql().editorWith("SELECT 1; SELECT 2; SELECT 3").waitFor();
  });

  it("runs once per F5: the shell's event, or the editor's own key where there is no shell", async () => {
    await sql().setSql("SELECT name FROM users");
    fake.mark();
    await sql().emitRunShortcut();
    await sql().waitSummaryLine("1 row(s)");
    await sql().waitReadOnlyLine("read-only — the primary key isn't in the result; add it to edit inline");
    expect(sent()).toEqual(["SELECT name FROM users", "DESCRIBE users"]);
    // Each key runs once the run before it has answered, and F5 does not
    // reload the page.
    const ran = (n: number) => expect.poll(() => sent().filter((s) => s === "SELECT name FROM users").length).toBe(n);
    const answered = () => page.getByRole("button", { name: "Run (F5)" }).and(page.locator(":enabled")).waitFor();
    fake.mark();
    await sql().pressInEditor("F5");
    await ran(1);
    await answered();
    await sql().pressInEditor("Control+Enter");
    await ran(2);
    await answered();
    expect(await sql().tabCount()).toBe(1);
  });

  it("edits a cell with a parameterised UPDATE, refusing non-numbers and a change of no row", async () => {
    await sql().setSql("SELECT id, name, age FROM users WHERE id > 3");
    await sql().run();
    await sql().waitRows(".sql-grid", 2);
    await sql().keyHeading().waitFor();
    expect(await sql().readOnlyLines().count()).toBe(0);
    fake.mark();
    await sql().editCell(".sql-grid", 0, 1, "Zed");
    await sql().waitCell(".sql-grid", 1, 2, "Zed");
    expect(fake.sqlSince()).toEqual([
      { engine: "sql", cmd: "sql", sql: 'UPDATE users SET "name" = ? WHERE "id" = ?', params: ["Zed", 4], db: "halden" },
    ]);
    fake.mark();
    await sql().editCell(".sql-grid", 1, 1, "Gone");
    await layout().toast("Update of halden.users failed: no row matched").waitFor();
    await sql().waitCell(".sql-grid", 2, 2, "Bob");
    await sql().editCell(".sql-grid", 0, 2, "abc");
    await layout().toast('not a number: "abc"').waitFor();
    await sql().editCell(".sql-grid", 0, 2, "9007199254740993");
    await sql().waitCell(".sql-grid", 1, 3, "9007199254740993");
    await sql().editCell(".sql-grid", 0, 2, "9007199254740993");
    const updates = fake.sqlSince().filter((r) => r.sql.startsWith("UPDATE"));
    expect(updates.map((r) => r.params)).toEqual([["Gone", 5], ["9007199254740993", 4]]);
    // The key column is not editable.
    expect(await sql().cell(".sql-grid", 1, 1).getAttribute("title")).toBeNull();
    await shots("result-grid");

    // A key past ±(2^53−1) is shown and sent back as its exact digits.
    await sql().setSql("SELECT id, name FROM users WHERE id > 9007199254740991");
    await sql().run();
    await sql().waitCell(".sql-grid", 1, 1, "9007199254740993");
    await sql().waitCell(".sql-grid", 2, 1, "-9007199254740993");
    await sql().keyHeading().waitFor();
    fake.mark();
    await sql().editCell(".sql-grid", 0, 1, "Huger");
    // A double-click while the grid saves opens nothing: the next edit waits
    // for the saved value.
    await sql().waitCell(".sql-grid", 1, 2, "Huger");
    await sql().editCell(".sql-grid", 1, 1, "Lower");
    await expect.poll(() => sentOf("UPDATE").length).toBe(2);
    expect(sentOf("UPDATE").map((r) => [r.sql, r.params])).toEqual([
      ['UPDATE users SET "name" = ? WHERE "id" = ?', ["Huger", "9007199254740993"]],
      ['UPDATE users SET "name" = ? WHERE "id" = ?', ["Lower", "-9007199254740993"]],
    ]);
  });

  it("pages a result set of 250 rows by 100", async () => {
    await sql().setSql("SELECT * FROM t250");
    await sql().run();
    await sql().waitPosition("1–100 of 250");
    await sql().pagerButton("Last");
    await sql().waitPosition("201–250 of 250");
    await sql().waitRows(".sql-grid", 50);
  });

  it("expands the tree, opens menus and confirms statements", async () => {
    const confirm = new SqlDialog(page);
    await sql().dbRow("halden").click();
    await sql().groupLabel("Tables (4)").waitFor();
    await sql().groupLabel("Stored Procedures (3)").waitFor();
    await sql().tableName("customers").click();
    await sql().leaf("idx_customers_city").waitFor();
    expect(await sql().leaf().first().getAttribute("title")).toBe("INT · not null");
    await shots("tree");
    await sql().tableName("customers").click({ button: "right" });
    expect(await sql().menuItems()).toEqual([
      "Browse & edit data",
      "SELECT * (100 rows)",
      "SELECT COUNT(*)",
      "Describe columns",
      "Show indexes",
      "Edit table…",
      "Manage indexes…",
      "Insert name into editor",
      "Truncate (delete all rows)",
      "Drop table",
    ]);
    await shots("table-menu");
    await sql().menu("SELECT COUNT(*)");
    await sql().editorWith('SELECT COUNT(*) FROM "customers";').waitFor();
    fake.mark();
    await sql().tableMenu("customers", "Drop table");
    await confirm.text('This permanently removes the table "customers" and all its data.').waitFor();
    await shots("confirm-drop");
    await confirm.click("Yes, do it");
    await layout().toast("Done").waitFor();
    // The drop, then the tree's reload (the last run's description may come
    // late: it is not counted).
    await expect.poll(() => sent().filter((s) => !s.startsWith("DESCRIBE"))).toEqual(['DROP TABLE "customers";', "SHOW TABLES", "SHOW PROCEDURES"]);
    fake.mark();
    await sql().dbRow("halden").click({ button: "right" });
    expect(await sql().menuItems()).toEqual([
      "New table…",
      "New SQL procedure…",
      "New Gannet procedure…",
      "Import CSV / JSON…",
      "Refresh",
      "Drop database (built-in)",
    ]);
    await shots("database-menu");
    await sql().menu("Drop database (built-in)");
    await layout().toast("The built-in halden/postgres database can't be dropped").waitFor();
    expect(fake.requests().slice(-1)[0].cmd).not.toBe("drop_database");
    await sql().newDatabase();
    await confirm.field("Database name").fill(" sales ");
    await shots("new-database");
    await confirm.click("Create");
    await layout().toast("Database sales created").waitFor();
    expect(fake.requests().find((r) => r.cmd === "create_database")).toMatchObject({ cmd: "create_database", name: "sales" });
    fake.mark();
    await sql().procedure("top_customers").dblclick();
    await sql().editorWith('CALL "top_customers"(?, ?);').waitFor();
  });

  it("browses a table page by page, deletes and inserts rows", async () => {
    fake.mark();
    await sql().tableName("big").dblclick();
    await sql().waitBrowserCount("450 rows");
    await sql().waitRows(".table-browser", 200);
    await sql().pagerButton("Next");
    await sql().waitPosition("201–400 of 450");
    await sql().pagerButton("Next");
    await sql().waitRows(".table-browser", 50);
    expect(sent().filter((s) => s.startsWith("SELECT"))).toEqual([
      'SELECT COUNT(*) AS n FROM "big"',
      'SELECT * FROM "big" LIMIT 200 OFFSET 0',
      'SELECT COUNT(*) AS n FROM "big"',
      'SELECT * FROM "big" LIMIT 200 OFFSET 200',
      'SELECT COUNT(*) AS n FROM "big"',
      'SELECT * FROM "big" LIMIT 200 OFFSET 400',
    ]);
    await shots("browser");

    await sql().tableName("customers").dblclick();
    await sql().waitBrowserCount("1 row");
    // The double-click's first click also describes the table in the tree,
    // apart from the tab's reads; once its last request (the indexes) has
    // come, none of the tree's comes after the mark.
    await expect.poll(() => sent().includes('SHOW INDEXES FROM "customers"')).toBe(true);
    fake.mark();
    await sql().addRow();
    await sql().newRowField("city").fill("Oslo");
    await sql().newRowField("id").fill("2");
    await shots("browser-add-row");
    await sql().newRowField("city").press("Enter");
    await layout().toast("Row inserted into halden.customers").waitFor();
    expect(sentOf("INSERT")).toMatchObject([{ sql: 'INSERT INTO "customers" ("id", "city") VALUES (?, ?)', params: [2, "Oslo"] }]);
    await sql().waitBrowserCount("1 row");
    fake.mark();
    await sql().deleteRow();
    await sql().noRows().waitFor();
    await sql().waitBrowserCount("0 rows");
    // The insert's reload of the page may come after the mark.
    expect(sentOf("DELETE")).toEqual([
      { engine: "sql", cmd: "sql", sql: 'DELETE FROM "customers" WHERE "id" = ?', params: [1], db: "halden" },
    ]);
  });

  it("creates a table and an index and alters a table through their dialogs", async () => {
    const table = new TableDialog(page);
    const indexes = new IndexesDialog(page);
    await sql().databaseMenu("halden", "New table…");
    await table.field("Table name").fill("t");
    await table.addColumn();
    await table.field("Column 2 name").fill("name");
    await table.field("Column 2 type").selectOption("TEXT");
    await table.field("Column 2 NN").check();
    await table.field("Column 2 default").fill("'x'");
    expect(await table.preview()).toBe(
      "CREATE TABLE t (\n  id INT PRIMARY KEY AUTO_INCREMENT,\n  name TEXT NOT NULL DEFAULT 'x'\n);",
    );
    await shots("create-table");
    fake.mark();
    await table.click("Create Table");
    await layout().toast("Table t created in halden").waitFor();
    expect(sentOf("CREATE").map((r) => r.sql)).toEqual(["CREATE TABLE t (\n  id INT PRIMARY KEY AUTO_INCREMENT,\n  name TEXT NOT NULL DEFAULT 'x'\n);"]);

    await sql().tableMenu("orders", "Manage indexes…");
    await indexes.text("No secondary indexes").waitFor();
    await indexes.toggleColumn("total");
    await indexes.toggleColumn("customer_id");
    await indexes.text("Unique").click();
    expect(await indexes.preview()).toBe(
      'CREATE UNIQUE INDEX "idx_orders_total_customer_id" ON "orders" ("total", "customer_id");',
    );
    await shots("indexes");
    await indexes.click("Create Index");
    await layout().toast("Index idx_orders_total_customer_id created on orders").waitFor();
    await indexes.click("Close");

    await sql().tableMenu("orders", "Edit table…");
    await table.field("Name of total").fill("amount");
    await table.field("Drop customer_id").check();
    await table.addColumn();
    await table.field("New column 1 name").fill("note");
    await table.field("New column 1 NN").check();
    await table.button("Apply (3)").waitFor();
    await shots("edit-table");
    fake.mark();
    await table.click("Apply (3)");
    await layout().toast("Applied 3 change(s)").waitFor();
    expect(sentOf("ALTER").map((r) => r.sql)).toEqual([
      'ALTER TABLE "orders" RENAME COLUMN "total" TO amount;',
      'ALTER TABLE "orders" DROP COLUMN "customer_id";',
      'ALTER TABLE "orders" ADD COLUMN note INT NOT NULL;',
    ]);
  });

  it("views, edits and deploys procedures with a stand-in compiler", async () => {
    const good = path.join(files, "gannet-good");
    writeFileSync(good, '#!/bin/sh\nprintf \'BYTECODE\' > "$4"\n');
    const bad = path.join(files, "gannet-bad");
    writeFileSync(bad, "#!/bin/sh\necho 'line 2: unexpected end' >&2\nexit 1\n");
    chmodSync(good, 0o755);
    chmodSync(bad, 0o755);

    const proc = new ProcedureDialog(page);
    await sql().procedureName("top_customers").click();
    await proc.text("Procedure top_customers").waitFor();
    await shots("procedure-viewer");
    await proc.click("Edit…");
    await proc.text("Edit SQL Procedure").waitFor();
    await proc.editorWith("select *").waitFor();
    expect(await proc.editorText()).toBe("select *\nfrom customers\nwhere id > a and name = b");
    await shots("sql-procedure-editor");
    fake.mark();
    await proc.click("Update");
    await layout().toast("Procedure top_customers updated in halden").waitFor();
    expect(sentOf("CREATE").map((r) => r.sql)).toEqual([
      'CREATE OR ALTER PROCEDURE "top_customers"(a INT, b TEXT) AS\nBEGIN\nselect *\nfrom customers\nwhere id > a and name = b\nEND',
    ]);

    await sql().databaseMenu("halden", "New Gannet procedure…");
    await proc.field("Name").fill("transfer");
    await proc.click("+ Add parameter");
    await proc.field("Parameter 1 name").fill("from_id");
    await proc.click("+ Add parameter");
    await proc.field("Parameter 2 name").fill("amount");
    await proc.field("Parameter 2 type").selectOption("DOUBLE");
    await proc.editorWith("def run(db, from_id, amount)").waitFor();
    expect(await proc.preview()).toBe("CREATE PROCEDURE transfer(from_id INT, amount DOUBLE) LANGUAGE GANNET AS '…'");
    await proc.field("Compiler path").fill(bad);
    await proc.text(`found: ${bad}`).waitFor();
    fake.mark();
    await proc.click("Compile & Deploy");
    await proc.text("Compile error").waitFor();
    await proc.text("line 2: unexpected end").first().waitFor();
    await shots("gannet-compile-error");
    // Nothing deployed (the tree's reload after the update may come late).
    expect(sentOf("CREATE")).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem("halden-gannet-path"))).toBeNull();
    await proc.field("Compiler path").fill(good);
    await proc.text(`found: ${good}`).waitFor();
    await proc.click("Compile & Deploy");
    await layout().toast("Procedure transfer created in halden").waitFor();
    const source = 'def run(db, from_id, amount)\n    # db.query(sql, [params]) -> list of rows (dicts)\n    # db.execute(sql, [params]) -> affected row count\n    return {"ok": true}\nend\n';
    expect(sentOf("CREATE").map((r) => r.sql)).toEqual([
      `CREATE PROCEDURE transfer(from_id INT, amount DOUBLE) LANGUAGE GANNET AS '${Buffer.from("BYTECODE").toString("base64")}' SOURCE '${Buffer.from(source).toString("base64")}'`,
    ]);
    expect(await page.evaluate(() => localStorage.getItem("halden-gannet-path"))).toBe(good);

    await sql().procedureName("opaque").click();
    await proc.body().waitFor();
    expect(await proc.button("Edit…").getAttribute("title")).toBe("No source stored — paste new source to replace");
    await proc.click("Close");
  });

  it("builds a joined SELECT in the designer and opens it as a new tab", async () => {
    const designer = new DesignerPage(page);
    await layout().open("Query Designer");
    await designer.add("orders");
    await designer.add("customers");
    await designer.paletteButton("orders").click();
    await layout().toast("orders is already on the canvas").waitFor();
    // The notices, drawn over the canvas's top right, have gone before the
    // drags below, which end there.
    await waitCount(page, "[data-testid=toast]", 0);
    // Move customers to the right, then drag orders.customer_id onto customers.id.
    const hb = (await designer.head("customers").boundingBox())!;
    await page.mouse.move(hb.x + 40, hb.y + 10);
    await page.mouse.down();
    await page.mouse.move(hb.x + 340, hb.y + 10, { steps: 5 });
    await page.mouse.up();
    const pb = (await designer.port("orders", "customer_id").boundingBox())!;
    const tb = (await designer.columnName("customers", "id").boundingBox())!;
    await page.mouse.move(pb.x + 3, pb.y + 5);
    await page.mouse.down();
    await page.mouse.move(tb.x + 10, tb.y + 8, { steps: 8 });
    await page.mouse.up();
    await designer.joinLine().waitFor();
    await designer.output("orders.id").check();
    await designer.output("customers.name").check();
    await designer.sort("customers", "name");
    const expected =
      'SELECT "orders"."id", "customers"."name"\nFROM "orders"\nINNER JOIN "customers" ON "orders"."customer_id" = "customers"."id"\nORDER BY "customers"."name" ASC;';
    await designer.waitSql(expected);
    await shots("designer");
    await designer.joinKind().selectOption("LEFT");
    await designer.waitSql(expected.replace("INNER JOIN", "LEFT JOIN"));
    fake.mark();
    await designer.openInEditor();
    await page.waitForURL("**/sql");
    await sql().activeTab("Designer").waitFor();
    await sql().editorWith("LEFT JOIN").waitFor();
    expect(sent().filter((s) => s.startsWith("SELECT"))).toEqual([]);
  });

  it("keeps each note below the element above it, in both themes", async () => {
    const dialog = new ImportDialog(page);
    await layout().open("Query Designer");
    await new DesignerPage(page).paletteButton("orders").waitFor();
    await shots("designer-palette");
    expect(await sql().noteGap(".palette-hint")).toBeGreaterThanOrEqual(0);

    await layout().open("SQL");
    if (!(await sql().tableName("orders").isVisible())) await sql().dbRow("halden").click();
    await sql().tableMenu("orders", "Edit table…");
    await dialog.previewBox().waitFor();
    await shots("edit-table-note");
    expect(await sql().noteGap(".sql-preview + .hint")).toBeGreaterThanOrEqual(0);
    await dialog.click("Cancel");

    await sql().databaseMenu("halden", "Import CSV / JSON…");
    const small = path.join(files, "small.csv");
    writeFileSync(small, "id,name\r\n1,a\r\n2,b\r\n");
    await host.queueDialog("open", small);
    await dialog.chooseFile();
    await dialog.text("2 columns · 2 rows").waitFor();
    await dialog.existingTable();
    await dialog.text("Columns are matched by name").waitFor();
    await shots("import-existing");
    expect(await sql().noteGap(".import-preview + .hint")).toBeGreaterThanOrEqual(0);
    await dialog.click("Cancel");
  });

  it("imports 450 rows in batches of 200, stops at a failing batch, and quotes a hostile header", async () => {
    const csv = ["id,name", ...range(450, 1).map((i) => `${i},"n, ${i}"`)].join("\r\n") + "\r\n";
    const people = path.join(files, "people.csv");
    writeFileSync(people, csv);
    const failing = path.join(files, "failing.csv");
    writeFileSync(failing, csv);
    const cut = path.join(files, "cut.csv");
    writeFileSync(cut, csv);
    const hostile = path.join(files, "hostile.json");
    writeFileSync(hostile, JSON.stringify([{ id: 1, 'x") ; DROP TABLE t; --': "v" }]));

    const dialog = new ImportDialog(page);
    const openImport = () => sql().databaseMenu("halden", "Import CSV / JSON…");

    await openImport();
    await host.queueDialog("open", people);
    await dialog.chooseFile();
    await dialog.text("2 columns · 450 rows").waitFor();
    expect(await dialog.field("New table name").inputValue()).toBe("people");
    await shots("import");
    fake.mark();
    await dialog.import();
    await layout().toast("Imported 450 row(s) into people").waitFor();
    expect(sentOf("CREATE").map((r) => r.sql)).toEqual(['CREATE TABLE people ("id" INT, "name" TEXT)']);
    const inserts = sentOf("INSERT");
    expect(inserts.map((r) => r.params!.length)).toEqual([400, 400, 100]);
    expect(inserts[2].sql).toBe(`INSERT INTO people ("id", "name") VALUES ${tuples(50, 2)}`);
    expect(inserts[0].params!.slice(0, 4)).toEqual([1, "n, 1", 2, "n, 2"]);

    await openImport();
    await host.queueDialog("open", failing);
    await dialog.chooseFile();
    await dialog.text("2 columns · 450 rows").waitFor();
    fake.mark();
    await dialog.import();
    await layout().toast("Import into failing, rows 201–400: duplicate key value").waitFor();
    await dialog.waitProgress("Stopped after 200 rows");
    await shots("import-stopped");
    expect(sent().filter((s) => s.startsWith("INSERT"))).toHaveLength(2);
    await dialog.click("Cancel");

    // A refusal that names its row itself is shown as the server wrote it.
    const named = path.join(files, "named.csv");
    writeFileSync(named, csv);
    await openImport();
    await host.queueDialog("open", named);
    await dialog.chooseFile();
    await dialog.text("2 columns · 450 rows").waitFor();
    await dialog.import();
    await layout().toast("Import into named: row 7: duplicate key value").waitFor();
    await dialog.waitProgress("Stopped after 200 rows");
    await dialog.click("Cancel");

    // A batch whose reply is lost is sent once; the refusal names its rows
    // and says that its outcome is unknown.
    await openImport();
    await host.queueDialog("open", cut);
    await dialog.chooseFile();
    await dialog.text("2 columns · 450 rows").waitFor();
    fake.mark();
    await dialog.import();
    await layout().toast(/^Import into cut, rows 201–400: .*the command's outcome is unknown/).waitFor();
    await dialog.waitProgress("Stopped after 200 rows");
    expect(sent().filter((s) => s.startsWith("INSERT"))).toEqual([CUT_INSERT, CUT_INSERT]);
    await dialog.click("Cancel");

    await openImport();
    await host.queueDialog("open", hostile);
    await dialog.chooseFile();
    await dialog.text("2 columns · 1 rows").waitFor();
    fake.mark();
    await dialog.import();
    await layout().toast("Imported 1 row(s) into hostile").waitFor();
    expect(sent().filter((s) => /^(CREATE|INSERT)/.test(s))).toEqual([
      'CREATE TABLE hostile ("id" INT, "x"") ; DROP TABLE t; --" TEXT)',
      'INSERT INTO hostile ("id", "x"") ; DROP TABLE t; --") VALUES (?, ?)',
    ]);
  });
});
