// The interface end to end: Chromium against the test host, whose embedded
// engine works on a real data directory.

import { readFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findTestHost, launchBrowser, screenshot, startHost, type Browser, type Host } from "./harness";
import { CollectionsPage } from "./pages/CollectionsPage";
import { ConnectionPage } from "./pages/ConnectionPage";
import { DashboardPage } from "./pages/DashboardPage";
import { LayoutPage } from "./pages/LayoutPage";
import { waitCount, waitText } from "./wait";

const hostBinary = findTestHost();
const missing = hostBinary ? null : "no halden_test_host built";
if (missing) console.warn(`e2e: ${missing}; the browser tests of the views are skipped`);

const ROWS = ".document-table tbody tr";

describe.skipIf(missing !== null)("Halden in Chromium against the test host", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let dataDir: string;

  const connection = () => new ConnectionPage(page);
  const layout = () => new LayoutPage(page);
  const collections = () => new CollectionsPage(page);

  async function connect() {
    await page.goto(host.url);
    await connection().connectEmbedded(dataDir);
  }

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    dataDir = path.join(host.dataRoot, "data");
    // Seed through the commands: 51 people and 3 notes.
    await host.invoke("open_embedded", { path: dataDir });
    for (let i = 0; i < 51; i++) {
      await host.invoke("insert_document", { collection: "people", doc: { name: `p${i}`, age: i, city: i % 2 ? "Oslo" : "Bergen" } });
    }
    for (let i = 0; i < 3; i++) await host.invoke("insert_document", { collection: "notes", doc: { text: `note ${i}` } });
    browser = await launchBrowser();
    page = await browser.newPage();
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
  });

  it("connects to a data directory chosen in the directory dialog", async () => {
    await page.goto(host.url);
    expect(new URL(page.url()).searchParams.has("token")).toBe(false);
    await connection().title().waitFor();
    await connection().embeddedTab();
    await host.queueDialog("open", dataDir);
    await connection().browse();
    await page.waitForFunction((dir) => (document.querySelector("#conn-path") as HTMLInputElement).value === dir, dataDir);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.waitForURL("**/sql");
    await waitText(page, ".header .badge", "Embedded");
    await waitText(page, ".header-detail", dataDir);
  });

  it("shows the dashboard figures", async () => {
    await layout().open("Dashboard");
    const dash = new DashboardPage(page);
    await dash.figure("Total Documents").filter({ hasText: "54" }).waitFor();
    expect(await dash.figure("Collections").textContent()).toBe("2");
    expect(await dash.card("people").locator(".collection-card-detail").textContent()).toMatch(/^51 docs/);
    expect(await dash.card("notes").locator(".collection-card-detail").textContent()).toMatch(/^3 docs/);
  });

  it("browses 51 documents in two pages, newest first", async () => {
    await layout().open("Collections");
    const view = collections();
    await view.list().waitFor();
    expect(await view.listNames()).toEqual(["notes", "people"]);
    await view.choose("people");
    await waitText(page, ".pager-position", "1–50 of 51");
    await waitCount(page, ROWS, 50);
    expect(await view.total().textContent()).toBe("51 docs");
    expect((await view.column("name"))[0]).toBe("p50");
    await view.next();
    await waitText(page, ".pager-position", "51–51 of 51");
    expect(await view.column("name")).toEqual(["p0"]);
  });

  it("filters, shows a filter that is not JSON under the field, and clears", async () => {
    const view = collections();
    await view.filter('{"age": {"$gt": 45}}');
    await waitCount(page, ROWS, 5);
    expect(await view.total().textContent()).toBe("5 docs");
    expect(await view.column("name")).toEqual(["p50", "p49", "p48", "p47", "p46"]);
    expect(await page.locator(".pager").count()).toBe(0);

    // A filter that cannot be read shows no rows: none of them was selected
    // by the text now in the field.
    await view.filter("{age: 1}");
    await view.filterError().waitFor();
    expect(await view.filterError().textContent()).toMatch(/^SyntaxError: /);
    await waitCount(page, ROWS, 0);
    expect(await view.total().count()).toBe(0);

    await view.clearFilter();
    await waitText(page, ".pager-position", "1–50 of 51");
  });

  it("inserts, edits (a removed field is gone) and deletes a document", async () => {
    const view = collections();
    await view.insert('{"name": "zed", "age": 99, "tmp": true}');
    await layout().toast("Document inserted").waitFor();
    await waitText(page, ".collections-main .toolbar .muted", "52 docs");

    await view.openRow("zed");
    await view.dialogButton("Edit");
    const text = await view.editorText();
    expect(text).not.toContain("_id");
    expect(text).not.toContain("_version");
    expect(JSON.parse(text)).toEqual({ name: "zed", age: 99, tmp: true });
    await view.setEditorText('{"name": "zed2", "age": 100}');
    await view.dialogButton("Save");
    await layout().toast(/^Document \d+ updated in halden\.people$/).waitFor();
    const [stored] = await host.invoke<Record<string, unknown>[]>("find_documents", {
      params: { collection: "people", query: { name: "zed2" } },
    });
    expect(stored).toMatchObject({ name: "zed2", age: 100 });
    expect(stored).not.toHaveProperty("tmp");
    await page.locator(ROWS).filter({ hasText: "zed2" }).waitFor();

    await view.openRow("zed2");
    await view.dialogButton("Delete");
    await layout().toast(/^Document \d+ deleted from halden\.people$/).waitFor();
    await waitText(page, ".collections-main .toolbar .muted", "51 docs");
    expect(await host.invoke("count_documents", { collection: "people", query: { name: "zed2" } })).toBe(0);
  });

  it("shows the refusal of a number beyond the range of a double, naming the field, and stores nothing", async () => {
    const view = collections();
    const stored = () => host.invokeText("find_documents", '{"params":{"collection":"people","query":{"name":"p50"}}}');
    const before = await stored();

    await view.insert('{"name": "huge", "n": 1e400}');
    await layout().toast("codec error: number in field 'n' is beyond the range of a double: 1e400").waitFor();
    // The dialog stays open with the text, and nothing was inserted.
    expect(await view.editorText()).toContain("1e400");
    expect(await layout().toast("Document inserted").count()).toBe(0);
    expect(await host.invoke("count_documents", { collection: "people" })).toBe(51);
    await view.dialogButton("Cancel");

    await view.openRow("p50");
    await view.dialogButton("Edit");
    await view.setEditorText('{"name": "p50", "age": 50, "city": "Bergen", "deep": {"list": [1, -1e400]}}');
    await view.dialogButton("Save");
    await layout().toast("codec error: number in field 'deep.list.1' is beyond the range of a double: -1e400").waitFor();
    expect(await layout().toast(/^Document .+ updated in /).count()).toBe(0);
    expect(await stored()).toBe(before);
    await view.dialogButton("Cancel");
    await waitText(page, ".collections-main .toolbar .muted", "51 docs");
  });

  it("exports the loaded page as JSON", async () => {
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: "Export" }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe("people.json");
    const docs = JSON.parse(readFileSync((await file.path())!, "utf8"));
    expect(docs).toHaveLength(50);
    expect(docs[0]).toMatchObject({ name: "p50" });
  });

  it("creates and drops a collection", async () => {
    const view = collections();
    await view.createCollection("fresh");
    await layout().toast("Collection fresh created").waitFor();
    await view.list().getByRole("button", { name: "fresh", exact: true }).waitFor();
    expect(await host.invoke("list_collections")).toContain("fresh");

    await view.choose("fresh");
    await page.getByText("No documents found").waitFor();
    await view.dropCollection("fresh");
    await layout().toast("Collection fresh dropped").waitFor();
    await page.getByText("Select a collection to browse documents").waitFor();
    await view.list().getByRole("button", { name: "fresh", exact: true }).waitFor({ state: "detached" });
    expect(await host.invoke("list_collections")).not.toContain("fresh");
  });

  it("shows a long integer with all its digits and floats with their texts, and keeps them through saves in both editors", async () => {
    const LONG = "9007199254740993";
    await host.invokeText(
      "insert_document",
      `{"collection":"big","doc":{"name":"big","n":${LONG},"deep":{"list":[-${LONG},1]},"f":2.0,"p":1.50,"e":0.0000001,"z":-0.0}}`,
    );
    // The stored document, read through the engine as text.
    const stored = () => host.invokeText("find_documents", '{"params":{"collection":"big"}}');
    // The texts of the floats in a reply: the engine writes a whole one with
    // ".0" (a float stays a float), small ones with an exponent, -0 with its
    // sign; JavaScript's numbers would write 2, 1e-7 and 0.
    const floatTexts = (text: string) => Object.fromEntries([...text.matchAll(/"([efpz])":([^,}]+)/g)].map((m) => [m[1], m[2]]));
    const floats = floatTexts(await stored());
    expect(floats).toMatchObject({ f: "2.0", e: "1e-07", z: "-0.0" });
    const keptExactly = async (name: string) => {
      const text = await stored();
      expect(floatTexts(text)).toEqual(floats);
      expect(text).toContain(`"n":${LONG},`);
      expect(text).toContain(`"list":[-${LONG},1]`);
      expect(text).toContain(`"name":"${name}"`);
    };

    const view = collections();
    // In the open editor, which shows the long integer with all its digits:
    // another member changed, saved (the editor closes, the rows load again),
    // and the stored document read back.
    const rename = async (from: string, to: string) => {
      const text = await view.editorText();
      expect(text).toContain(`"n": ${LONG},`);
      expect(text).toContain(`"f": 2.0,`);
      await view.setEditorText(text.replace(`"${from}"`, `"${to}"`));
      await view.dialogButton("Save");
      await view.dialog().waitFor({ state: "detached" });
      await page.locator(ROWS).filter({ hasText: to }).waitFor();
      await keptExactly(to);
    };

    // The collections view: the table, the document, the editor.
    await layout().open("Dashboard");
    await layout().open("Collections");
    await view.choose("big");
    await waitCount(page, ROWS, 1);
    expect(await view.column("n")).toEqual([LONG]);
    expect(await view.column("deep")).toEqual([`{"list":[-${LONG},1]}`]);
    expect(await view.column("f")).toEqual(["2.0"]);
    expect(await view.column("e")).toEqual(["1e-07"]);
    expect(await view.column("z")).toEqual(["-0.0"]);
    await view.openRow("big");
    const tree = await view.dialog().locator(".json-view").textContent();
    expect(tree).toContain(`n:${LONG},`);
    expect(tree).toContain("f:2.0,");
    await view.dialogButton("Edit");
    await rename("big", "bigger");

    // The query console: a typed query with the long integer, the row edit.
    await layout().open("Query");
    const command = page.locator(".console-top .cm-content");
    await command.click();
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.press("Delete");
    await command.fill(`{"cmd": "find", "collection": "big", "query": {"n": ${LONG}, "f": 2.0}}`);
    await page.keyboard.press("ControlOrMeta+Enter");
    await waitCount(page, ROWS, 1);
    await page.locator(ROWS).first().click();
    await rename("bigger", "biggest");
    await host.invoke("drop_collection", { name: "big" });
  });

  it("keeps theme and font scale across reloads", async () => {
    expect(await layout().theme()).toBe("dark");
    await layout().toggleTheme();
    await layout().larger();
    await layout().larger();
    await waitText(page, "[title='Reset to 100%']", "120%");
    await page.reload();
    // The page forgets the connection on reload and leads back to "/".
    await connection().title().waitFor();
    expect(new URL(page.url()).pathname).toBe("/");
    expect(await layout().theme()).toBe("light");
    expect(await layout().rootFontSize()).toBe("19.2px");
    await connection().connectEmbedded(dataDir);
    await waitText(page, "[title='Reset to 100%']", "120%");
    await page.getByTitle("Reset to 100%").click();
    await layout().toggleTheme();
    expect(await layout().theme()).toBe("dark");
  });

  it("closes each notice 3000 ms after it was shown", async () => {
    // The clock is the browser context's, so this test takes a browser of
    // its own and leaves the others' timers alone.
    const clockBrowser = await launchBrowser();
    const clockPage = await clockBrowser.newPage();
    await clockPage.clock.install();
    await clockPage.goto(host.url);
    const saved = page;
    page = clockPage;
    try {
      await connection().connectEmbedded(dataDir);
      await layout().open("Collections");
      await collections().list().waitFor();
      await clockPage.clock.pauseAt(Date.now() + 60_000);
      await collections().createCollection("t1");
      await layout().toast("Collection t1 created").waitFor();
      await clockPage.clock.runFor(1000);
      await collections().dropCollection("t1");
      await layout().toast("Collection t1 dropped").waitFor();
      await clockPage.clock.runFor(1999);
      expect(await layout().toasts().allTextContents()).toEqual(["Collection t1 created", "Collection t1 dropped"]);
      await clockPage.clock.runFor(1);
      await layout().toast("Collection t1 created").waitFor({ state: "detached" });
      expect(await layout().toasts().allTextContents()).toEqual(["Collection t1 dropped"]);
      await clockPage.clock.runFor(1000);
      await layout().toast("Collection t1 dropped").waitFor({ state: "detached" });
    } finally {
      page = saved;
      await clockBrowser.close();
    }
  });

  it("keeps a screenshot of every view in both themes", async () => {
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => localStorage.setItem("halden-theme", t), theme);
      await page.goto(host.origin + "/");
      await connection().title().waitFor();
      await screenshot(page, `connection-${theme}`);
      await connection().embeddedTab();
      await connection().dataDirectory().waitFor();
      await screenshot(page, `connection-embedded-${theme}`);
      await connection().connectEmbedded(dataDir);
      await screenshot(page, `placeholder-${theme}`);
      await layout().open("Dashboard");
      await new DashboardPage(page).figure("Total Documents").waitFor();
      await screenshot(page, `dashboard-${theme}`);
      await layout().open("Collections");
      await collections().choose("people");
      await waitCount(page, ROWS, 50);
      await screenshot(page, `collections-${theme}`);
      await collections().openRow("p50");
      await screenshot(page, `document-${theme}`);
      await collections().dialogButton("Edit");
      await collections().dialog().locator(".cm-content").waitFor();
      await screenshot(page, `edit-${theme}`);
      await collections().dialogButton("Cancel");
      await layout().disconnect();
    }
  });
});
