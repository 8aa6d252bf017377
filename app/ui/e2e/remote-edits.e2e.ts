// Edits made against a remote server go where the rows shown were read from,
// and carry the values the user typed: the Query Result grid keeps the text
// and the database that produced its rows, the query console keeps the
// command's own database, and typed SQL values are converted strictly (a
// BOOL word or refused, a DECIMAL with all its digits). Chromium against the
// test host, connected to the scripted fake server, whose request log shows
// every statement, parameter list and "db" the views sent.

import { writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describe as describeReply, findFakeServer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture } from "./fakeServer";
import { findTestHost, screenshot, type Host } from "./harness";
import { LayoutPage } from "./pages/LayoutPage";
import { DialogPage } from "./pages/DialogPage";
import { QueryConsolePage } from "./pages/QueryConsolePage";
import { ImportDialog } from "./pages/SqlDialogs";
import { SqlPage } from "./pages/SqlPage";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e remote edits: ${missing}; skipped`);

const ORDERS = describeReply([
  ["id", "INT", true, false],
  ["total", "DECIMAL", false, true],
  ["paid", "BOOL", false, true],
]);
const ORDER_ROWS = ok(rows(["id", "total", "paid"], [[10, "5.00", true]], ["INT", "DECIMAL", "BOOL"]));
const MULTI = "SELECT id, name FROM customers; SELECT id, total FROM orders";
const UNION = "SELECT id, total FROM orders UNION SELECT id, total FROM archive";
const COMBINED_LINE =
  "read-only — the result comes from several statements or from UNION, INTERSECT or EXCEPT, not from one table";

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    // The console's find of shop's orders, and of the server's default database.
    {
      match: { cmd: "find", collection: "orders", db: "shop" },
      reply: { ok: true, data: [{ _id: 1, _version: 3, name: "shop-order", qty: 1 }] },
    },
    {
      match: { cmd: "find", collection: "orders" },
      reply: { ok: true, data: [{ _id: 1, _version: 5, name: "default-order", qty: 1 }] },
    },
    { match: { cmd: "update" }, reply: { ok: true, data: { modified: 1 } } },
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["orders", 1]]))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
    sqlRule(MULTI, ok(rows(["id", "name"], [[1, "Ada"]]), rows(["id", "total"], [[10, 6.5]]))),
    sqlRule(UNION, ok(rows(["id", "total"], [[10, 6.5]]))),
    sqlRule("DESCRIBE orders", ORDERS),
    sqlRule('DESCRIBE "orders"', ORDERS),
    sqlRule("SELECT id, total, paid FROM orders", ORDER_ROWS),
    sqlRule('SELECT COUNT(*) AS n FROM "orders"', ok(rows(["n"], [[1]]))),
    sqlRule('SELECT * FROM "orders" LIMIT 200 OFFSET 0', ORDER_ROWS),
    { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
  ],
  default: { ok: false, error: "unknown command" },
};

describe.skipIf(missing !== null)("edits against a remote server go where the rows were read from", () => {
  let host: Host;
  let fake: FakeServer;
  let page: Page;
  let files: string;
  let fixture: RemoteFixture;
  const sql = () => new SqlPage(page);
  const layout = () => new LayoutPage(page);
  /** The statements sent since the last mark, but for the schema tree's own
   *  reloads (SHOW …), which a change of the current database starts. */
  const statements = () => fake.sqlSince().filter((r) => !r.sql.startsWith("SHOW "));
  const sent = () => statements().map((r) => r.sql);
  /** Until the notices shown so far have gone, so that those read after an
   *  action are its own. */
  const noNotices = () => waitCount(page, "[data-testid=toast]", 0);
  const notice = (text: string | RegExp) => layout().toast(text).last().waitFor();
  /** An input of the browse tab's new row, by its column's exact name. */
  const newRowField = (column: string) => page.getByLabel(column, { exact: true });
  const currentDb = (name: string) => page.getByLabel("Current database").selectOption(name);
  /** The requests of `cmd` logged since `from`. */
  const logged = (from: number, cmd: string) => fake.requests().slice(from).filter((r) => r.cmd === cmd);

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-remote-edits-");
    ({ fake, host, page, files } = fixture);
    await sql().connectRemote(host.url, fake.port);
    await sql().dbRow("halden").waitFor();
  });

  afterAll(() => fixture?.stop());

  it("the Query Result grid edits the table and database of the text that ran, not the text or database now", async () => {
    await currentDb("shop");
    fake.mark();
    await sql().setSql("SELECT id, total, paid FROM orders");
    await sql().run();
    await sql().waitRows(".sql-grid", 1);
    await sql().keyHeading().waitFor();
    expect(statements().map((r) => [r.sql, r.db])).toEqual([
      ["SELECT id, total, paid FROM orders", "shop"],
      ["DESCRIBE orders", "shop"],
    ]);
    // The text now names another table and another database is current; neither is run.
    await sql().setSql("SELECT id, name FROM customers");
    await currentDb("halden");
    fake.mark();
    await sql().editCell(".sql-grid", 0, 1, "7.25");
    await sql().waitCell(".sql-grid", 1, 2, "7.25");
    expect(statements()).toEqual([
      { engine: "sql", cmd: "sql", sql: 'UPDATE orders SET "total" = ? WHERE "id" = ?', params: [7.25, 10], db: "shop" },
    ]);
  });

  it.each([MULTI, UNION])("the result of %j is read-only with its line; a double-click opens nothing", async (text) => {
    fake.mark();
    await sql().setSql(text);
    await sql().run();
    await sql().waitReadOnlyLine(COMBINED_LINE);
    await sql().waitCell(".sql-grid", 1, 2, "6.5");
    await sql().cell(".sql-grid", 1, 2).dblclick();
    expect(await page.locator(".sql-grid .cell-input").count()).toBe(0);
    expect(await sql().cell(".sql-grid", 1, 2).getAttribute("title")).toBeNull();
    expect(await sql().keyHeading().count()).toBe(0);
    // Only the text itself was sent: no DESCRIBE, no UPDATE.
    expect(sent()).toEqual([text]);
  });

  // [column (0-based), text typed, the value sent, or the refusal shown with nothing sent]
  it("BOOL and DECIMAL cells send the value typed or refuse it, naming the column", async () => {
    await currentDb("halden");
    await sql().setSql("SELECT id, total, paid FROM orders");
    await sql().run();
    await sql().keyHeading().waitFor();
    const cases: [number, string, { value: unknown } | { refused: string }][] = [
      [2, "ture", { refused: 'Column "paid": not a boolean: "ture" (use true/false, t/f, yes/no or 1/0)' }],
      [2, "maybe", { refused: 'Column "paid": not a boolean: "maybe"' }],
      [2, " NO ", { value: false }],
      [2, "Yes", { value: true }],
      [1, "12345678901234567.89", { value: "12345678901234567.89" }],
      [1, "0.30000000000000001", { value: "0.30000000000000001" }],
      [1, "6.5", { value: 6.5 }],
      [1, "6.5x", { refused: 'Column "total": not a number: "6.5x"' }],
    ];
    const columns = ["id", "total", "paid"];
    for (const [col, typed, outcome] of cases) {
      const before = await sql().cell(".sql-grid", 1, col + 1).textContent();
      await noNotices();
      fake.mark();
      await sql().editCell(".sql-grid", 0, col, typed);
      if ("refused" in outcome) {
        await notice(outcome.refused);
        if (typed === "ture") {
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
          await screenshot(page, "sql-bool-cell-refused");
        }
        expect(await layout().toasts().count()).toBe(1);
        expect(statements()).toEqual([]);
        expect(await sql().cell(".sql-grid", 1, col + 1).textContent()).toBe(before);
      } else {
        await expect.poll(() => statements().length).toBe(1);
        // The grid shows the value once the reply is in and the next edit can open.
        await sql().waitCell(".sql-grid", 1, col + 1, String(outcome.value));
        expect(statements()[0]).toEqual({
          engine: "sql",
          cmd: "sql",
          sql: `UPDATE orders SET "${columns[col]}" = ? WHERE "id" = ?`,
          params: [outcome.value, 10],
          db: "halden",
        });
      }
    }
  });

  it("a new row's BOOL value is refused naming the column, and a boolean word inserts", async () => {
    if (!(await sql().tableName("orders").isVisible())) await sql().dbRow("halden").click();
    await sql().tableName("orders").dblclick();
    await sql().waitBrowserCount("1 row");
    // The double-click's first click also describes the table in the tree,
    // apart from the tab's reads; once its last request (the indexes) has
    // come, no DESCRIBE of the tree comes after the mark below.
    await expect.poll(() => fake.requests().some((r) => r.sql === 'SHOW INDEXES FROM "orders"')).toBe(true);
    await sql().addRow();
    await newRowField("id").fill("11");
    await newRowField("paid").fill("nope");
    await noNotices();
    fake.mark();
    await newRowField("paid").press("Enter");
    await notice('Column "paid": not a boolean: "nope"');
    expect(statements()).toEqual([]);
    await newRowField("paid").fill(" F ");
    await newRowField("paid").press("Enter");
    await notice("Row inserted");
    expect(statements()[0]).toMatchObject({ sql: 'INSERT INTO "orders" ("id", "paid") VALUES (?, ?)', params: [11, false] });
  });

  it("the import refuses a value that is not a boolean word before sending anything, and reads every boolean word", async () => {
    const dialog = new ImportDialog(page);
    const bad = path.join(files, "flags_bad.csv");
    writeFileSync(bad, "id,paid\r\n1,yes\r\n2,ture\r\n");
    const good = path.join(files, "flags.csv");
    writeFileSync(good, "id,paid\r\n1,yes\r\n2,0\r\n3,TRUE \r\n4,f\r\n5,T\r\n6,No\r\n");

    await sql().databaseMenu("halden", "Import CSV / JSON…");
    await host.queueDialog("open", bad);
    await dialog.chooseFile();
    await dialog.text("2 columns · 2 rows").waitFor();
    await dialog.field("Type of paid").selectOption("BOOL");
    await noNotices();
    fake.mark();
    await dialog.import();
    await notice('Row 2: Column "paid": not a boolean: "ture"');
    expect(statements()).toEqual([]);
    await dialog.click("Cancel");

    await sql().databaseMenu("halden", "Import CSV / JSON…");
    await host.queueDialog("open", good);
    await dialog.chooseFile();
    await dialog.text("2 columns · 6 rows").waitFor();
    await dialog.field("Type of paid").selectOption("BOOL");
    fake.mark();
    await dialog.import();
    await notice("Imported 6 row(s) into flags");
    expect(statements().map((r) => [r.sql, r.params])).toEqual([
      ['CREATE TABLE flags ("id" INT, "paid" BOOL)', undefined],
      [
        'INSERT INTO flags ("id", "paid") VALUES (?, ?), (?, ?), (?, ?), (?, ?), (?, ?), (?, ?)',
        [1, true, 2, false, 3, true, 4, false, 5, true, 6, false],
      ],
    ]);
  });

  // [the command run, the read of the document before the save, the update the save sends]
  it.each([
    [
      { cmd: "find", collection: "orders", db: "shop", query: {} },
      { cmd: "find", collection: "orders", db: "shop", query: { _id: 1 }, limit: 1 },
      {
        cmd: "update",
        collection: "orders",
        db: "shop",
        query: { _id: 1, _version: 3, name: { $eq: "shop-order", $type: "string" }, qty: { $eq: 1, $type: "int" } },
        update: { $set: { qty: 2 } },
      },
    ],
    [
      { cmd: "find", collection: "orders", query: {} },
      { cmd: "find", collection: "orders", query: { _id: 1 }, limit: 1 },
      {
        cmd: "update",
        collection: "orders",
        query: { _id: 1, _version: 5, name: { $eq: "default-order", $type: "string" }, qty: { $eq: 1, $type: "int" } },
        update: { $set: { qty: 2 } },
      },
    ],
  ])("the console saves a row of %j with the command's own database", async (command, reread, update) => {
    const view = new QueryConsolePage(page);
    const edit = new DialogPage(page);
    await layout().open("Query");
    // Another database is current than the one the command names.
    await currentDb("halden");
    const from = fake.requests().length;
    await view.run(JSON.stringify(command));
    await view.waitRows(1);
    await view.rows().first().click();
    await edit.text("Edit Document").waitFor();
    const shown = JSON.parse(await edit.editorText()) as Record<string, unknown>;
    await edit.setEditor(JSON.stringify({ ...shown, qty: 2 }));
    await noNotices();
    await edit.click("Save");
    await notice(/^Document .+ updated in /);
    await edit.waitClosed();
    expect(logged(from, "update")).toEqual([update]);
    // The result is read again by the same command, from the same database.
    await expect.poll(() => logged(from, "find").length).toBe(3);
    expect(logged(from, "find")).toEqual([command, reread, command]);
    await layout().open("SQL");
  });
});
