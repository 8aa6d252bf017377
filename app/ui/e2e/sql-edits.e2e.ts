// An edit in the SQL grids changes exactly the value, row and key shown, or
// nothing: numbers and texts travel as the server gave them, a reply of
// several result sets is never edited, a reply that changed other than one
// row is an error (the browse tab reads its page again; nothing the user ran
// is run again), every run describes its table
// again, and a reply lands only in the row it was typed in; the rows a tab
// holds are the rows as written, a tab runs one text at a time,
// comments are read as SQL reads them and JSON cells keep the server's text.
// Chromium against the test host, connected to the scripted fake server,
// whose request log shows every statement and parameter list with the
// numbers as written.

import { readFileSync } from "node:fs";
import type { Page, Route } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { writeJson } from "../src/api/replyJson";
import { COMBINED_READ_ONLY, TWO_WAYS_READ_ONLY } from "../src/views/SqlWorkbench/editableResult";
import {
  describe as describeReply,
  exactNumber,
  findFakeServer,
  ok,
  rawJson,
  rows,
  sqlRule,
  startRemoteFixture,
  type FakeServer,
  type RemoteFixture,
} from "./fakeServer";
import { findTestHost, screenshot } from "./harness";
import { LayoutPage } from "./pages/LayoutPage";
import { SqlPage } from "./pages/SqlPage";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e SQL edits: ${missing}; skipped`);

const K1 = "12345678901234567.89";
const K2 = "12345678901234568.00";
const ADDRESS = "12 Main St\nSpringfeld";
const NESTED = "SELECT id, status FROM orders /* /* */ ; SELECT id, status FROM archive; -- */";

const pk = (name: string, type: string): [string, string, boolean, boolean] => [name, type, true, false];
const col = (name: string, type: string): [string, string, boolean, boolean] => [name, type, false, true];
/** DESCRIBE answered alike whether the table is named bare (a query's text)
 *  or quoted (the browse tab). */
const described = (table: string, cols: [string, string, boolean, boolean][]) => [
  sqlRule(`DESCRIBE ${table}`, describeReply(cols)),
  sqlRule(`DESCRIBE "${table}"`, describeReply(cols)),
];
const LEDGER_ROWS = [[exactNumber(K1), "a"], [exactNumber(K2), "b"]];
const PAGES = Array.from({ length: 150 }, (_, i) => [i + 1, `s-${i + 1}`]);
const COMMENTED = "SELECT id, status FROM orders /* -- */ WHERE false UNION ALL SELECT id, status FROM archive";
const DOC = '{"n":12345678901234567890,"s":"x"}';
const ORDERED = '{"b":"x","10":2,"2":3}';
const DOC_ROWS = [[exactNumber("9007199254740993"), rawJson(DOC)], [2, rawJson(ORDERED)]];
const ORDER_TYPES = ["INT", "TEXT"];
const TICKETS = "SELECT id, status, nextval('ticket_seq') AS ticket FROM orders";
const UPDATE_ORDERS = 'UPDATE orders SET "status" = ? WHERE "id" = ?';
const UPDATE_TRIP = 'UPDATE trip SET "status" = ? WHERE "id" = ?';

/** A statement in a list of those sent: a text sent in order after the one
 *  before it, or one that the page sends alongside the statements after it,
 *  which may reach the server anywhere among those. */
type Sent = string | { alongside: string };
const alongside = (text: string): Sent => ({ alongside: text });
/** The tree's description of a table whose browse tab the same double-click
 *  opens: the tree and the tab read on their own, so the tree's DESCRIBE may
 *  reach the server before, between or after the tab's statements. */
const fromTree = alongside;
const sentText = (s: Sent) => (typeof s === "string" ? s : s.alongside);

/** Whether `got` is the ordered statements of `expected` with the ones sent
 *  alongside put in, each at some place after the ordered ones written
 *  before it. */
function inOrderBut(got: string[], expected: Sent[]): boolean {
  const ordered = expected.filter((s): s is string => typeof s === "string");
  const free = expected.flatMap((s, i) =>
    typeof s === "string" ? [] : [{ text: s.alongside, after: expected.slice(0, i).filter((e) => typeof e === "string").length }],
  );
  // `got` from `at` on is ordered[o..] and free[f..] interleaved.
  const fits = (at: number, o: number, f: number): boolean =>
    at === got.length
      ? o === ordered.length && f === free.length
      : (o < ordered.length && got[at] === ordered[o] && fits(at + 1, o + 1, f)) ||
        (f < free.length && o >= free[f].after && got[at] === free[f].text && fits(at + 1, o, f + 1));
  return fits(0, 0, 0);
}

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    sqlRule(
      "SHOW TABLES",
      ok(rows(["table", "rows"], [["ledger", 2], ["people", 1], ["v_orders", 2], ["kt", 1], ["pages", 150], ["ins", 1], ["docs", 2], ["codes", 1]])),
    ),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
    // ledger: a DECIMAL key the server sends with digits a double rounds.
    ...described("ledger", [pk("k", "DECIMAL(20,2)"), col("note", "TEXT")]),
    sqlRule("SELECT k, note FROM ledger", ok(rows(["k", "note"], LEDGER_ROWS, ["DECIMAL(20,2)", "TEXT"]))),
    sqlRule('SELECT COUNT(*) AS n FROM "ledger"', ok(rows(["n"], [[2]]))),
    sqlRule('SELECT * FROM "ledger" LIMIT 200 OFFSET 0', ok(rows(["k", "note"], LEDGER_ROWS))),
    // people: a text with a line break.
    ...described("people", [pk("id", "INT"), col("addr", "TEXT")]),
    sqlRule("SELECT id, addr FROM people", ok(rows(["id", "addr"], [[1, ADDRESS]], ["INT", "TEXT"]))),
    sqlRule('SELECT COUNT(*) AS n FROM "people"', ok(rows(["n"], [[1]]))),
    sqlRule('SELECT * FROM "people" LIMIT 200 OFFSET 0', ok(rows(["id", "addr"], [[1, ADDRESS]]))),
    // Two result sets for a text the grammar reads as one statement.
    ...described("orders", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule(
      NESTED,
      ok(rows(["id", "status"], [[1, "new"], [2, "paid"]], ["INT", "TEXT"]), rows(["id", "status"], [[1, "arch-1"], [7, "arch-7"]], ["INT", "TEXT"])),
    ),
    // v_orders: id is described as the key but stands in two rows; every
    // change reaches both.
    ...described("v_orders", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule("SELECT id, status FROM v_orders", ok(rows(["id", "status"], [[1, "new"], [1, "new-too"]], ["INT", "TEXT"]))),
    sqlRule('UPDATE v_orders SET "status" = ? WHERE "id" = ?', ok({ affected: 2 })),
    sqlRule('SELECT COUNT(*) AS n FROM "v_orders"', ok(rows(["n"], [[2]])), { times: 1 }),
    sqlRule('SELECT COUNT(*) AS n FROM "v_orders"', ok(rows(["n"], [[0]]))),
    sqlRule('SELECT * FROM "v_orders" LIMIT 200 OFFSET 0', ok(rows(["id", "status"], [[1, "a"], [1, "b"]])), { times: 1 }),
    sqlRule('SELECT * FROM "v_orders" LIMIT 200 OFFSET 0', ok(rows(["id", "status"], []))),
    sqlRule('DELETE FROM "v_orders" WHERE "id" = ?', ok({ affected: 2 })),
    // kt: re-keyed by another client between two runs.
    sqlRule("DESCRIBE kt", describeReply([pk("id", "INT"), col("code", "TEXT"), col("v", "TEXT")]), { times: 1 }),
    sqlRule("DESCRIBE kt", describeReply([col("id", "INT"), pk("code", "TEXT"), col("v", "TEXT")])),
    sqlRule("SELECT id, code, v FROM kt", ok(rows(["id", "code", "v"], [[1, "c-1", "x"]], ["INT", "TEXT", "TEXT"]))),
    // pages: 150 rows, and another table's rows in another tab; an UPDATE's
    // reply is held back until the test lets it go.
    ...described("pages", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule("SELECT id, status FROM pages", ok(rows(["id", "status"], PAGES, ["INT", "TEXT"]))),
    sqlRule("SELECT id, status FROM other", ok(rows(["id", "status"], PAGES.map(([id, s]) => [Number(id) + 900, s]), ["INT", "TEXT"]))),
    sqlRule('UPDATE pages SET "status" = ? WHERE "id" = ?', ok({ affected: 1 }), { held: true }),
    // kept: two pages of rows, one of them edited.
    ...described("kept", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule("SELECT id, status FROM kept", ok(rows(["id", "status"], PAGES, ORDER_TYPES))),
    // late: run again, the old rows edited while the page waits for the
    // reply.
    ...described("late", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule("SELECT id, status FROM late", ok(rows(["id", "status"], [[1, "new"]], ORDER_TYPES))),
    // orders read with a sequence's next values: a second run gives others.
    sqlRule("SELECT id, status FROM orders", ok(rows(["id", "status"], [[1, "new"], [2, "paid"]], ORDER_TYPES))),
    sqlRule(TICKETS, ok(rows(["id", "status", "ticket"], [[1, "new", 101], [2, "paid", 102]], ["INT", "TEXT", "BIGINT"])), { times: 1 }),
    sqlRule(TICKETS, ok(rows(["id", "status", "ticket"], [[1, "new", 103], [2, "paid", 104]], ["INT", "TEXT", "BIGINT"]))),
    // slow and fast: fast is typed while slow's reply is held.
    ...described("fast", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule("SELECT id, status FROM slow", ok(rows(["id", "status"], [[1, "slow-1"]], ORDER_TYPES))),
    sqlRule("SELECT id, status FROM fast", ok(rows(["id", "status"], [[1, "fast-1"]], ORDER_TYPES))),
    // ins: an insert the server counts as no row.
    ...described("ins", [pk("id", "INT"), col("name", "TEXT")]),
    sqlRule('SELECT COUNT(*) AS n FROM "ins"', ok(rows(["n"], [[1]]))),
    sqlRule('SELECT * FROM "ins" LIMIT 200 OFFSET 0', ok(rows(["id", "name"], [[1, "a"]]))),
    sqlRule('INSERT INTO "ins" ("id", "name") VALUES (?, ?)', ok({ affected: 0 })),
    // docs: JSON cells holding a long integer, and integer-like member names.
    ...described("docs", [pk("id", "BIGINT"), col("doc", "JSON")]),
    sqlRule("SELECT id, doc FROM docs", ok(rows(["id", "doc"], DOC_ROWS, ["BIGINT", "JSON"]))),
    sqlRule('SELECT COUNT(*) AS n FROM "docs"', ok(rows(["n"], [[2]]))),
    sqlRule('SELECT * FROM "docs" LIMIT 200 OFFSET 0', ok(rows(["id", "doc"], DOC_ROWS))),
    // trip: edited, then the page goes to the Query Designer and back.
    ...described("trip", [pk("id", "INT"), col("status", "TEXT")]),
    sqlRule("SELECT id, status FROM trip", ok(rows(["id", "status"], [[1, "new"], [2, "paid"]], ORDER_TYPES))),
    sqlRule("SELECT id, status FROM trip ORDER BY id DESC", ok(rows(["id", "status"], [[2, "paid"], [1, "new"]], ORDER_TYPES))),
    // codes: a string in an integer column.
    ...described("codes", [pk("id", "INT"), col("code", "INT")]),
    sqlRule('SELECT COUNT(*) AS n FROM "codes"', ok(rows(["n"], [[1]]))),
    sqlRule('SELECT * FROM "codes" LIMIT 200 OFFSET 0', ok(rows(["id", "code"], [[1, "42"]]))),
    // Another table's rows behind a comment; a column selected twice; a
    // table the server refuses to describe.
    sqlRule(COMMENTED, ok(rows(["id", "status"], [[1, "arch-1"], [7, "arch-7"]], ORDER_TYPES))),
    sqlRule("SELECT id, status, status FROM orders", ok(rows(["id", "status", "status"], [[1, "new", "new"], [2, "paid", "paid"]], ["INT", "TEXT", "TEXT"]))),
    sqlRule("DESCRIBE secret", { ok: false, error: "permission denied for table secret" }),
    sqlRule("SELECT id, status FROM secret", ok(rows(["id", "status"], [[1, "s"]], ORDER_TYPES))),
    { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
  ],
  default: { ok: false, error: "unknown command" },
};

describe.skipIf(missing !== null)("SQL grid edits change exactly the value, row and key shown", () => {
  let fake: FakeServer;
  let page: Page;
  let fixture: RemoteFixture;
  const sql = () => new SqlPage(page);
  const layout = () => new LayoutPage(page);
  /** The statements sent since the last mark, but the tree's own reads, with
   *  their parameters as the JSON text the application wrote. */
  const sent = () =>
    fake
      .exactSqlSince()
      .filter((r) => !r.sql.startsWith("SHOW "))
      .map((r) => (r.params === undefined ? r.sql : `${r.sql} ${writeJson(r.params)}`));
  const notice = (text: string) => layout().toast(text).last().waitFor();
  const editor = (grid: string, row: number, col: number) => sql().cell(grid, row, col).getByLabel("Cell value");
  const cellText = (grid: string, row: number, col: number) => sql().cell(grid, row, col).textContent();
  /** Runs a text in a tab of its own and waits for its grid (and, when it
   *  is described, for the key in the heading). */
  const runAlone = async (text: string, keyed = true) => {
    await page.getByTitle("New query").click();
    await sql().setSql(text);
    await sql().run();
    await page.locator(".sql-grid tbody tr").first().waitFor();
    if (keyed) await sql().keyHeading().waitFor();
  };
  const runAgain = async (key: string) => {
    const described = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"DESCRIBE '));
    await sql().run();
    await described;
    await page.locator(".sql-grid th", { hasText: `🔑 ${key}` }).waitFor();
  };
  /** Double-clicks a cell and types the texts at the end of its text (a
   *  line break for "Shift+Enter"); Enter saves. */
  const typeAtEnd = async (grid: string, row: number, col: number, texts: string[], shot?: string) => {
    await sql().cell(grid, row, col).dblclick();
    const input = editor(grid, row, col);
    await input.press("Control+End");
    for (const text of texts) await (text === "Shift+Enter" ? input.press(text) : input.pressSequentially(text));
    if (shot) await screenshot(page, shot);
    await input.press("Enter");
    await input.waitFor({ state: "detached" });
  };
  /** Opens a browse tab (the double-click's first click also opens the
   *  table in the tree, which describes it: `fromTree`). */
  const browse = async (table: string, count: string) => {
    await sql().tableName(table).dblclick();
    await sql().waitBrowserCount(count);
  };
  /** Compares the statements sent since the mark with `expected`, in its
   *  order but for those sent alongside others: each of these may reach the
   *  server anywhere among them, and is waited for, as the steps do not wait
   *  for its reply. */
  const expectSent = async (expected: Sent[]) => {
    const texts = expected.map(sentText);
    for (const one of new Set(expected.filter((s) => typeof s !== "string").map(sentText))) {
      const count = texts.filter((t) => t === one).length;
      // A watchdog: it ends early only when the statement never comes.
      await expect.poll(() => sent().filter((t) => t === one).length, { timeout: 30_000 }).toBeGreaterThanOrEqual(count);
    }
    const got = sent();
    if (!inOrderBut(got, expected)) expect(got).toEqual(texts);
  };
  /** Waits until the page has drawn twice: what a reply changes is shown. */
  const drawn = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-sql-edits-");
    ({ fake, page } = fixture);
    await sql().connectRemote(fixture.host.url, fake.port);
    await sql().dbRow("shop").click();
    await sql().tableName("ledger").waitFor();
  });

  afterAll(() => fixture?.stop());

  // [case, its steps, the statements and parameters sent]
  it.each<[string, () => Promise<void>, Sent[]]>([
    [
      "a DECIMAL key keeps its digits in the cells and the UPDATE",
      async () => {
        await runAlone("SELECT k, note FROM ledger");
        expect([await cellText(".sql-grid", 1, 1), await cellText(".sql-grid", 2, 1)]).toEqual([K1, K2]);
        await typeAtEnd(".sql-grid", 1, 2, ["2"]);
        await sql().waitCell(".sql-grid", 1, 2, "a2");
      },
      ["SELECT k, note FROM ledger", "DESCRIBE ledger", `UPDATE ledger SET "note" = ? WHERE "k" = ? ["a2",${K1}]`],
    ],
    [
      "the browse tab deletes by the DECIMAL key and exports it exactly",
      async () => {
        await browse("ledger", "2 rows");
        expect([await cellText(".table-browser", 1, 2), await cellText(".table-browser", 2, 2)]).toEqual([K1, K2]);
        const exported = [];
        for (const button of ["CSV", "JSON"]) {
          const download = page.waitForEvent("download");
          await page.getByRole("button", { name: button, exact: true }).click();
          exported.push(readFileSync((await (await download).path())!, "utf8"));
        }
        expect(exported).toEqual([
          `k,note\n${K1},a\n${K2},b`,
          `[\n  {\n    "k": ${K1},\n    "note": "a"\n  },\n  {\n    "k": ${K2},\n    "note": "b"\n  }\n]`,
        ]);
        await page.getByTitle("Delete row").first().click();
        await sql().waitBrowserCount("1 row");
        expect(await cellText(".table-browser", 1, 2)).toBe(K2);
      },
      [fromTree('DESCRIBE "ledger"'), 'DESCRIBE "ledger"', 'SELECT COUNT(*) AS n FROM "ledger"', 'SELECT * FROM "ledger" LIMIT 200 OFFSET 0', `DELETE FROM "ledger" WHERE "k" = ? [${K1}]`],
    ],
    [
      "a text with a line break is edited whole, in the query grid and the browse tab",
      async () => {
        await runAlone("SELECT id, addr FROM people");
        await sql().cell(".sql-grid", 1, 2).dblclick();
        expect(await editor(".sql-grid", 1, 2).inputValue()).toBe(ADDRESS);
        await editor(".sql-grid", 1, 2).press("Escape");
        await typeAtEnd(".sql-grid", 1, 2, ["!"]);
        await sql().waitCell(".sql-grid", 1, 2, `${ADDRESS}!`);
        await browse("people", "1 row");
        await typeAtEnd(".table-browser", 1, 3, ["Shift+Enter", "Apt 2"], "sql-edit-multi-line");
        await sql().waitCell(".table-browser", 1, 3, `${ADDRESS}\nApt 2`);
        await screenshot(page, "sql-edit-multi-line-saved");
      },
      [
        "SELECT id, addr FROM people",
        "DESCRIBE people",
        `UPDATE people SET "addr" = ? WHERE "id" = ? ${JSON.stringify([`${ADDRESS}!`, 1])}`,
        fromTree('DESCRIBE "people"'),
        'DESCRIBE "people"',
        'SELECT COUNT(*) AS n FROM "people"',
        'SELECT * FROM "people" LIMIT 200 OFFSET 0',
        `UPDATE "people" SET "addr" = ? WHERE "id" = ? ${JSON.stringify([`${ADDRESS}\nApt 2`, 1])}`,
      ],
    ],
    [
      "a nested comment, which the server reads as two statements, is read-only",
      async () => {
        await runAlone(NESTED, false);
        await sql().waitResultSets(2);
        for (const set of ["#2", "#1"]) {
          await sql().waitReadOnlyLine(TWO_WAYS_READ_ONLY);
          await sql().cell(".sql-grid", 2, 2).dblclick();
          expect(await page.locator(".sql-grid .cell-input").count()).toBe(0);
          if (set === "#2") await sql().chooseResultSet("#1");
        }
      },
      [NESTED],
    ],
    [
      "an edit that changed two rows is an error, and the query is not run again",
      async () => {
        await runAlone("SELECT id, status FROM v_orders");
        await typeAtEnd(".sql-grid", 1, 2, ["!"]);
        await notice("Update of shop.v_orders changed 2 rows, not one: the rows shown may not be what is stored now; run the query again to see them");
        await sql().waitCell(".sql-grid", 1, 2, "new");
        await sql().waitCell(".sql-grid", 2, 2, "new-too");
      },
      [
        "SELECT id, status FROM v_orders",
        "DESCRIBE v_orders",
        'UPDATE v_orders SET "status" = ? WHERE "id" = ? ["new!",1]',
      ],
    ],
    [
      "a delete that removed two rows is an error, and the page is read again",
      async () => {
        await browse("v_orders", "2 rows");
        await page.getByTitle("Delete row").first().click();
        await notice("Delete from shop.v_orders changed 2 rows, not one: the rows are read again");
        await sql().waitBrowserCount("0 rows");
      },
      [
        fromTree('DESCRIBE "v_orders"'),
        'DESCRIBE "v_orders"',
        'SELECT COUNT(*) AS n FROM "v_orders"',
        'SELECT * FROM "v_orders" LIMIT 200 OFFSET 0',
        'DELETE FROM "v_orders" WHERE "id" = ? [1]',
        'DESCRIBE "v_orders"',
        'SELECT COUNT(*) AS n FROM "v_orders"',
        'SELECT * FROM "v_orders" LIMIT 200 OFFSET 0',
      ],
    ],
    [
      "a second run describes the table again and keys on its new key",
      async () => {
        await runAlone("SELECT id, code, v FROM kt");
        await page.locator(".sql-grid th", { hasText: "🔑 id" }).waitFor();
        await typeAtEnd(".sql-grid", 1, 3, ["1"]);
        await sql().waitCell(".sql-grid", 1, 3, "x1");
        await runAgain("code");
        await typeAtEnd(".sql-grid", 1, 3, ["2"]);
        await sql().waitCell(".sql-grid", 1, 3, "x2");
      },
      [
        "SELECT id, code, v FROM kt",
        "DESCRIBE kt",
        'UPDATE kt SET "v" = ? WHERE "id" = ? ["x1",1]',
        "SELECT id, code, v FROM kt",
        "DESCRIBE kt",
        'UPDATE kt SET "v" = ? WHERE "code" = ? ["x2","c-1"]',
      ],
    ],
    [
      "a reply that comes after the page changed touches no shown row",
      async () => {
        await runAlone("SELECT id, status FROM pages");
        const replied = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"UPDATE pages'));
        await sql().cell(".sql-grid", 2, 2).dblclick();
        await editor(".sql-grid", 2, 2).fill("TYPED-FOR-ID-2");
        await sql().pagerButton("Next");
        await sql().waitCell(".sql-grid", 2, 1, "102");
        fake.release();
        await replied;
        await drawn();
        expect(await cellText(".sql-grid", 2, 2)).toBe("s-102");
      },
      ["SELECT id, status FROM pages", "DESCRIBE pages", 'UPDATE pages SET "status" = ? WHERE "id" = ? ["TYPED-FOR-ID-2",2]'],
    ],
    [
      "a reply that comes after another tab was chosen touches no shown row",
      async () => {
        await runAlone("SELECT id, status FROM other", false);
        await runAlone("SELECT id, status FROM pages");
        const replied = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"UPDATE pages'));
        await sql().cell(".sql-grid", 2, 2).dblclick();
        await editor(".sql-grid", 2, 2).fill("TYPED-FOR-ID-2");
        const described = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"DESCRIBE other"'));
        const tabs = page.locator(".query-tab");
        await tabs.nth((await tabs.count()) - 2).click();
        await sql().waitCell(".sql-grid", 2, 1, "902");
        fake.release();
        await replied;
        await described;
        await drawn();
        expect(await cellText(".sql-grid", 2, 2)).toBe("s-2");
      },
      [
        "SELECT id, status FROM other",
        "DESCRIBE other",
        "SELECT id, status FROM pages",
        "DESCRIBE pages",
        // The other tab's run is described again when it is shown, by the
        // click that also ends the edit and so sends the UPDATE.
        alongside("DESCRIBE other"),
        'UPDATE pages SET "status" = ? WHERE "id" = ? ["TYPED-FOR-ID-2",2]',
      ],
    ],
  ])("%s", async (_name, steps, statements) => {
    fake.mark();
    await steps();
    await expectSent(statements);
  });

  /** Holds the page's receipt of the reply to `text` (the host has answered
   *  it) until `release` is called. */
  const holdReply = async (text: string) => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const handler = async (route: Route) => {
      if (!(route.request().postData() ?? "").includes(JSON.stringify(text))) return route.fallback();
      const response = await route.fetch();
      await gate;
      await route.fulfill({ response });
    };
    await page.route("**/invoke", handler);
    return { release, stop: () => page.unroute("**/invoke", handler) };
  };
  const replyTo = (text: string) => page.waitForResponse((r) => (r.request().postData() ?? "").includes(JSON.stringify(text)));
  /** Downloads the browse tab's export by its button. */
  const exported = async (button: string) => {
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: button, exact: true }).click();
    return readFileSync((await (await download).path())!, "utf8");
  };

  // [case, its steps, the statements and parameters sent but DESCRIBE,
  // whose order beside a held reply the host does not fix]
  it.each<[string, () => Promise<void>, string[]]>([
    [
      "an acknowledged edit stays in the tab's rows, after another page and another tab",
      async () => {
        await runAlone("SELECT id, status FROM kept");
        await sql().editCell(".sql-grid", 0, 1, "EDITED");
        await sql().waitCell(".sql-grid", 1, 2, "EDITED");
        await sql().pagerButton("Next");
        await sql().waitCell(".sql-grid", 1, 1, "101");
        await sql().pagerButton("Previous");
        await sql().waitCell(".sql-grid", 1, 1, "1");
        expect(await cellText(".sql-grid", 1, 2)).toBe("EDITED");
        const tabs = page.locator(".query-tab");
        await page.getByTitle("New query").click();
        await tabs.nth((await tabs.count()) - 2).click();
        await sql().keyHeading().waitFor();
        expect(await cellText(".sql-grid", 1, 2)).toBe("EDITED");
      },
      ["SELECT id, status FROM kept", 'UPDATE kept SET "status" = ? WHERE "id" = ? ["EDITED",1]'],
    ],
    [
      "an edit acknowledged after a newer run's rows arrived is put into them, and nothing is run again",
      async () => {
        await runAlone("SELECT id, status FROM orders");
        const held = await holdReply(UPDATE_ORDERS);
        await sql().editCell(".sql-grid", 0, 1, "EDITED");
        await sql().setSql(TICKETS);
        await sql().run();
        await sql().waitCell(".sql-grid", 1, 3, "101");
        const delivered = replyTo(UPDATE_ORDERS);
        held.release();
        await delivered;
        await sql().waitCell(".sql-grid", 1, 2, "EDITED");
        await held.stop();
        expect([await cellText(".sql-grid", 1, 3), await cellText(".sql-grid", 2, 2), await cellText(".sql-grid", 2, 3)]).toEqual(["101", "paid", "102"]);
        await screenshot(page, "sql-edit-kept-after-newer-run");
      },
      ["SELECT id, status FROM orders", `${UPDATE_ORDERS} ["EDITED",1]`, TICKETS],
    ],
    [
      "an edit acknowledged while a newer run is out is told not shown, and nothing is run again",
      async () => {
        await runAlone("SELECT id, status FROM late");
        const held = await holdReply("SELECT id, status FROM late");
        await sql().run();
        await vi.waitFor(() => expect(sent().filter((t) => t === "SELECT id, status FROM late")).toHaveLength(2));
        await sql().editCell(".sql-grid", 0, 1, "EDITED");
        await notice("The change to shop.late was saved; the rows shown come from a later run and may not show it");
        const delivered = replyTo("SELECT id, status FROM late");
        held.release();
        await delivered;
        await held.stop();
        await page.getByRole("button", { name: "Run (F5)" }).and(page.locator(":enabled")).waitFor();
        expect(await cellText(".sql-grid", 1, 2)).toBe("new");
      },
      ["SELECT id, status FROM late", "SELECT id, status FROM late", 'UPDATE late SET "status" = ? WHERE "id" = ? ["EDITED",1]'],
    ],
    ...(
      [
        ["put into its rows", "SELECT id, status FROM trip ORDER BY id DESC"],
        ["told not shown", "SELECT id, status FROM other"],
      ] as const
    ).map(([outcome, again]): [string, () => Promise<void>, string[]] => [
      `an edit acknowledged after the Query Designer and back and a newer run is ${outcome}, and nothing is run again`,
      async () => {
        await runAlone("SELECT id, status FROM trip");
        const held = await holdReply(UPDATE_TRIP);
        await sql().editCell(".sql-grid", 0, 1, "EDITED");
        await layout().open("Query Designer");
        await page.locator(".designer-palette").waitFor();
        await layout().open("SQL");
        await sql().setSql(again);
        await sql().run();
        const intoRows = again.includes("trip");
        // The newer run's rows are shown (other than the first run's).
        await sql().waitCell(".sql-grid", 1, 1, intoRows ? "2" : "901");
        const delivered = replyTo(UPDATE_TRIP);
        held.release();
        await delivered;
        await held.stop();
        if (intoRows) {
          await sql().waitCell(".sql-grid", 2, 2, "EDITED");
          expect(await cellText(".sql-grid", 1, 2)).toBe("paid");
        } else {
          await notice("The change to shop.trip was saved; the rows shown come from a later run and may not show it");
          expect(await cellText(".sql-grid", 1, 2)).toBe("s-1");
        }
        // The tree, drawn anew, opens the database again for the cases after.
        if (!(await sql().tableName("ledger").isVisible())) await sql().dbRow("shop").click();
        await sql().tableName("ledger").waitFor();
      },
      ["SELECT id, status FROM trip", `${UPDATE_TRIP} ["EDITED",1]`, again],
    ]),
    [
      "a text changed while the tab's run is pending is not run by the shell's event; the pending run's rows are shown",
      async () => {
        await page.getByTitle("New query").click();
        await sql().setSql("SELECT id, status FROM slow");
        const held = await holdReply("SELECT id, status FROM slow");
        await sql().run();
        await vi.waitFor(() => expect(sent()).toContain("SELECT id, status FROM slow"));
        await sql().setSql("SELECT id, status FROM fast");
        await sql().emitRunShortcut();
        const delivered = replyTo("SELECT id, status FROM slow");
        held.release();
        await delivered;
        await sql().waitCell(".sql-grid", 1, 2, "slow-1");
        await held.stop();
        expect(sent().filter((t) => t.includes("fast"))).toEqual([]);
        await page.getByRole("button", { name: "Run (F5)" }).and(page.locator(":enabled")).waitFor();
        await sql().emitRunShortcut();
        await sql().waitCell(".sql-grid", 1, 2, "fast-1");
      },
      ["SELECT id, status FROM slow", "SELECT id, status FROM fast"],
    ],
    [
      "an insert the server counts as no row is an error naming the count, and the rows are read again",
      async () => {
        await browse("ins", "1 row");
        await sql().addRow();
        await sql().newRowField("id").fill("5");
        await sql().newRowField("name").fill("x");
        const reread = replyTo('SELECT * FROM "ins" LIMIT 200 OFFSET 0');
        await page.getByRole("button", { name: "Insert", exact: true }).click();
        await notice("Insert into shop.ins added 0 rows, not one: the rows are read again");
        await reread;
        expect(await layout().toast("Row inserted").count()).toBe(0);
      },
      [
        'SELECT COUNT(*) AS n FROM "ins"',
        'SELECT * FROM "ins" LIMIT 200 OFFSET 0',
        'INSERT INTO "ins" ("id", "name") VALUES (?, ?) [5,"x"]',
        'SELECT COUNT(*) AS n FROM "ins"',
        'SELECT * FROM "ins" LIMIT 200 OFFSET 0',
      ],
    ],
    [
      "a new row's JSON text that does not parse is refused, naming the column, and nothing is sent",
      async () => {
        await browse("docs", "2 rows");
        await sql().addRow();
        await sql().newRowField("id").fill("9");
        await sql().newRowField("doc").fill("not json {");
        await page.getByRole("button", { name: "Insert", exact: true }).click();
        await notice('Column "doc": not valid JSON');
        expect(await layout().toast("nothing was sent").count()).toBe(1);
        expect(await sql().newRowField("doc").inputValue()).toBe("not json {");
        await page.getByRole("button", { name: "Cancel", exact: true }).click();
      },
      ['SELECT COUNT(*) AS n FROM "docs"', 'SELECT * FROM "docs" LIMIT 200 OFFSET 0'],
    ],
    [
      "the browse tab exports a string the server sent in an integer column as a string",
      async () => {
        await browse("codes", "1 row");
        expect(await exported("JSON")).toBe('[\n  {\n    "id": 1,\n    "code": "42"\n  }\n]');
      },
      ['SELECT COUNT(*) AS n FROM "codes"', 'SELECT * FROM "codes" LIMIT 200 OFFSET 0'],
    ],
    [
      "a comment read as SQL reads it leaves another table's rows read-only",
      async () => {
        await runAlone(COMMENTED, false);
        await sql().waitReadOnlyLine(COMBINED_READ_ONLY);
        await screenshot(page, "sql-comment-read-only");
        await sql().cell(".sql-grid", 2, 2).dblclick();
        expect(await page.locator(".sql-grid .cell-input").count()).toBe(0);
      },
      [COMMENTED],
    ],
    [
      "a JSON cell is shown, edited, sent back and exported as the server wrote it",
      async () => {
        await runAlone("SELECT id, doc FROM docs");
        expect([await cellText(".sql-grid", 1, 2), await cellText(".sql-grid", 2, 2)]).toEqual([DOC, ORDERED]);
        await sql().cell(".sql-grid", 1, 2).dblclick();
        expect(await editor(".sql-grid", 1, 2).inputValue()).toBe(DOC);
        await editor(".sql-grid", 1, 2).press("Escape");
        await sql().editCell(".sql-grid", 0, 1, DOC.replace('"x"', '"y"'));
        await sql().waitCell(".sql-grid", 1, 2, DOC.replace('"x"', '"y"'));
        await screenshot(page, "sql-json-cells");
        await browse("docs", "2 rows");
        expect(await cellText(".table-browser", 2, 3)).toBe(ORDERED);
        expect(await exported("CSV")).toBe(`id,doc\n9007199254740993,"{""n"":12345678901234567890,""s"":""x""}"\n2,"{""b"":""x"",""10"":2,""2"":3}"`);
        expect(await exported("JSON")).toBe(
          [
            "[",
            "  {",
            '    "id": 9007199254740993,',
            '    "doc": {',
            '      "n": 12345678901234567890,',
            '      "s": "x"',
            "    }",
            "  },",
            "  {",
            '    "id": 2,',
            '    "doc": {',
            '      "b": "x",',
            '      "10": 2,',
            '      "2": 3',
            "    }",
            "  }",
            "]",
          ].join("\n"),
        );
      },
      [
        "SELECT id, doc FROM docs",
        `UPDATE docs SET "doc" = ? WHERE "id" = ? ${JSON.stringify([DOC.replace('"x"', '"y"'), "9007199254740993"])}`,
        'SELECT COUNT(*) AS n FROM "docs"',
        'SELECT * FROM "docs" LIMIT 200 OFFSET 0',
      ],
    ],
    [
      "a column selected twice shows an edit in both",
      async () => {
        await runAlone("SELECT id, status, status FROM orders");
        await sql().editCell(".sql-grid", 0, 1, "EDITED");
        await sql().waitCell(".sql-grid", 1, 2, "EDITED");
        expect(await cellText(".sql-grid", 1, 3)).toBe("EDITED");
      },
      ["SELECT id, status, status FROM orders", 'UPDATE orders SET "status" = ? WHERE "id" = ? ["EDITED",1]'],
    ],
    [
      "a refused DESCRIBE shows the server's text",
      async () => {
        await runAlone("SELECT id, status FROM secret", false);
        await sql().waitReadOnlyLine("read-only — the table couldn't be described: permission denied for table secret");
        await screenshot(page, "sql-describe-refused");
      },
      ["SELECT id, status FROM secret"],
    ],
  ])("%s", async (_name, steps, statements) => {
    fake.mark();
    await steps();
    expect(sent().filter((t) => !t.startsWith("DESCRIBE "))).toEqual(statements);
  });
});
