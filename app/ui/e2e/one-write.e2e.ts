// One action sends one write, however it is started again while its reply
// is pending: a key pressed twice, a double click, or a button and then a
// key. Chromium against the test host (an embedded data directory) and the
// scripted fake server (the SQL views). Every request the page sends passes
// one route, which counts it and holds the reply to the action's first write
// until the test has counted; the writes that reached the host or the server
// are then read back from there.

import type { Locator, Page } from "playwright-core";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describe as describeReply, findFakeServer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture } from "./fakeServer";
import { findTestHost, screenshotThemes, type Host } from "./harness";
import { HeldRequests, is, type Invoke } from "./heldRequests";
import { BlobsPage } from "./pages/BlobsPage";
import { CollectionsPage } from "./pages/CollectionsPage";
import { ConnectionPage } from "./pages/ConnectionPage";
import { DialogPage } from "./pages/DialogPage";
import { IndexesPage } from "./pages/IndexesPage";
import { LayoutPage } from "./pages/LayoutPage";
import { QueryConsolePage } from "./pages/QueryConsolePage";
import { SqlPage } from "./pages/SqlPage";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e one write per action: ${missing}; skipped`);

const ITEMS_INSERT = 'INSERT INTO "items" ("id") VALUES (?)';
const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden"] } },
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["items", 0]]))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
    sqlRule('DESCRIBE "items"', describeReply([["id", "INT", true, false], ["name", "TEXT", false, true]])),
    sqlRule('SHOW INDEXES FROM "items"', ok(rows(["index", "columns"], []))),
    sqlRule('SELECT COUNT(*) AS n FROM "items"', ok(rows(["n"], [[0]]))),
    sqlRule('SELECT * FROM "items" LIMIT 200 OFFSET 0', ok(rows(["id", "name"], []))),
    { match: { cmd: "sql" }, reply: ok({ affected: 1 }) },
  ],
  default: { ok: false, error: "unknown command" },
};

/** One row of the table: the view, the action and how it is started twice. */
interface Row {
  name: string;
  on: "embedded" | "remote";
  /** Opens the view and makes the action ready to start. */
  ready: () => Promise<void>;
  /** Starts the action twice; `held` resolves once its first write is held. */
  press: (held: Promise<void>) => Promise<void>;
  /** Whether a request is the action's write. */
  write: (request: Invoke) => boolean;
  /** The control that shows the action pending while its reply is held. */
  pending: () => Locator;
  /** Until the page shows the reply. */
  done: () => Promise<void>;
  /** What the host or the server holds afterwards. */
  stored?: () => Promise<void>;
  /** Screenshots of the pending state, in both themes, under this name. */
  shot?: string;
}

describe.skipIf(missing !== null)("one action sends one write", () => {
  let fixture: RemoteFixture;
  let fake: FakeServer;
  let host: Host;
  let page: Page;
  let dataDir: string;
  let connected: Row["on"] | null = null;
  /** Every request the page sent, in the order the route saw them. */
  const sent: Invoke[] = [];
  let requests: HeldRequests;

  const layout = () => new LayoutPage(page);
  const dialog = () => new DialogPage(page);
  const collections = () => new CollectionsPage(page);
  const indexes = () => new IndexesPage(page);
  const blobs = () => new BlobsPage(page);
  const consolePage = () => new QueryConsolePage(page);
  const sql = () => new SqlPage(page);
  const toast = (text: string) => layout().toast(text).last().waitFor();
  const noNotices = () => waitCount(page, "[data-testid=toast]", 0);
  const confirmButton = (name: string) => () => dialog().button(name, true);
  const runButton = () => page.getByRole("button", { name: "Run (F5)" });
  const sqlEditor = () => page.locator(".sql-editor-box .cm-content");
  const newRowId = () => page.getByLabel("id", { exact: true });

  const isSql = (text: string) => (r: Invoke) => r.cmd === "run_sql" && r.args?.sql === text;
  const count = (collection: string) => host.invoke<number>("count_documents", { collection });

  /** The view, opened afresh. */
  async function view(label: string) {
    await layout().open("Dashboard");
    await layout().open(label);
  }

  async function on(where: Row["on"]) {
    if (connected === where) return;
    if (connected !== null) await layout().disconnect();
    connected = null;
    if (where === "embedded") {
      await page.goto(host.url);
      await new ConnectionPage(page).connectEmbedded(dataDir);
    } else {
      await sql().connectRemote(host.url, fake.port);
      await sql().dbRow("halden").click();
      await sql().tableName("items").waitFor();
    }
    connected = where;
  }

  // How an action is started twice.
  const doubleClick = (target: () => Locator) => async () => target().dblclick();
  /** Focuses `target` and presses `key` twice, where the focus then is. */
  const keyTwice = (target: () => Locator, key: string) => async () => {
    await target().focus();
    await page.keyboard.press(key);
    await page.keyboard.press(key);
  };
  /** Clicks `button`; once the write is held, focuses `target` and presses `key`. */
  const buttonThenKey = (button: () => Locator, key: string, target?: () => Locator) => async (held: Promise<void>) => {
    await button().click();
    await held;
    await target?.().focus();
    await page.keyboard.press(key);
  };

  // The rows' steps to make the action ready.
  const insertDialog = (collection: string) => async () => {
    await view("Collections");
    await collections().choose(collection);
    await page.getByRole("button", { name: "Insert", exact: true }).click();
    await collections().setEditorText('{"n": 1}');
  };
  const createIndexDialog = (field: string) => async () => {
    await view("Indexes");
    await indexes().choose("ix");
    await indexes().openCreate();
    await dialog().text("Create Index on ix").waitFor();
    await dialog().part("#index-fields").fill(field);
  };
  const sqlText = (text: string) => async () => {
    await layout().open("SQL");
    await sql().setSql(text);
  };
  const newRow = (id: string) => async () => {
    await layout().open("SQL");
    await sql().tableName("items").dblclick();
    await sql().addRow();
    await newRowId().fill(id);
  };
  const sqlStored = (text: string) => async () => expect(fake.sqlSince().filter((r) => r.sql === text)).toHaveLength(1);
  const ran = () => runButton().and(page.locator(":enabled")).waitFor();
  const consoleInsert = (collection: string) => async () => {
    await view("Query");
    await consolePage().setCommand(`{"cmd": "insert", "collection": "${collection}", "doc": {"n": 1}}`);
  };

  const ROWS: Row[] = [
    {
      name: "Collections, Insert Document: a double click on Insert",
      on: "embedded",
      ready: insertDialog("ins_click"),
      press: doubleClick(confirmButton("Insert")),
      write: is("insert_document"),
      pending: confirmButton("Insert"),
      done: () => toast("Document inserted"),
      stored: async () => expect(await count("ins_click")).toBe(1),
    },
    {
      name: "Collections, Insert Document: Enter twice on the focused button",
      on: "embedded",
      ready: insertDialog("ins_enter"),
      press: keyTwice(confirmButton("Insert"), "Enter"),
      write: is("insert_document"),
      pending: confirmButton("Insert"),
      done: () => toast("Document inserted"),
      stored: async () => expect(await count("ins_enter")).toBe(1),
    },
    {
      name: "Collections, Create Collection: Enter twice",
      on: "embedded",
      ready: async () => {
        await view("Collections");
        await page.getByTitle("Create collection").click();
        await dialog().field("Collection Name").fill("made");
      },
      press: keyTwice(() => dialog().field("Collection Name"), "Enter"),
      write: is("create_collection"),
      pending: confirmButton("Create"),
      done: () => toast("Collection made created"),
      shot: "once-create-collection-pending",
    },
    {
      name: "Collections, Drop Collection: a double click on Drop",
      on: "embedded",
      ready: async () => {
        await view("Collections");
        await collections().list().locator(".list-row", { hasText: "dropped" }).getByTitle("Drop collection").click();
      },
      press: doubleClick(confirmButton("Drop")),
      write: is("drop_collection"),
      pending: confirmButton("Drop"),
      done: () => toast("Collection dropped dropped"),
    },
    {
      name: "Indexes, Create Index: Enter twice in Fields",
      on: "embedded",
      ready: createIndexDialog("a"),
      press: keyTwice(() => dialog().part("#index-fields"), "Enter"),
      write: is("create_index"),
      pending: confirmButton("Create"),
      done: () => toast("Index created on ix (a)"),
    },
    {
      name: "Indexes, Create Index: a double click on Create",
      on: "embedded",
      ready: createIndexDialog("b"),
      press: doubleClick(confirmButton("Create")),
      write: is("create_index"),
      pending: confirmButton("Create"),
      done: () => toast("Index created on ix (b)"),
    },
    {
      name: "Blobs, Create Bucket: Enter twice",
      on: "embedded",
      ready: async () => {
        await view("Blobs");
        await page.getByTitle("Create bucket").click();
        await dialog().field("Bucket Name").fill("made");
      },
      press: keyTwice(() => dialog().field("Bucket Name"), "Enter"),
      write: is("create_bucket"),
      pending: confirmButton("Create"),
      done: () => toast("Bucket made created"),
    },
    {
      name: "Blobs, Upload: a double click on Upload",
      on: "embedded",
      ready: async () => {
        await view("Blobs");
        await blobs().choose("files");
        await blobs().openUpload();
        await blobs().uploadDialog().key().fill("note.txt");
        await blobs().uploadDialog().content().fill("x");
      },
      press: doubleClick(confirmButton("Upload")),
      write: is("put_object"),
      pending: confirmButton("Upload"),
      done: () => toast("Object note.txt uploaded to files"),
    },
    {
      name: "Blobs, Delete Bucket: a double click on Delete",
      on: "embedded",
      ready: async () => {
        await view("Blobs");
        await blobs().buckets().locator(".list-row", { hasText: "gone" }).getByTitle("Delete bucket").click();
      },
      press: doubleClick(confirmButton("Delete")),
      write: is("delete_bucket"),
      pending: confirmButton("Delete"),
      done: () => toast("Bucket gone deleted"),
      shot: "once-delete-bucket-pending",
    },
    {
      name: "Query console, an insert: Ctrl+Enter twice",
      on: "embedded",
      ready: consoleInsert("console_keys"),
      press: async () => {
        await page.keyboard.press("ControlOrMeta+Enter");
        await page.keyboard.press("ControlOrMeta+Enter");
      },
      write: is("execute_raw_command"),
      pending: () => consolePage().runButton(),
      done: () => consolePage().runButton().and(page.locator(":enabled")).waitFor(),
      stored: async () => expect(await count("console_keys")).toBe(1),
    },
    {
      name: "Query console, an insert: Run, then Ctrl+Enter",
      on: "embedded",
      ready: consoleInsert("console_run"),
      press: buttonThenKey(() => consolePage().runButton(), "ControlOrMeta+Enter"),
      write: is("execute_raw_command"),
      pending: () => consolePage().runButton(),
      done: () => consolePage().runButton().and(page.locator(":enabled")).waitFor(),
      stored: async () => expect(await count("console_run")).toBe(1),
    },
    ...(
      [
        ["F5 twice", keyTwice(sqlEditor, "F5")],
        ["Ctrl+Enter twice", keyTwice(sqlEditor, "Control+Enter")],
        ["Run, then F5", buttonThenKey(runButton, "F5", sqlEditor)],
        [
          "Run, then the shell's run event",
          async (held: Promise<void>) => {
            await runButton().click();
            await held;
            await sql().emitRunShortcut();
          },
        ],
      ] as const
    ).map(([how, press], i): Row => {
      const text = `INSERT INTO log VALUES (${i + 1})`;
      return {
        name: `SQL editor, an INSERT: ${how}`,
        on: "remote",
        ready: sqlText(text),
        press,
        write: isSql(text),
        pending: runButton,
        done: ran,
        stored: sqlStored(text),
      };
    }),
    {
      name: 'SQL browse tab, "+ Add row": Enter twice',
      on: "remote",
      ready: newRow("1"),
      press: keyTwice(newRowId, "Enter"),
      write: isSql(ITEMS_INSERT),
      pending: () => page.getByRole("button", { name: "Insert", exact: true }),
      done: () => toast("Row inserted"),
      stored: sqlStored(ITEMS_INSERT),
    },
    {
      name: 'SQL browse tab, "+ Add row": Insert, then Enter',
      on: "remote",
      ready: newRow("2"),
      press: buttonThenKey(() => page.getByRole("button", { name: "Insert", exact: true }), "Enter", newRowId),
      write: isSql(ITEMS_INSERT),
      pending: () => page.getByRole("button", { name: "Insert", exact: true }),
      done: () => toast("Row inserted"),
      stored: sqlStored(ITEMS_INSERT),
    },
  ];

  /** The writes of `row` the page sent since `from`. */
  const writes = (from: number, write: (r: Invoke) => boolean) => sent.slice(from).filter(write).length;

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-one-write-");
    ({ fake, host, page } = fixture);
    dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    for (const name of ["ins_click", "ins_enter", "dropped", "taken", "ix"]) await host.invoke("create_collection", { name });
    for (const name of ["files", "gone"]) await host.invoke("create_bucket", { name });
    requests = await HeldRequests.route(page, sent);
  });

  afterAll(() => fixture?.stop());

  it.each(ROWS.map((r) => [r.name, r] as const))("%s", async (_, row) => {
    await on(row.on);
    await row.ready();
    await noNotices();
    const from = sent.length;
    fake.mark();
    const { held, release } = requests.holdFirst(row.write);
    try {
      await row.press(held);
      await held;
      await requests.fence();
      expect(writes(from, row.write)).toBe(1);
      await row.pending().and(page.locator(":disabled")).waitFor();
      if (row.shot) await screenshotThemes(page, row.shot);
    } finally {
      release();
    }
    await row.done();
    await requests.fence();
    expect(writes(from, row.write)).toBe(1);
    await row.stored?.();
  });

  it("a create the host refuses, then one press: exactly one more request", async () => {
    await on("embedded");
    await view("Collections");
    await page.getByTitle("Create collection").click();
    const name = dialog().field("Collection Name");
    await name.fill("taken");
    await noNotices();
    const from = sent.length;
    const { held, release } = requests.holdFirst(is("create_collection"));
    try {
      await keyTwice(() => name, "Enter")();
      await held;
      await requests.fence();
      expect(writes(from, is("create_collection"))).toBe(1);
    } finally {
      release();
    }
    await toast("already exists");
    await confirmButton("Create")().and(page.locator(":enabled")).waitFor();
    await name.fill("taken_then_free");
    await name.press("Enter");
    await toast("Collection taken_then_free created");
    await requests.fence();
    expect(sent.slice(from).filter(is("create_collection")).map((r) => r.args?.name)).toEqual(["taken", "taken_then_free"]);
  });
});
