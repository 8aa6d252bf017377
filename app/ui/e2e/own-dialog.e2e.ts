// A write's end reaches only the dialog it began in, and keys reach only the
// dialog in front. Chromium against the test host (an embedded data
// directory, and redis-server for the key-value view) and the scripted fake
// server (the SQL views). Every request the page sends passes one route,
// which counts it and can hold the reply to one write until the test lets it
// go; a request the route answers itself shows that every request sent
// before it has been seen, so the counts wait on no timer.

import type { Locator, Page } from "playwright-core";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { writeFileSync } from "node:fs";
import { createTableSql, newColumn } from "../src/views/SqlWorkbench/schema";
import { findFakeServer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture } from "./fakeServer";
import { findTestHost, screenshotThemes, type Host } from "./harness";
import { HeldRequests, is, type Invoke } from "./heldRequests";
import { CollectionsPage } from "./pages/CollectionsPage";
import { ConnectionPage } from "./pages/ConnectionPage";
import { DialogPage } from "./pages/DialogPage";
import { IndexesPage } from "./pages/IndexesPage";
import { LayoutPage } from "./pages/LayoutPage";
import { MarrowPage } from "./pages/MarrowPage";
import { QueryConsolePage } from "./pages/QueryConsolePage";
import { ImportDialog } from "./pages/SqlDialogs";
import { SqlPage } from "./pages/SqlPage";
import { startRedis, type Redis } from "./redis";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e own dialog: ${missing}; skipped`);

/** The table whose create the server never answers: its connection closes
 *  once the statement has come, so the outcome is unknown. */
const LOST_TABLE = createTableSql("t_lost", [{ ...newColumn(), name: "id", primaryKey: true, autoInc: true }])!;

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    sqlRule(LOST_TABLE, ok({ affected: 0 }), { close: "before" }),
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], [["items", 0]]))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
    { match: { cmd: "sql" }, reply: ok({ affected: 0 }) },
  ],
  default: { ok: false, error: "unknown command" },
};

/** One row of the table: a dialog's write held back while the dialog is
 *  cancelled and a second dialog is opened and filled in. */
interface Row {
  name: string;
  on: "embedded" | "remote";
  /** Opens the first dialog and fills it in. */
  first: () => Promise<void>;
  /** The first dialog's confirm. */
  confirm: () => Locator;
  /** Whether a request is one of the row's two writes, and the second. */
  write: (r: Invoke) => boolean;
  second: (r: Invoke) => boolean;
  /** Closes the first dialog while its write is pending. */
  cancel: () => Promise<void>;
  /** Opens the second dialog and fills it in. */
  open: () => Promise<void>;
  /** Checks that the second dialog is open with what was typed into it. */
  typed: () => Promise<void>;
  /** The second dialog's confirm. */
  secondConfirm: () => Locator;
  /** The notices of the first and the second write, naming their targets. */
  notices: [string, string];
  /** What the host or the server holds afterwards. */
  stored?: () => Promise<void>;
  /** Screenshots of the two dialogs' states, in both themes, under this name. */
  shot?: string;
}

describe.skipIf(missing !== null)("a write's end reaches only its own dialog; keys reach only the dialog in front", () => {
  let fixture: RemoteFixture;
  let fake: FakeServer;
  let host: Host;
  let redis: Redis;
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
  const marrow = () => new MarrowPage(page);
  const consolePage = () => new QueryConsolePage(page);
  const sql = () => new SqlPage(page);
  const dialogs = () => page.getByRole("dialog");
  const noDialog = () => waitCount(page, "[role=dialog]", 0);
  /** Until the page has shown a notice that reads `text` (every notice
   *  shown since the page loaded is kept, so one that has gone counts). */
  const notice = (text: string) =>
    page.waitForFunction((t) => (window as unknown as { __notices: string[] }).__notices.includes(t), text);

  const arg = (name: string) => (r: Invoke) => r.args?.[name];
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

  /** The key-value view, connected. The host's key-value connection
   *  outlives a change of the database's connection, and the view finds it
   *  again: the host is asked whether it holds one. */
  async function marrowView() {
    const { connected } = await host.invoke<{ connected: boolean }>("marrow_status");
    await view("Marrow");
    if (!connected) await marrow().connect("127.0.0.1", redis.port);
    await page.getByTitle("New key").waitFor();
  }

  const insertDialog = (text: string) => async () => {
    await page.getByRole("button", { name: "Insert", exact: true }).click();
    await collections().setEditorText(text);
  };
  const createIndexDialog = (field: string) => async () => {
    await indexes().openCreate();
    await dialog().text("Create Index on ix").waitFor();
    await dialog().part("#index-fields").fill(field);
  };
  const newKeyDialog = (key: string, value: string) => async () => {
    await page.getByTitle("New key").click();
    await marrow().newKeyDialog().field("Key").fill(key);
    await marrow().newKeyDialog().part("#new-key-first").fill(value);
  };
  const cancel = async () => {
    await dialog().click("Cancel", true);
    await noDialog();
  };
  const isSql = (prefix: string) => (r: Invoke) => r.cmd === "run_sql" && String(r.args?.sql).startsWith(prefix);

  const ROWS: Row[] = [
    {
      name: "Collections, Insert Document: Insert, Cancel, Insert again",
      on: "embedded",
      first: async () => {
        await view("Collections");
        await collections().choose("ins");
        await insertDialog('{"doc": "A"}')();
      },
      confirm: () => dialog().button("Insert", true),
      write: is("insert_document"),
      second: (r) => JSON.stringify(r.args?.doc) === '{"doc":"B"}',
      cancel,
      open: insertDialog('{"doc": "B"}'),
      typed: async () => expect(await dialog().editorText()).toBe('{"doc": "B"}'),
      secondConfirm: () => dialog().button("Insert", true),
      notices: ["Document inserted into halden.ins", "Document inserted into halden.ins"],
      stored: async () => expect(await count("ins")).toBe(2),
      shot: "own-dialog-insert",
    },
    {
      name: "Collections, Drop Collection: gone2, Cancel, then ixc",
      on: "embedded",
      first: async () => {
        await view("Collections");
        await collections().list().locator(".list-row", { hasText: "gone2" }).getByTitle("Drop collection").click();
      },
      confirm: () => dialog().button("Drop", true),
      write: is("drop_collection"),
      second: (r) => arg("name")(r) === "ixc",
      cancel,
      open: async () => {
        await collections().list().locator(".list-row", { hasText: "ixc" }).getByTitle("Drop collection").click();
      },
      typed: async () => expect(await dialog().text('Are you sure you want to drop "ixc"', false).count()).toBe(1),
      secondConfirm: () => dialog().button("Drop", true),
      notices: ["Collection gone2 dropped", "Collection ixc dropped"],
      stored: async () => {
        const names = await host.invoke<string[]>("list_collections", {});
        expect(names.filter((n) => n === "gone2" || n === "ixc")).toEqual([]);
      },
    },
    {
      name: "Collections, a document's Delete: the viewer closed, then another document's viewer",
      on: "embedded",
      first: async () => {
        await view("Collections");
        await collections().choose("docs");
        await collections().openRow("first");
      },
      confirm: () => dialog().button("Delete", true),
      write: is("delete_documents"),
      second: (r) => JSON.stringify(r.args?.query).includes('"second"'),
      cancel: async () => {
        await dialog().click("Close", true);
        await noDialog();
      },
      open: () => collections().openRow("second"),
      typed: async () => {
        const shown = await dialog().root().textContent();
        expect([shown?.includes("second"), shown?.includes("first")]).toEqual([true, false]);
      },
      secondConfirm: () => dialog().button("Delete", true),
      notices: ["Document 1 deleted from halden.docs", "Document 2 deleted from halden.docs"],
      stored: async () => expect(await count("docs")).toBe(0),
    },
    {
      name: "Indexes, Create Index: Create, Cancel, Create Index again with another field",
      on: "embedded",
      first: async () => {
        await view("Indexes");
        await indexes().choose("ix");
        await createIndexDialog("a")();
      },
      confirm: () => dialog().button("Create", true),
      write: is("create_index"),
      second: (r) => arg("field")(r) === "b",
      cancel,
      open: createIndexDialog("b"),
      typed: async () => expect(await dialog().part("#index-fields").inputValue()).toBe("b"),
      secondConfirm: () => dialog().button("Create", true),
      notices: ["Index created on ix (a)", "Index created on ix (b)"],
    },
    {
      name: "SQL, Create Table, Cancel, then New SQL procedure",
      on: "remote",
      first: async () => {
        await layout().open("SQL");
        await sql().databaseMenu("halden", "New table…");
        await page.getByLabel("Table name").fill("t_first");
      },
      confirm: () => dialog().button("Create Table", true),
      write: (r) => isSql("CREATE TABLE")(r) || isSql("CREATE PROCEDURE")(r),
      second: isSql("CREATE PROCEDURE"),
      cancel,
      open: async () => {
        await sql().databaseMenu("halden", "New SQL procedure…");
        await dialog().field("Name").fill("p_second");
      },
      typed: async () => expect(await dialog().field("Name").inputValue()).toBe("p_second"),
      secondConfirm: () => dialog().button("Create", true),
      notices: ["Table t_first created in halden", "Procedure p_second created in halden"],
      stored: async () => {
        const created = fake.sqlSince().filter((r) => r.sql.startsWith("CREATE"));
        expect(created.map((r) => /^CREATE (TABLE|PROCEDURE) "?(\w+)/.exec(r.sql)?.[2])).toEqual(["t_first", "p_second"]);
      },
    },
    {
      name: "Key-value, New key: Create, Cancel, New key again",
      on: "embedded",
      first: async () => {
        await marrowView();
        await newKeyDialog("k_first", "1")();
      },
      confirm: () => dialog().button("Create", true),
      write: (r) => r.cmd === "marrow_exec" && (r.args?.args as string[] | undefined)?.[0] === "SET",
      second: (r) => (r.args?.args as string[])[1] === "k_second",
      cancel,
      open: newKeyDialog("k_second", "2"),
      typed: async () => {
        expect(await marrow().newKeyDialog().field("Key").inputValue()).toBe("k_second");
        expect(await marrow().newKeyDialog().part("#new-key-first").inputValue()).toBe("2");
      },
      secondConfirm: () => dialog().button("Create", true),
      notices: ["Key k_first created", "Key k_second created"],
      stored: async () => expect(await redis.send(["GET", "k_first"], ["GET", "k_second"])).toEqual(["1", "2"]),
    },
  ];

  /** The requests the page sent since `from` that `write` matches. */
  const writes = (from: number, write: (r: Invoke) => boolean) => sent.slice(from).filter(write);

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-own-dialog-");
    ({ fake, host, page } = fixture);
    redis = await startRedis();
    dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    for (const name of ["ins", "gone2", "ixc", "ix", "console", "twice"]) await host.invoke("create_collection", { name });
    for (const name of ["first", "second"]) await host.invoke("insert_document", { collection: "docs", doc: { name } });
    await host.invoke("insert_document", { collection: "console", doc: { name: "kept" } });
    await host.invoke("insert_document", { collection: "lone", doc: { name: "only" } });
    await host.invoke("insert_document", { collection: "esc", doc: { name: "esc_doc" } });
    await host.invoke("create_index", { collection: "ix", field: "kept" });
    await host.invoke("create_bucket", { name: "esc_bucket" });
    await host.invoke("put_object", { bucket: "esc_bucket", key: "esc.txt", dataB64: Buffer.from("esc").toString("base64") });
    // Every notice the page shows, kept past its leaving.
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { __notices: string[] }).__notices = seen;
      new MutationObserver(() => {
        document.querySelectorAll<HTMLElement>("[data-testid=toast]").forEach((el) => {
          if (el.dataset.seen) return;
          el.dataset.seen = "1";
          seen.push(el.textContent ?? "");
        });
      }).observe(document, { childList: true, subtree: true });
    });
    requests = await HeldRequests.route(page, sent);
  });

  afterAll(async () => {
    await fixture?.stop();
    await redis?.stop();
  });

  it.each(ROWS.map((r) => [r.name, r] as const))("%s", async (_, row) => {
    await on(row.on);
    await row.first();
    const from = sent.length;
    fake.mark();
    const { held, release } = requests.holdFirst(row.write);
    try {
      await row.confirm().click();
      await held;
      await row.cancel();
      await row.open();
      await row.typed();
      // The second dialog is its own: the first write does not make it wait.
      expect(await row.secondConfirm().isEnabled()).toBe(true);
      if (row.shot) await screenshotThemes(page, `${row.shot}-second-open`);
    } finally {
      release();
    }
    await notice(row.notices[0]);
    // The first write's end closed nothing and cleared nothing.
    expect(await dialogs().count()).toBe(1);
    await row.typed();
    if (row.shot) await screenshotThemes(page, `${row.shot}-first-ended`);
    await requests.fence();
    expect(writes(from, row.write)).toHaveLength(1);
    await row.secondConfirm().click();
    await notice(row.notices[1]);
    await noDialog();
    await requests.fence();
    expect(writes(from, row.write).map(row.second)).toEqual([false, true]);
    await row.stored?.();
  });

  // [the dialog, the view it is in, how it is opened there, its confirm,
  //  the write, the write's notice, the writes sent in all once the second
  //  confirm has acted after the first write ended]
  it.each<[string, () => Promise<void>, () => Promise<void>, string, string, string, string[]]>([
    [
      "Drop Collection",
      () => view("Collections"),
      () => collections().list().locator(".list-row", { hasText: "twice" }).getByTitle("Drop collection").click(),
      "Drop",
      "drop_collection",
      "Collection twice dropped",
      // Cancel, reopen and confirm are a second deliberate action: a second drop.
      ["drop_collection", "drop_collection"],
    ],
    [
      "a document's Delete",
      async () => {
        await view("Collections");
        await collections().choose("lone");
      },
      () => collections().openRow("only"),
      "Delete",
      "delete_documents",
      "Document 1 deleted from halden.lone",
      // The second delete reads the document first, finds it gone, says so
      // and sends no delete.
      ["delete_documents"],
    ],
  ])("%s held while the same target's write is pending says why; its confirm then acts once more", async (what, show, open, confirm, write, done, sentAfter) => {
    await on("embedded");
    await show();
    await open();
    const from = sent.length;
    const { held, release } = requests.holdFirst(is(write));
    const shot = `own-dialog-held-${write}`;
    try {
      await dialog().button(confirm, true).click();
      await held;
      await dialog().click(write === "drop_collection" ? "Cancel" : "Close", true);
      await noDialog();
      await open();
      await dialog().text("begun earlier is still under way.").waitFor();
      expect(await dialog().button(confirm, true).isDisabled(), what).toBe(true);
      await screenshotThemes(page, shot);
    } finally {
      release();
    }
    await notice(done);
    await dialog().button(confirm, true).and(page.locator(":enabled")).waitFor();
    expect(await dialog().text("still under way").count()).toBe(0);
    await screenshotThemes(page, `${shot}-ended`);
    await dialog().button(confirm, true).click();
    await noDialog();
    if (write === "delete_documents") await notice("Document 1 in halden.lone: The document no longer exists");
    await requests.fence();
    expect(writes(from, is(write)).map((r) => r.cmd)).toEqual(sentAfter);
  });

  it("the shell's run event and F5 behind a SQL dialog run nothing; in front they run the tab's statement once", async () => {
    await on("remote");
    await layout().open("SQL");
    const text = "INSERT INTO log VALUES (14)";
    await sql().setSql(text);
    fake.mark();
    const ran = () => fake.sqlSince().filter((r) => r.sql === text);

    await sql().databaseMenu("halden", "New SQL procedure…");
    await dialog().field("Name").fill("p_keys");
    await sql().emitRunShortcut();
    await page.locator(".proc-editor .cm-content").click();
    await page.keyboard.press("F5");
    await page.keyboard.press("Control+Enter");
    await cancel();
    await sql().databaseMenu("halden", "New table…");
    await sql().emitRunShortcut();
    await requests.fence();
    expect(await dialogs().count()).toBe(1);
    expect(sent.filter((r) => r.cmd === "run_sql" && r.args?.sql === text)).toEqual([]);
    expect(ran()).toEqual([]);
    await cancel();

    // With no dialog open, the event runs the statement, once.
    await sql().emitRunShortcut();
    await page.getByRole("button", { name: "Run (F5)" }).and(page.locator(":enabled")).waitFor();
    await requests.fence();
    expect(sent.filter((r) => r.cmd === "run_sql" && r.args?.sql === text)).toHaveLength(1);
  });

  it("Ctrl+Enter in the query console's Edit Document dialog saves the edit; the console's command is not run", async () => {
    await on("embedded");
    await view("Query");
    await consolePage().run('{"cmd": "find", "collection": "console"}');
    await consolePage().waitRows(1);
    // An insert typed into the console but never run.
    await consolePage().setCommand('{"cmd": "insert", "collection": "console", "doc": {"name": "typed"}}');
    const from = sent.length;
    await consolePage().rows().first().click();
    await dialog().setEditor('{"name": "edited"}');
    await page.keyboard.press("ControlOrMeta+Enter");
    await notice("Document 1 updated in console");
    await noDialog();
    await consolePage().runButton().and(page.locator(":enabled")).waitFor();
    await requests.fence();
    const commands = writes(from, is("execute_raw_command")).map((r) => (r.args?.command as { cmd: string }).cmd);
    expect(commands).toEqual(["find", "update", "find"]);
    expect(await count("console")).toBe(1);
    const [doc] = await host.invoke<{ name: string }[]>("find_documents", { params: { collection: "console", query: {} } });
    expect(doc.name).toBe("edited");
  });

  /** Whether a request may change something: none but reads. */
  const writesAnything = (r: Invoke) =>
    r.cmd === "run_sql"
      ? !/^(SHOW|DESCRIBE|SELECT)\b/.test(String(r.args?.sql))
      : !/^(list_|get_|find_|count_|search_|marrow_(scan|get|status)$)/.test(r.cmd);
  const buckets = () => page.getByRole("list", { name: "Buckets" });
  /** The blobs view with its one bucket chosen. */
  const bucket = async () => {
    await view("Blobs");
    await buckets().getByRole("button", { name: "esc_bucket" }).click();
  };
  const sqlView = async () => {
    await layout().open("SQL");
    await sql().tableName("items").waitFor();
  };
  /** The SQL view with an entry of a table's or a database's menu chosen. */
  const tableEntry = (entry: string) => async () => {
    await sqlView();
    await sql().tableMenu("items", entry);
  };
  const databaseEntry = (db: string, entry: string) => async () => {
    await sqlView();
    await sql().databaseMenu(db, entry);
  };

  // [the dialog, where, opens it over its view]
  it.each<[string, Row["on"], () => Promise<void>]>([
    ["Key-value, New key", "embedded", async () => {
      await marrowView();
      await newKeyDialog("k_never", "1")();
    }],
    ["Key-value, Rename key", "embedded", async () => {
      await redis.send(["SET", "k_esc", "v"]);
      await marrowView();
      await marrow().filter("k_esc");
      await marrow().choose("k_esc");
      await marrow().button("Rename", true).click();
      await dialog().field("New key name").fill("k_never");
    }],
    ["Collections, New collection", "embedded", async () => {
      await view("Collections");
      await page.getByTitle("Create collection").click();
      await dialog().field("Collection Name").fill("never");
    }],
    ["Collections, Insert Document", "embedded", async () => {
      await view("Collections");
      await collections().choose("ins");
      await insertDialog('{"doc": "escaped"}')();
    }],
    ["Collections, Drop Collection", "embedded", async () => {
      await view("Collections");
      await collections().list().locator(".list-row", { hasText: "console" }).getByTitle("Drop collection").click();
    }],
    ["Collections, a document", "embedded", async () => {
      await view("Collections");
      await collections().choose("esc");
      await collections().openRow("esc_doc");
    }],
    ["Collections, Edit Document", "embedded", async () => {
      await view("Collections");
      await collections().choose("esc");
      await collections().openRow("esc_doc");
      await dialog().click("Edit", true);
      await dialog().text(/^Edit Document/).waitFor();
      await collections().setEditorText('{"name": "escaped"}');
    }],
    ["Indexes, Create Index", "embedded", async () => {
      await view("Indexes");
      await indexes().choose("ix");
      await createIndexDialog("never")();
    }],
    ["Indexes, Drop Index", "embedded", async () => {
      await view("Indexes");
      await indexes().choose("ix");
      await indexes().rowWithCell("kept").getByRole("button", { name: "Drop" }).click();
    }],
    ["Blobs, Create bucket", "embedded", async () => {
      await view("Blobs");
      await page.getByTitle("Create bucket").click();
      await dialog().field("Bucket Name").fill("never");
    }],
    ["Blobs, Upload", "embedded", async () => {
      await bucket();
      await page.getByRole("button", { name: "Upload" }).click();
      await dialog().field("Key").fill("never.txt");
    }],
    ["Blobs, an object", "embedded", async () => {
      await bucket();
      await page.locator(".objects-table tbody tr", { hasText: "esc.txt" }).getByRole("button", { name: "View" }).click();
    }],
    ["Blobs, Delete bucket", "embedded", async () => {
      await bucket();
      await buckets().getByTitle("Delete bucket").click();
    }],
    ["Query, Edit Document", "embedded", async () => {
      await view("Query");
      await consolePage().run('{"cmd": "find", "collection": "esc"}');
      await consolePage().waitRows(1);
      await consolePage().rows().first().click();
      await dialog().setEditor('{"name": "escaped"}');
    }],
    ["SQL, New table", "remote", async () => {
      await sqlView();
      await sql().databaseMenu("halden", "New table…");
      await page.getByLabel("Table name").fill("t_never");
    }],
    ["SQL, Edit table", "remote", tableEntry("Edit table…")],
    ["SQL, Manage indexes", "remote", tableEntry("Manage indexes…")],
    ["SQL, Import", "remote", databaseEntry("halden", "Import CSV / JSON…")],
    ["SQL, Truncate", "remote", tableEntry("Truncate (delete all rows)")],
    ["SQL, Drop table", "remote", tableEntry("Drop table")],
    ["SQL, New SQL procedure", "remote", async () => {
      await sqlView();
      await sql().databaseMenu("halden", "New SQL procedure…");
      await dialog().field("Name").fill("p_never");
    }],
    ["SQL, New database in the tree", "remote", async () => {
      await sqlView();
      await sql().newDatabase();
      await dialog().field("Database name").fill("never");
    }],
    ["SQL, Drop database in the tree", "remote", databaseEntry("shop", "Drop database")],
    ["the header's New database", "remote", async () => {
      await sqlView();
      await page.locator(".db-selector").getByTitle("New database").click();
      await dialog().field("Database name").fill("never");
    }],
    ["the header's Drop database", "remote", async () => {
      await sqlView();
      await page.getByLabel("Current database").selectOption("shop");
      await page.getByTitle("Drop current database").click();
    }],
  ])("Escape over %s cancels it, as Cancel does, and sends nothing", async (_, where, open) => {
    await on(where);
    await open();
    await dialogs().waitFor();
    const from = sent.length;
    await page.keyboard.press("Escape");
    await noDialog();
    await requests.fence();
    expect(sent.slice(from).filter(writesAnything)).toEqual([]);
    if (await page.getByLabel("Current database").isVisible()) await page.getByLabel("Current database").selectOption("halden");
  });

  it("Escape over a pending write does what Cancel does then: the insert's dialog closes and its write ends once; the import's stays", async () => {
    await on("embedded");
    await view("Collections");
    await collections().choose("ins");
    await insertDialog('{"doc": "pending"}')();
    let from = sent.length;
    let hold = requests.holdFirst(is("insert_document"));
    try {
      await dialog().button("Insert", true).click();
      await hold.held;
      await page.keyboard.press("Escape");
      await noDialog();
    } finally {
      hold.release();
    }
    await notice("Document inserted into halden.ins");
    await requests.fence();
    expect(writes(from, is("insert_document"))).toHaveLength(1);

    // The import's Cancel is disabled while it runs: Escape leaves it open.
    await on("remote");
    await sqlView();
    const file = path.join(fixture.files, "escaped.csv");
    writeFileSync(file, "id,name\n1,a\n2,b\n");
    const importing = new ImportDialog(page);
    await sql().databaseMenu("halden", "Import CSV / JSON…");
    await host.queueDialog("open", file);
    await importing.chooseFile();
    await importing.text("2 columns · 2 rows").waitFor();
    await importing.field("New table name").fill("t_escaped");
    from = sent.length;
    hold = requests.holdFirst((r) => r.cmd === "run_sql" && String(r.args?.sql).startsWith("INSERT"));
    try {
      await importing.import();
      await hold.held;
      await page.keyboard.press("Escape");
      await requests.fence();
      expect(await dialogs().count()).toBe(1);
    } finally {
      hold.release();
    }
    await notice("Imported 2 row(s) into t_escaped");
    await noDialog();
    expect(writes(from, (r) => r.cmd === "run_sql" && String(r.args?.sql).startsWith("INSERT"))).toHaveLength(1);
  });

  it("a write that fails after its dialog was cancelled names what it wrote to, while another dialog is open", async () => {
    await on("remote");
    await sqlView();
    await sql().databaseMenu("halden", "New table…");
    await page.getByLabel("Table name").fill("t_lost");
    const { held, release } = requests.holdFirst((r) => r.cmd === "run_sql" && r.args?.sql === LOST_TABLE);
    try {
      await dialog().button("Create Table", true).click();
      await held;
      await cancel();
      await sql().databaseMenu("halden", "New SQL procedure…");
      await dialog().field("Name").fill("p_open");
    } finally {
      release();
    }
    const failed = await page.waitForFunction(() =>
      (window as unknown as { __notices: string[] }).__notices.find((n) => n.startsWith("Create table t_lost in halden failed: ")),
    );
    expect(await failed.jsonValue()).toMatch(/^Create table t_lost in halden failed: .*outcome is unknown/);
    await screenshotThemes(page, "own-dialog-failed-after-cancel");
    // The dialog open now is left as it was.
    expect(await dialogs().count()).toBe(1);
    expect(await dialog().field("Name").inputValue()).toBe("p_open");
    await cancel();
  });
});
