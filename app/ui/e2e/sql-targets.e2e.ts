// What the SQL workbench writes goes to the table, row and column its values
// came from, with the values the file or the user held: the Query Result
// grid edits only cells that are provably one table's own columns, and the
// import converts by the existing table's column types. Chromium against the
// test host, connected to the scripted fake server, whose request log shows
// every statement, parameter list and "db" the views sent.

import { writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describe as describeReply, findFakeServer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture } from "./fakeServer";
import { findTestHost, screenshot, type Host } from "./harness";
import { LayoutPage } from "./pages/LayoutPage";
import { ImportDialog } from "./pages/SqlDialogs";
import { SqlPage } from "./pages/SqlPage";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e SQL targets: ${missing}; skipped`);

const SUBQUERY =
  "SELECT id, status, (SELECT COUNT(*) FROM shipments WHERE shipments.order_id = orders.id) AS shipments FROM orders";
const KEY_ALIAS = "SELECT customer_ref AS id, qty FROM orders";
const COLUMN_ALIAS = "SELECT id, qty AS status FROM orders";
const PLAIN = "SELECT id, status, qty FROM orders";

const NOT_ONE_TABLE =
  "read-only — only a plain SELECT from one table (no join, subquery, WITH, grouping or aggregate) is edited in place";
const KEY_MISSING = "read-only — the primary key isn't in the result; add it to edit inline";

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["orders", 2], ["shipments", 2], ["people", 0]]))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
    sqlRule(
      "DESCRIBE orders",
      describeReply([
        ["id", "INT", true, false],
        ["status", "TEXT", false, true],
        ["qty", "INT", false, true],
        ["customer_ref", "INT", false, true],
      ]),
    ),
    sqlRule(
      'DESCRIBE "people"',
      describeReply([
        ["id", "INT", true, false],
        ["zip", "TEXT", false, true],
        ["note", "TEXT", false, true],
        ["price", "DECIMAL", false, true],
      ]),
    ),
    sqlRule(SUBQUERY, ok(rows(["id", "status", "shipments"], [[1, "open", 0], [2, "open", 1]], ["INT", "TEXT", "INT"]))),
    sqlRule(KEY_ALIAS, ok(rows(["id", "qty"], [[77, 4], [78, 1]], ["INT", "INT"]))),
    sqlRule(COLUMN_ALIAS, ok(rows(["id", "status"], [[1, 4], [2, 1]], ["INT", "INT"]))),
    sqlRule(PLAIN, ok(rows(["id", "status", "qty"], [[1, "open", 4], [2, "open", 1]], ["INT", "TEXT", "INT"]))),
    { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
  ],
  default: { ok: false, error: "unknown command" },
};

describe.skipIf(missing !== null)("SQL writes reach the table, row and column their values came from", () => {
  let host: Host;
  let fake: FakeServer;
  let page: Page;
  let files: string;
  let fixture: RemoteFixture;
  const sql = () => new SqlPage(page);
  const layout = () => new LayoutPage(page);
  /** The statements sent since the last mark, but for the schema tree's own
   *  reloads (SHOW …). */
  const statements = () => fake.sqlSince().filter((r) => !r.sql.startsWith("SHOW "));
  const noNotices = () => waitCount(page, "[data-testid=toast]", 0);
  const notice = (text: string) => layout().toast(text).last().waitFor();

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-sql-targets-");
    ({ fake, host, page, files } = fixture);
    await sql().connectRemote(host.url, fake.port);
    // shop becomes current, and the tree lists its tables (the import's
    // choice of an existing table).
    await sql().dbRow("shop").click();
    await sql().tableName("people").waitFor();
  });

  afterAll(() => fixture?.stop());

  // [text, whether it is described, the read-only line, the cell the issue
  //  edits (0-based row and column) with the text typed, and the UPDATE and
  //  parameters that edit sends, or null where the cell opens no input]
  it.each([
    [SUBQUERY, false, NOT_ONE_TABLE, [1, 1, "cancelled"], null],
    [KEY_ALIAS, true, KEY_MISSING, [0, 1, "5"], null],
    [COLUMN_ALIAS, true, null, [0, 1, "9"], null],
    [PLAIN, true, null, [1, 1, "cancelled"], ['UPDATE orders SET "status" = ? WHERE "id" = ?', ["cancelled", 2]]],
  ] as const)("%s", async (text, described, line, [row, col, typed], update) => {
    const shot = `sql-target-${[SUBQUERY, KEY_ALIAS, COLUMN_ALIAS, PLAIN].indexOf(text) + 1}`;
    // A tab of its own, so that no earlier result stands in the pane.
    await page.getByTitle("New query").click();
    fake.mark();
    const description = described
      ? page.waitForResponse((r) => r.url().endsWith("/invoke") && (r.request().postData() ?? "").includes("DESCRIBE orders"))
      : null;
    await sql().setSql(text);
    await sql().run();
    await sql().waitRows(".sql-grid", 2);
    await description;
    if (line !== null) await sql().waitReadOnlyLine(line);
    else await sql().keyHeading().waitFor();
    expect(await sql().readOnlyLines().count()).toBe(line === null ? 0 : 1);
    const reads = [[text, "shop"], ...(described ? [["DESCRIBE orders", "shop"]] : [])];
    expect(statements().map((r) => [r.sql, r.db])).toEqual(reads);

    const cell = sql().cell(".sql-grid", row + 1, col + 1);
    if (update === null) {
      await cell.dblclick();
      await screenshot(page, shot);
      expect(await page.locator(".sql-grid .cell-input").count()).toBe(0);
      expect(await cell.getAttribute("title")).toBeNull();
      expect(statements().map((r) => r.sql)).toEqual(reads.map(([s]) => s));
    } else {
      expect(await cell.getAttribute("title")).toBe("Double-click to edit");
      await cell.dblclick();
      await cell.getByLabel("Cell value").fill(typed);
      await screenshot(page, shot);
      await cell.getByLabel("Cell value").press("Enter");
      await sql().waitCell(".sql-grid", row + 1, col + 1, typed);
      expect(statements().slice(reads.length)).toEqual([
        { engine: "sql", cmd: "sql", sql: update[0], params: update[1], db: "shop" },
      ]);
    }
  });

  const PEOPLE_PARAMS = [1, "0012", "true", "0.30000000000000001", 2, "90210", "no", "12345678901234567.89"];
  const PEOPLE_INSERT = 'INSERT INTO "people" ("id", "zip", "note", "price") VALUES (?, ?, ?, ?), (?, ?, ?, ?)';

  // [file name, its text, the existing table (none: a new table), the notice,
  //  the statements and parameters sent]
  it.each([
    [
      "people.csv",
      "id,zip,note,price\n1,0012,true,0.30000000000000001\n2,90210,no,12345678901234567.89\n",
      "people",
      "Imported 2 row(s) into people",
      [['DESCRIBE "people"', undefined], [PEOPLE_INSERT, PEOPLE_PARAMS]],
    ],
    [
      "people.json",
      '[{"id": 1, "zip": "0012", "note": "true", "price": 0.30000000000000001},\n' +
        ' {"id": 2, "zip": "90210", "note": "no", "price": 12345678901234567.89}]',
      "people",
      "Imported 2 row(s) into people",
      [['DESCRIBE "people"', undefined], [PEOPLE_INSERT, PEOPLE_PARAMS]],
    ],
    [
      "names.json",
      '[{"name": ""}, {"name": null}, {}]',
      null,
      "Imported 3 row(s) into names",
      [
        ['CREATE TABLE names ("name" TEXT)', undefined],
        ['INSERT INTO names ("name") VALUES (?), (?), (?)', ["", null, null]],
      ],
    ],
    [
      "extra.csv",
      "id,zip,email\n1,0012,a@example.com\n",
      "people",
      'The table "people" has no column "email"',
      [['DESCRIBE "people"', undefined]],
    ],
  ] as const)("imports %s as the file holds it", async (name, text, table, outcome, sent) => {
    const dialog = new ImportDialog(page);
    const file = path.join(files, name);
    writeFileSync(file, text);
    await sql().databaseMenu("shop", "Import CSV / JSON…");
    await host.queueDialog("open", file);
    await dialog.chooseFile();
    await page.locator(".import-counts").waitFor();
    if (table !== null) {
      await dialog.existingTable();
      await page.getByRole("combobox", { name: "Existing table" }).selectOption(table);
    }
    await noNotices();
    fake.mark();
    await dialog.import();
    await notice(outcome);
    expect(statements().map((r) => [r.sql, r.params])).toEqual(sent);
    expect(statements().every((r) => r.db === "shop")).toBe(true);
    if (name === "extra.csv") {
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
      await screenshot(page, "sql-import-unknown-column");
      await dialog.click("Cancel");
    }
  });
});
