// What a view shows belongs to the connection that read it: after Disconnect
// or a connection to another server nothing of it reaches either server.
// Chromium against the test host, connected in turn to two scripted fake
// servers A and B that hold the same names with other rows (and, for the
// Marrow browser, two real redis-servers); the request logs show what each
// server received after the first connection was closed.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describe as describeReply, findFakeServer, ok, rows, sqlRule, startFakeServer, type FakeServer } from "./fakeServer";
import { findTestHost, launchBrowser, screenshot, startHost, type Browser, type Host } from "./harness";
import { AggregationPage } from "./pages/AggregationPage";
import { BlobsPage } from "./pages/BlobsPage";
import { CollectionsPage } from "./pages/CollectionsPage";
import { DesignerPage } from "./pages/DesignerPage";
import { DialogPage } from "./pages/DialogPage";
import { IndexesPage } from "./pages/IndexesPage";
import { LayoutPage } from "./pages/LayoutPage";
import { MarrowPage } from "./pages/MarrowPage";
import { QueryConsolePage } from "./pages/QueryConsolePage";
import { SqlPage } from "./pages/SqlPage";
import { startRedis, type Redis } from "./redis";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e targets: ${missing}; skipped`);

const CLOSED = "This view's connection is closed";

/** A server whose every row carries its tag ("A" or "B"). */
const script = (tag: string) => ({
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    { match: { cmd: "list_collections" }, reply: { ok: true, data: ["orders"] } },
    { match: { cmd: "count" }, reply: { ok: true, data: { count: 1 } } },
    // No "_version": a save reads the document again before it changes it.
    { match: { cmd: "find" }, reply: { ok: true, data: [{ _id: 1, name: `doc-${tag}` }] } },
    { match: { cmd: "aggregate" }, reply: { ok: true, data: [{ _id: 1, name: `agg-${tag}` }] } },
    {
      match: { cmd: "list_indexes" },
      reply: { ok: true, data: [{ name: `qty_${tag}`, index_type: "field", fields: ["qty"], unique: false }] },
    },
    { match: { cmd: "list_buckets" }, reply: { ok: true, data: [`files-${tag}`] } },
    {
      match: { cmd: "list_objects" },
      reply: { ok: true, data: [{ key: `obj-${tag}`, content_type: "text/plain", size: 1, created_at: 0 }] },
    },
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["orders", 1]]))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
    ...["DESCRIBE orders", 'DESCRIBE "orders"'].map((sql) =>
      sqlRule(sql, describeReply([["id", "INT", true, false], ["status", "TEXT", false, true], ["qty", "INT", false, true]])),
    ),
    ...["SELECT id, status, qty FROM orders", 'SELECT * FROM "orders" LIMIT 200 OFFSET 0'].map((sql) =>
      sqlRule(sql, ok(rows(["id", "status", "qty"], [[1, `open-${tag}`, 1]], ["INT", "TEXT", "INT"]))),
    ),
    sqlRule('SELECT COUNT(*) AS n FROM "orders"', ok(rows(["n"], [[1]]))),
    { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
    { match: {}, reply: { ok: true, data: null } },
  ],
});

/** The requests that read nothing of a view's: what a freshly shown view
 *  asks for itself. */
const OWN_READS = new Set(["list_databases", "list_collections", "count", "list_buckets"]);
const isCatalogueSql = (r: Record<string, unknown>) => r.cmd === "sql" && /^SHOW (TABLES|PROCEDURES)$/.test(String(r.sql));

describe.skipIf(missing !== null)("a view's rows belong to the connection that read them", () => {
  let host: Host;
  let a: FakeServer;
  let b: FakeServer;
  let r1: Redis;
  let r2: Redis;
  let browser: Browser;
  let page: Page;

  const layout = () => new LayoutPage(page);
  const sql = () => new SqlPage(page);
  const dialog = () => new DialogPage(page);

  /** Connects the connection screen shown now to a fake server. */
  async function connectHere(port: number) {
    await page.getByRole("tab", { name: "Remote Server" }).click();
    await page.getByLabel("Host").fill("127.0.0.1");
    await page.getByLabel("Port").fill(String(port));
    await page.getByLabel("Username").fill("ann");
    await page.getByLabel("Password", { exact: true }).fill("secret");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.waitForURL("**/sql");
  }

  /** The next page call of a command, held until released. */
  let held: { cmd: string; release?: () => void } | null = null;
  const holdNext = (cmd: string) => {
    held = { cmd };
  };

  beforeAll(async () => {
    [a, b] = await Promise.all([startFakeServer(fakeBinary!, script("A")), startFakeServer(fakeBinary!, script("B"))]);
    [r1, r2] = await Promise.all([startRedis(), startRedis()]);
    await r1.send(["SET", "greeting", "from-r1"]);
    await r2.send(["SET", "other", "from-r2"]);
    host = await startHost(hostBinary!);
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await a?.stop();
    await b?.stop();
    await r1?.stop();
    await r2?.stop();
  });

  interface Case {
    name: string;
    /** Shows rows of A (the page is at "/sql", connected to A). */
    open: () => Promise<void>;
    /** How A stops being the page's connection: Disconnect (the default), or
     *  a connection to B from the connection screen reached by Back. */
    via?: "connect";
    /** With B connected: back to the view, and what it shows of A now. */
    after: () => Promise<void>;
  }

  const cases: Case[] = [
    {
      name: "SQL query result",
      open: async () => {
        await sql().setSql("SELECT id, status, qty FROM orders");
        await sql().run();
        await sql().waitCell(".sql-grid", 1, 2, "open-A");
        await sql().keyHeading().waitFor();
      },
      after: async () => {
        await sql().waitReadOnlyLine(`read-only — this view's connection is closed (ann@127.0.0.1:${a.port})`);
        await screenshot(page, "targets-sql-result-closed");
        // Still A's row, and no cell opens an input.
        await sql().waitCell(".sql-grid", 1, 2, "open-A");
        await sql().cell(".sql-grid", 1, 2).dblclick();
        expect(await page.locator(".sql-grid .cell-input").count()).toBe(0);
        expect(await sql().keyHeading().count()).toBe(0);
      },
    },
    {
      name: "SQL query result, then a connection to another server without Disconnect",
      via: "connect",
      open: async () => {
        await sql().setSql("SELECT id, status, qty FROM orders");
        await sql().run();
        await sql().waitCell(".sql-grid", 1, 2, "open-A");
        // The table's key is read from A after the rows (DESCRIBE): once it
        // is shown, no request of this view is left to reach A later.
        await sql().keyHeading().waitFor();
      },
      after: async () => {
        await sql().waitReadOnlyLine(`read-only — this view's connection is closed (ann@127.0.0.1:${a.port})`);
        await sql().cell(".sql-grid", 1, 2).dblclick();
        expect(await page.locator(".sql-grid .cell-input").count()).toBe(0);
      },
    },
    {
      name: "SQL browse tab",
      open: async () => {
        await sql().dbRow("halden").click();
        await sql().tableName("orders").dblclick();
        await sql().waitCell(".table-browser", 1, 3, "open-A");
        // The double-click's first click also describes the table in the
        // tree, apart from the tab's reads: its last request (the indexes)
        // has reached A, so no request of the tree is left to reach A later.
        await expect.poll(() => a.requests().some((r) => r.sql === 'SHOW INDEXES FROM "orders"')).toBe(true);
      },
      after: async () => {
        await sql().activeTab("halden.orders").waitFor();
        await page.locator(".table-browser .read-only-line", { hasText: "this view's connection is closed" }).waitFor();
        await screenshot(page, "targets-browse-closed");
        expect(await page.locator(".table-browser tbody tr").count()).toBe(0);
        expect(await page.getByRole("button", { name: "+ Add row" }).count()).toBe(0);
      },
    },
    {
      name: "Collections, with a save under way when Disconnect is pressed",
      open: async () => {
        const view = new CollectionsPage(page);
        await layout().open("Collections");
        await view.choose("orders");
        await view.openRow("doc-A");
        await dialog().click("Edit");
        await view.setEditorText('{"name": "changed"}');
        // The save reads the document again first; that read is held, and
        // Disconnect is pressed meanwhile (as a second hand would: the
        // dialog's overlay is not in the way).
        holdNext("find_documents");
        await dialog().click("Save");
        await expect.poll(() => held?.release !== undefined).toBe(true);
        await page.getByRole("button", { name: "Disconnect" }).dispatchEvent("click");
        await page.waitForURL((u) => u.pathname === "/");
        held!.release!();
        // The read was answered by A; the update that would follow is refused.
        await layout().toast(CLOSED).waitFor();
        expect(a.requests().filter((r) => r.cmd === "update")).toEqual([]);
      },
      after: async () => {
        await layout().open("Collections");
        await new CollectionsPage(page).list().getByRole("button", { name: "orders", exact: true }).waitFor();
        expect(await page.getByText("doc-A").count()).toBe(0);
      },
    },
    {
      name: "Query console",
      open: async () => {
        const view = new QueryConsolePage(page);
        await layout().open("Query");
        await view.run('{"cmd": "find", "collection": "orders"}');
        await view.rows().filter({ hasText: "doc-A" }).waitFor();
      },
      after: async () => {
        await layout().open("Query");
        await new QueryConsolePage(page).emptyState().waitFor();
      },
    },
    {
      name: "Indexes",
      open: async () => {
        const view = new IndexesPage(page);
        await layout().open("Indexes");
        await view.choose("orders");
        await view.rowWithCell("qty_A").waitFor();
      },
      after: async () => {
        await layout().open("Indexes");
        await new IndexesPage(page).noCollection().waitFor();
        expect(await page.getByText("qty_A").count()).toBe(0);
      },
    },
    {
      name: "Blobs",
      open: async () => {
        const view = new BlobsPage(page);
        await layout().open("Blobs");
        await view.choose("files-A");
        await view.row("obj-A").waitFor();
      },
      after: async () => {
        const view = new BlobsPage(page);
        await layout().open("Blobs");
        await view.buckets().getByRole("button", { name: "files-B" }).waitFor();
        expect(await page.getByText("files-A").count()).toBe(0);
      },
    },
    {
      name: "Aggregation",
      open: async () => {
        const view = new AggregationPage(page);
        await layout().open("Aggregation");
        await view.choose("orders");
        await view.run();
        await view.rows().filter({ hasText: "agg-A" }).waitFor();
      },
      after: async () => {
        await layout().open("Aggregation");
        await page.getByText("Run the pipeline to see results").waitFor();
      },
    },
    {
      name: "Query Designer",
      open: async () => {
        await layout().open("Query Designer");
        await new DesignerPage(page).add("orders");
      },
      after: async () => {
        await layout().open("Query Designer");
        await new DesignerPage(page).paletteButton("orders").waitFor();
        expect(await new DesignerPage(page).table("orders").count()).toBe(0);
      },
    },
  ];

  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
    page = await browser.newPage();
    await page.route("**/invoke", async (route) => {
      const body = route.request().postData() ?? "";
      if (held && held.release === undefined && body.includes(`"cmd":"${held.cmd}"`)) {
        const gate = held;
        await new Promise<void>((r) => (gate.release = r));
        held = null;
      }
      await route.continue();
    });
    try {
      await page.goto(host.url);
      await connectHere(a.port);
      await sql().dbRow("halden").waitFor();
      await c.open();
      // From here on A may receive nothing: its connection is closed before
      // anything else is sent.
      const fromA = a.requests().length;
      if (c.via === "connect") await page.goBack();
      else if (new URL(page.url()).pathname !== "/") await layout().disconnect();
      await page.waitForURL((u) => u.pathname === "/");
      const fromB = b.requests().length;
      await connectHere(b.port);
      await sql().dbRow("halden").waitFor();
      await c.after();
      expect(a.requests().slice(fromA)).toEqual([]);
      // B sees only what the views ask for themselves.
      const toB = b.requests().slice(fromB);
      expect(toB.filter((r) => !OWN_READS.has(String(r.cmd)) && !isCatalogueSql(r))).toEqual([]);
    } finally {
      await page.close();
    }
  });

  it("Marrow: after Disconnect and a connection to another server, nothing of the first reaches either", async () => {
    page = await browser.newPage();
    try {
      const view = new MarrowPage(page);
      await page.goto(host.url);
      await connectHere(a.port);
      await layout().open("Marrow");
      await view.connect("127.0.0.1", r1.port);
      await view.button("Scan", true).click();
      await view.keyRow("greeting").click();
      await expect.poll(() => view.field("String value").inputValue()).toBe("from-r1");
      // A new key's creation is one script, sent while the first server is
      // the connection; it is held on its way while the Marrow connection
      // is closed, and reaches the server it was sent to, nothing else.
      let release: (() => void) | undefined;
      await page.route("**/invoke", async (route) => {
        if (route.request().postData()?.includes('"EVAL"')) await new Promise<void>((r) => (release = r));
        await route.continue();
      });
      await view.openNewKey();
      await view.newKeyDialog().type("list");
      await view.newKeyDialog().field("Key").fill("fresh");
      await view.newKeyDialog().root().locator("#new-key-first").fill("x");
      await view.newKeyDialog().click("Create");
      await expect.poll(() => release !== undefined).toBe(true);
      await page.locator(".marrow-main").getByRole("button", { name: "Disconnect" }).dispatchEvent("click");
      await view.connectHint().waitFor();
      release!();
      const keysOfR1 = async () => [...((await r1.send(["KEYS", "*"]))[0] as string[])].sort();
      await expect.poll(keysOfR1).toEqual(["fresh", "greeting"]);
      await page.unroute("**/invoke");
      await view.connect("127.0.0.1", r2.port);
      await view.noKeys().waitFor();
      expect(await page.getByText("greeting").count()).toBe(0);
      await view.button("Scan", true).click();
      await view.keyRow("other").waitFor();
      expect(await keysOfR1()).toEqual(["fresh", "greeting"]);
      expect(await r2.send(["KEYS", "*"])).toEqual([["other"]]);
    } finally {
      await page.close();
    }
  });
});
