// Tabs, grids, dialogs and the designer keep the database they were opened
// for: Chromium against the test host in remote mode, connected to the
// scripted fake server, whose databases "halden" and "shop" hold tables and
// collections of the same names with different rows. The current database
// changes while something is open; the server's request log shows where each
// statement and command went.

import { writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describe as describeReply, findFakeServer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture } from "./fakeServer";
import { findTestHost, screenshot, type Host } from "./harness";
import { HeldRequests, is, type Invoke } from "./heldRequests";
import { CollectionsPage } from "./pages/CollectionsPage";
import { DesignerPage } from "./pages/DesignerPage";
import { DialogPage } from "./pages/DialogPage";
import { IndexesPage } from "./pages/IndexesPage";
import { LayoutPage } from "./pages/LayoutPage";
import { SqlPage } from "./pages/SqlPage";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e databases: ${missing}; skipped`);

/** The rows of "orders" in each database: the same table, other rows. */
const ORDERS: Record<string, unknown[][]> = { halden: [[1, 10]], shop: [[2, 20], [3, 30]] };
const DOCS: Record<string, unknown> = {
  halden: { _id: 1, _version: 1, name: "halden-doc" },
  shop: { _id: 2, _version: 1, name: "shop-doc" },
};

const perDatabase = (db: string) => [
  {
    match: { cmd: "sql", sql: 'SELECT COUNT(*) AS n FROM "orders"', db },
    reply: ok(rows(["n"], [[ORDERS[db].length]])),
  },
  {
    match: { cmd: "sql", sql: 'SELECT * FROM "orders" LIMIT 200 OFFSET 0', db },
    reply: ok(rows(["id", "qty"], ORDERS[db])),
  },
  { match: { cmd: "find", collection: "orders", db }, reply: { ok: true, data: [DOCS[db]] } },
];

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop", "archive", "fresh"] } },
    { match: { cmd: "drop_database" }, reply: { ok: true, data: "database dropped" } },
    { match: { cmd: "create_database" }, reply: { ok: true, data: "database created" } },
    // The server's default database (a request without "db") holds "orders"
    // alone; shop holds another collection as well.
    { match: { cmd: "list_collections", db: "shop" }, reply: { ok: true, data: ["orders", "shop_only"] } },
    { match: { cmd: "list_collections" }, reply: { ok: true, data: ["orders"] } },
    { match: { cmd: "create_collection" }, reply: { ok: true, data: null } },
    {
      match: { cmd: "list_indexes" },
      reply: { ok: true, data: [{ name: "qty", index_type: "field", fields: ["qty"], unique: false }] },
    },
    { match: { cmd: "create_index" }, reply: { ok: true, data: null } },
    { match: { cmd: "drop_index" }, reply: { ok: true, data: null } },
    { match: { cmd: "count" }, reply: { ok: true, data: 1 } },
    { match: { cmd: "update" }, reply: { ok: true, data: { modified: 1 } } },
    { match: { cmd: "delete" }, reply: { ok: true, data: { deleted: 1 } } },
    { match: { cmd: "insert" }, reply: { ok: true, data: { id: 9 } } },
    { match: { cmd: "drop_collection" }, reply: { ok: true, data: null } },
    { match: { cmd: "sql", sql: "SHOW TABLES", db: "archive" }, reply: { ok: false, error: "permission denied for archive" } },
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["orders", 1], ["customers", 1]]))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], [["tally", "", "SELECT 1", "sql"]]))),
    sqlRule('DESCRIBE "orders"', describeReply([["id", "INT", true, false], ["qty", "INT", false, true]])),
    sqlRule('DESCRIBE "customers"', describeReply([["id", "INT", true, false], ["name", "TEXT", false, true]])),
    sqlRule('SHOW INDEXES FROM "orders"', ok(rows(["index", "columns"], [["idx_orders_qty", "qty"]]))),
    ...perDatabase("halden"),
    ...perDatabase("shop"),
    { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
  ],
  default: { ok: false, error: "unknown command" },
};

describe.skipIf(missing !== null)("views keep the database they were opened for", () => {
  let host: Host;
  let fake: FakeServer;
  let page: Page;
  let seen = 0;
  const sql = () => new SqlPage(page);
  const layout = () => new LayoutPage(page);
  const dialog = () => new DialogPage(page);

  /** Every request since the last `mark()`, logins left out. */
  const mark = () => {
    seen = fake.requests().length;
  };
  const since = () => fake.requests().slice(seen);
  /** The SQL statements since the last `mark()`: text, parameters, database. */
  const statements = () =>
    since()
      .filter((r) => r.cmd === "sql")
      .map((r) => [r.sql, r.params ?? null, r.db]);

  /** Makes `name` current through the header's selector, as a second hand
   *  would while a dialog is open: the dialog's overlay is not in the way. */
  const selectInHeader = (name: string) => page.getByLabel("Current database").selectOption(name, { force: true });
  const currentIs = (name: string) => expect.poll(() => page.getByLabel("Current database").inputValue()).toBe(name);
  /** Holds the page's "create_database" calls at the route: `start` begins a
   *  "New database" of fresh and waits until its call is held; `finish` lets
   *  it go and waits until fresh is current. */
  async function slowNewDatabase() {
    let release: (() => void) | undefined;
    await page.route("**/invoke", async (route) => {
      if (route.request().postData()?.includes('"cmd":"create_database"')) await new Promise<void>((r) => (release = r));
      await route.continue();
    });
    return {
      async start() {
        release = undefined;
        await page.locator(".db-selector").getByTitle("New database").click();
        await dialog().field("Database name").fill("fresh");
        await dialog().click("Create", true);
        await dialog().waitClosed();
        await expect.poll(() => release !== undefined).toBe(true);
      },
      async finish() {
        release!();
        await layout().toast("Database fresh created").waitFor();
        await currentIs("fresh");
      },
    };
  }

  /** A table under a database of the tree. */
  const treeTable = (db: string, table: string) =>
    page
      .locator(".tree-db")
      .filter({ has: sql().dbRow(db) })
      .locator(".tree-table .tree-name")
      .filter({ hasText: new RegExp(`^${table}$`) });

  /** Clicks the database in the tree (making it current), a second time when
   *  the click folded it, and waits for its tables, and for the end of its
   *  load (its procedures are read after its tables): nothing of it comes
   *  after a later mark. */
  async function openInTree(db: string) {
    const wasOpen = (await sql().dbRow(db).locator(".caret").textContent()) === "▾";
    await sql().dbRow(db).click();
    if (wasOpen) await sql().dbRow(db).click();
    await currentIs(db);
    await treeTable(db, "orders").waitFor();
    await sql().dbRow(db).locator(".muted").waitFor({ state: "detached" });
  }
  /** The document commands since the last `mark()`: command, collection,
   *  database. */
  const documentCommands = () =>
    since()
      .filter((r) => ["find", "update", "delete", "insert", "drop_collection"].includes(String(r.cmd)))
      .map((r) => [r.cmd, r.collection, r.db]);

  let files: string;
  let fixture: RemoteFixture;
  let csv: string;

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-databases-");
    ({ fake, host, page, files } = fixture);
    csv = path.join(files, "more.csv");
    writeFileSync(csv, "id,qty\n7,70\n");
    await sql().connectRemote(host.url, fake.port);
    await sql().dbRow("shop").waitFor();
  });

  afterAll(() => fixture?.stop());

  it("keeps the keyboard focus inside a modal dialog: Tab and Shift+Tab never reach the page behind", async () => {
    await openInTree("shop");
    await page.getByTitle("Drop current database").click();
    await dialog().text("Drop shop?").waitFor();
    const inDialog = () => page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null);
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? "");
    expect(await inDialog()).toBe(true);
    // Forwards and backwards, more presses than the dialog has controls.
    const walked: string[] = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await inDialog()).toBe(true);
      walked.push(await focused());
    }
    expect(walked).toEqual(["Cancel", "Drop database", "Cancel", "Drop database", "Cancel", "Drop database", "Cancel"]);
    await dialog().click("Cancel");
    await dialog().waitClosed();
  });

  it("drops the database its dialog named, after the current one changed", async () => {
    await openInTree("shop");
    await page.getByTitle("Drop current database").click();
    await dialog().text("Drop shop?").waitFor();
    await selectInHeader("halden");
    await currentIs("halden");
    // The dialog still names shop.
    expect(await dialog().root().locator(".modal-title").textContent()).toBe("Drop shop?");
    mark();
    await dialog().click("Drop database");
    await layout().toast("Database shop dropped").waitFor();
    expect(since().filter((r) => r.cmd === "drop_database")).toEqual([{ cmd: "drop_database", name: "shop" }]);
  });

  it("a drop of one database confirmed in the tree, then in the header while the first is pending, is sent once", async () => {
    const seen: Invoke[] = [];
    const requests = await HeldRequests.route(page, seen);
    try {
      const { held, release } = requests.holdFirst(is("drop_database"));
      try {
        await sql().databaseMenu("archive", "Drop database");
        await dialog().text("Drop archive?").waitFor();
        await dialog().click("Drop database");
        await dialog().waitClosed();
        await held;
        await selectInHeader("archive");
        await currentIs("archive");
        await page.getByTitle("Drop current database").click();
        await dialog().text("Drop archive?").waitFor();
        await screenshot(page, "databases-drop-in-both");
        await dialog().click("Drop database");
        await dialog().waitClosed();
        await requests.fence();
        expect(seen.filter(is("drop_database"))).toEqual([{ cmd: "drop_database", args: { name: "archive" } }]);
      } finally {
        release();
      }
      await layout().toast("Database archive dropped").waitFor();
      await requests.fence();
      expect(seen.filter(is("drop_database"))).toHaveLength(1);
    } finally {
      await page.unroute("**/invoke");
    }
  });

  it("keeps a browse tab on its own database: loads, edits, deletes and reloads there; two tabs of one table in two databases", async () => {
    await openInTree("shop");
    mark();
    await treeTable("shop", "orders").dblclick();
    await sql().activeTab("shop.orders").waitFor();
    await sql().waitRows(".table-browser", 2);
    await sql().waitCell(".table-browser", 1, 3, "20");
    const onOrders = () => statements().filter(([s]) => String(s).includes('"orders"') && !String(s).startsWith("SHOW INDEXES"));
    expect(onOrders().map(([s, , db]) => [s, db])).toEqual(
      expect.arrayContaining([
        ['SELECT COUNT(*) AS n FROM "orders"', "shop"],
        ['SELECT * FROM "orders" LIMIT 200 OFFSET 0', "shop"],
      ]),
    );
    expect(onOrders().filter(([, , db]) => db !== "shop")).toEqual([]);
    // The double-click's first click also describes the table in the tree,
    // apart from the tab's reads; once its last request (the indexes) has
    // come, none of the tree's comes after the next mark.
    await expect.poll(() => statements().some(([s]) => s === 'SHOW INDEXES FROM "orders"')).toBe(true);
    // Another database becomes current through the tree.
    await openInTree("halden");
    mark();
    await sql().editCell(".table-browser", 0, 2, "21");
    await expect.poll(() => statements().some(([s]) => String(s).startsWith("UPDATE"))).toBe(true);
    await page.locator(".table-browser tbody tr").first().getByTitle("Delete row").click();
    await sql().waitRows(".table-browser", 1);
    // A reload with halden current reads shop again, all three statements.
    await page.locator(".table-browser").getByRole("button", { name: "Reload" }).click();
    await sql().waitBrowserCount("2 rows");
    expect(statements()).toEqual([
      ['UPDATE "orders" SET "qty" = ? WHERE "id" = ?', [21, 2], "shop"],
      ['DELETE FROM "orders" WHERE "id" = ?', [2], "shop"],
      ['DESCRIBE "orders"', null, "shop"],
      ['SELECT COUNT(*) AS n FROM "orders"', null, "shop"],
      ['SELECT * FROM "orders" LIMIT 200 OFFSET 0', null, "shop"],
    ]);

    // halden's orders opens a second tab with halden's rows; the first keeps
    // shop's.
    mark();
    await treeTable("halden", "orders").dblclick();
    await sql().activeTab("halden.orders").waitFor();
    await page.getByRole("button", { name: "Data: halden.orders" }).waitFor();
    await sql().waitRows(".table-browser", 1);
    await sql().waitCell(".table-browser", 1, 3, "10");
    await screenshot(page, "databases-browse-halden-orders");
    await page.locator(".query-tab", { hasText: "shop.orders" }).click();
    await page.getByRole("button", { name: "Data: shop.orders" }).waitFor();
    await sql().waitCell(".table-browser", 1, 3, "20");
    await screenshot(page, "databases-browse-shop-orders");
    await page.locator(".query-tab", { hasText: "halden.orders" }).click();
    await sql().waitCell(".table-browser", 1, 3, "10");
    await page.locator(".table-browser tbody tr").first().getByTitle("Delete row").click();
    await sql().noRows().waitFor();
    const deletes = statements().filter(([s]) => String(s).startsWith("DELETE"));
    expect(deletes).toEqual([['DELETE FROM "orders" WHERE "id" = ?', [1], "halden"]]);
    const databases = new Set(statements().filter(([s]) => String(s).includes('"orders"')).map(([, , db]) => db));
    expect([...databases].sort()).toEqual(["halden", "shop"]);
  });

  it("sends each schema tree dialog's statements to the database it was opened for", async () => {
    const dialogTitle = () => dialog().root().locator(".modal-title").textContent();
    const tableMenu = async (entry: string) => {
      await treeTable("halden", "orders").click({ button: "right" });
      await sql().menu(entry);
    };
    const editTable = {
      name: "Edit table",
      open: () => tableMenu("Edit table…"),
      title: "Edit Table orders · halden",
      confirm: async () => {
        await dialog().field("Drop qty").check();
        await dialog().click("Apply (1)");
        await layout().toast("Applied 1 change(s)").last().waitFor();
      },
      sent: ['ALTER TABLE "orders" DROP COLUMN "qty";', null, "halden"],
    };
    const cases: {
      name: string;
      open: () => Promise<void>;
      title: string;
      confirm: () => Promise<void>;
      sent: unknown[];
      /** How the current database changes while the dialog is open: the
       *  header's selector (to shop), or a slow "New database" (fresh) that
       *  makes the new one current when it ends. */
      via?: "slow create";
    }[] = [
      editTable,
      { ...editTable, name: "Edit table, then a slow New database ends", via: "slow create" },
      {
        name: "Manage indexes",
        open: () => tableMenu("Manage indexes…"),
        title: "Indexes on orders · halden",
        confirm: async () => {
          await dialog().root().getByTitle("Drop index").click();
          await layout().toast("Index idx_orders_qty dropped from orders").last().waitFor();
          await dialog().click("Close");
        },
        sent: ['DROP INDEX "idx_orders_qty";', null, "halden"],
      },
      {
        name: "New table",
        open: () => sql().databaseMenu("halden", "New table…"),
        title: "Create Table in halden",
        confirm: async () => {
          await dialog().field("Table name").fill("fresh");
          await dialog().click("Create Table");
          await layout().toast("Table fresh created in halden").last().waitFor();
        },
        sent: ["CREATE TABLE fresh (\n  id INT PRIMARY KEY AUTO_INCREMENT\n);", null, "halden"],
      },
      {
        name: "New SQL procedure",
        open: () => sql().databaseMenu("halden", "New SQL procedure…"),
        title: "New SQL Procedure · halden",
        confirm: async () => {
          await dialog().field("Name").fill("bump");
          await dialog().click("Create", true);
          await layout().toast("Procedure bump created in halden").last().waitFor();
        },
        sent: [expect.stringMatching(/^CREATE PROCEDURE bump\(\) AS\nBEGIN\n/), null, "halden"],
      },
      {
        name: "Import into an existing table",
        open: () => sql().databaseMenu("halden", "Import CSV / JSON…"),
        title: "Import CSV / JSON into halden",
        confirm: async () => {
          await host.queueDialog("open", csv);
          await dialog().click("Choose file…");
          await dialog().text("2 columns · 1 rows").waitFor();
          await page.getByRole("radio", { name: "Existing table" }).check();
          await dialog().root().getByRole("combobox", { name: "Existing table" }).selectOption("orders");
          await dialog().click("Import", true);
          await layout().toast("Imported 1 row(s) into orders").last().waitFor();
        },
        sent: ['INSERT INTO "orders" ("id", "qty") VALUES (?, ?)', [7, 70], "halden"],
      },
      {
        name: "the procedure viewer's Drop",
        open: async () => {
          await page.locator(".tree-db").filter({ has: sql().dbRow("halden") }).locator(".tree-proc").click();
        },
        title: "Procedure tally · halden",
        confirm: async () => {
          await dialog().click("Drop procedure");
          await dialog().text("Drop tally from halden?").waitFor();
          await dialog().click("Yes, do it");
          await layout().toast("Done").last().waitFor();
        },
        sent: ['DROP PROCEDURE "tally";', null, "halden"],
      },
    ];
    const slowCreate = await slowNewDatabase();
    for (const c of cases) {
      await openInTree("halden");
      if (c.via === "slow create") await slowCreate.start();
      await c.open();
      await expect.poll(dialogTitle, { message: c.name }).toBe(c.title);
      if (c.name === "Edit table") await screenshot(page, "databases-edit-table-dialog");
      if (c.via === "slow create") {
        await slowCreate.finish();
      } else {
        await selectInHeader("shop");
        await currentIs("shop");
      }
      expect(await dialogTitle(), c.name).toBe(c.title);
      mark();
      await c.confirm();
      await dialog().waitClosed();
      const changes = statements().filter(([s]) => !/^(SHOW|DESCRIBE)/.test(String(s)));
      expect(changes, c.name).toEqual([c.sent]);
    }
    await page.unroute("**/invoke");
  });

  it("keeps the collections view's dialogs on their own database and collection, named in their titles", async () => {
    const view = new CollectionsPage(page);
    await openInTree("shop");
    await layout().open("Collections");
    await view.choose("orders");
    await view.rows().filter({ hasText: "shop-doc" }).waitFor();

    // Document → Edit, saved after halden became current.
    await view.openRow("shop-doc");
    await dialog().text("Document · shop.orders").waitFor();
    await screenshot(page, "databases-document-dialog");
    await dialog().click("Edit");
    await dialog().text("Edit Document (ID: 2) · shop.orders").waitFor();
    await view.setEditorText('{"name": "shop-doc", "qty": 2}');
    await selectInHeader("halden");
    await currentIs("halden");
    mark();
    await dialog().click("Save");
    await layout().toast("Document 2 updated in shop.orders").waitFor();
    await dialog().waitClosed();
    // The document is read again there before the update.
    expect(documentCommands()).toEqual([["find", "orders", "shop"], ["update", "orders", "shop"]]);
    expect(since().find((r) => r.cmd === "update")).toMatchObject({ query: { _id: 2, _version: 1 }, update: { $set: { qty: 2 } } });

    // Insert, confirmed after shop became current again.
    await view.choose("orders");
    await view.rows().filter({ hasText: "halden-doc" }).waitFor();
    await page.getByRole("button", { name: "Insert", exact: true }).click();
    await dialog().text("Insert Document · halden.orders").waitFor();
    await view.setEditorText('{"name": "new"}');
    await selectInHeader("shop");
    await currentIs("shop");
    mark();
    await dialog().click("Insert");
    await layout().toast("Document inserted").waitFor();
    expect(documentCommands()).toEqual([["insert", "orders", "halden"]]);

    // Document → Delete after a change, and Drop Collection after a change.
    await view.choose("orders");
    await view.openRow("shop-doc");
    await selectInHeader("halden");
    await currentIs("halden");
    mark();
    await dialog().click("Delete");
    await layout().toast("Document 2 deleted from shop.orders").waitFor();
    expect(documentCommands()).toEqual([["find", "orders", "shop"], ["delete", "orders", "shop"]]);
    expect(since().find((r) => r.cmd === "delete")).toMatchObject({ query: { _id: 2, _version: 1 } });

    await view.list().locator(".list-row", { hasText: "orders" }).getByTitle("Drop collection").click();
    await dialog().text("Drop Collection · halden.orders").waitFor();
    await selectInHeader("shop");
    await currentIs("shop");
    mark();
    await dialog().click("Drop", true);
    await layout().toast("Collection orders dropped").waitFor();
    expect(documentCommands()).toEqual([["drop_collection", "orders", "halden"]]);
  });

  it("creates a collection in the database its dialog was opened for, named in its title", async () => {
    const view = new CollectionsPage(page);
    const slowCreate = await slowNewDatabase();
    // How the current database changes while the dialog is open: the
    // header's selector (to halden), or a slow "New database" started before
    // the dialog opened, which makes "fresh" current when it ends.
    for (const via of ["header", "slow create"] as const) {
      await layout().open("SQL");
      await openInTree("shop");
      await layout().open("Collections");
      await view.list().getByRole("button", { name: "shop_only", exact: true }).waitFor();
      if (via === "slow create") await slowCreate.start();
      await page.getByTitle("Create collection").click();
      await dialog().text("Create Collection · shop", true).waitFor();
      await dialog().field("Collection Name").fill("invoices");
      if (via === "slow create") {
        await slowCreate.finish();
      } else {
        await selectInHeader("halden");
        await currentIs("halden");
      }
      if (via === "header") await screenshot(page, "databases-create-collection-dialog");
      expect(await dialog().root().locator(".modal-title").textContent(), via).toBe("Create Collection · shop");
      mark();
      await dialog().click("Create", true);
      await layout().toast("Collection invoices created").last().waitFor();
      await dialog().waitClosed();
      expect(
        since().filter((r) => r.cmd === "create_collection"),
        via,
      ).toEqual([{ cmd: "create_collection", collection: "invoices", db: "shop" }]);
    }
    await page.unroute("**/invoke");
  });

  it("the indexes view lists, creates and drops in the database its commands reach, names it, and keeps it when the current one changes", async () => {
    const view = new IndexesPage(page);
    await layout().open("SQL");
    await openInTree("shop");
    mark();
    await layout().open("Indexes");
    await page.getByTestId("indexes-db").filter({ hasText: "Database: default database" }).waitFor();
    await page.getByRole("note").filter({ hasText: "Index commands name no database" }).waitFor();
    // The server default's collections, not shop's.
    await expect.poll(() => view.collection().locator("option").allTextContents()).toEqual(["Select collection...", "orders"]);
    await view.choose("orders");
    await view.rowWithCell("qty").waitFor();
    // Another database becomes current: the view stays on its own.
    await selectInHeader("halden");
    await currentIs("halden");
    await view.create("orders", "field", "total");
    await layout().toast("Index created on orders (total)").last().waitFor();
    await dialog().waitClosed();
    await screenshot(page, "databases-indexes-default-database");
    await view.rowWithCell("qty").getByRole("button", { name: "Drop" }).click();
    await dialog().click("Drop", true);
    await layout().toast(/^Index \S+ dropped from orders$/).last().waitFor();
    expect(await page.getByTestId("indexes-db").textContent()).toBe("Database: default database");
    const sent = since().filter((r) => ["list_collections", "list_indexes", "create_index", "drop_index"].includes(String(r.cmd)));
    expect(sent).toEqual([
      { cmd: "list_collections" },
      { cmd: "list_indexes", collection: "orders" },
      { cmd: "create_index", collection: "orders", field: "total" },
      { cmd: "list_indexes", collection: "orders" },
      { cmd: "list_indexes", collection: "orders" },
      { cmd: "drop_index", collection: "orders", index: "qty" },
      { cmd: "list_indexes", collection: "orders" },
    ]);
  });

  it("empties the designer's canvas on a change of database, and shows a failed table list instead of the old one", async () => {
    const designer = new DesignerPage(page);
    await layout().open("SQL");
    await openInTree("halden");
    await layout().open("Query Designer");
    await page.getByText("Tables · halden").waitFor();
    await designer.add("orders");
    await selectInHeader("shop");
    await page.getByText("Tables · shop").waitFor();
    await designer.table("orders").waitFor({ state: "detached" });
    await designer.paletteButton("orders").waitFor();
    // Nothing of halden's is left to open as a SELECT on shop.
    await designer.waitSql("-- add tables to build a query");
    expect(await page.getByRole("button", { name: "Open in editor →" }).isDisabled()).toBe(true);
    await selectInHeader("archive");
    await page.getByText("Tables · archive").waitFor();
    await page.getByRole("alert").filter({ hasText: "permission denied for archive" }).waitFor();
    expect(await designer.paletteButton("orders").count()).toBe(0);
  });
});
