// The query console, indexes, blobs, aggregation, monitor and Marrow views
// end to end: Chromium against the test host, whose embedded engine works on
// a real data directory, and a real redis-server for the Marrow browser.

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { embeddedCommandsMissing, engineCallsMissing, findTestHost, launchBrowser, screenshot, startHost, type Browser, type Call, type Host } from "./harness";
import { findFakeServer, startFakeServer, type FakeServer } from "./fakeServer";
import { ConnectionPage } from "./pages/ConnectionPage";
import { LayoutPage } from "./pages/LayoutPage";
import { startRedis, type Redis } from "./redis";
import { waitCount, waitText } from "./wait";

const hostBinary = findTestHost();
const missing = await embeddedCommandsMissing(hostBinary);
if (missing) console.warn(`e2e: ${missing}; the browser tests of the views are skipped`);

/** The reason to skip the tests that need these engine calls (made after
 *  one inserted document), or null when they work. */
const engineMissing = async (calls: Call[]) =>
  missing ?? (await engineCallsMissing(hostBinary, [["insert_document", { collection: "probe", doc: { a: 1 } }], ...calls]));
const updateMissing = await engineMissing([
  ["execute_raw_command", { command: { cmd: "update", collection: "probe", query: {}, update: { $set: { a: 2 }, $unset: { b: "" } } } }],
]);
if (updateMissing && !missing) console.warn(`e2e: ${updateMissing}; the console's row edit test is skipped`);
const indexesMissing = await engineMissing([
  ["create_index", { collection: "probe", field: "a" }],
  ["list_indexes", { collection: "probe" }],
]);
if (indexesMissing && !missing) console.warn(`e2e: ${indexesMissing}; the indexes view test is skipped`);
const aggregationMissing = await engineMissing([["run_aggregation", { collection: "probe", pipeline: [{ $match: {} }] }]]);
if (aggregationMissing && !missing) console.warn(`e2e: ${aggregationMissing}; the aggregation run test is skipped`);

type Doc = Record<string, unknown>;
const ROWS = ".document-table tbody tr";

/** Replaces the whole text of a CodeMirror editor. */
async function setEditor(page: Page, editor: Locator, text: string) {
  const content = editor.locator(".cm-content");
  await content.click();
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.press("Delete");
  await content.fill(text);
}

describe.skipIf(missing !== null)("the console, indexes, blobs, aggregation, monitor and Marrow views", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let dataDir: string;
  let redis: Redis;

  const layout = () => new LayoutPage(page);
  const dialog = () => page.getByRole("dialog");
  const toast = (text: string) => layout().toast(text).last().waitFor();
  const people = (query: Doc = {}) =>
    host.invoke<Doc[]>("find_documents", { params: { collection: "people", query } });

  // The Marrow browser's key list and key header.
  const keyList = () => page.getByRole("list", { name: "Keys" });
  const keyRow = (key: string) => keyList().getByRole("listitem").filter({ hasText: new RegExp(`^${key}$`) });
  const header = () => page.locator(".key-header");

  async function choose(key: string) {
    await keyRow(key).click();
    await waitText(page, ".key-name", key);
  }

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    for (let i = 0; i < 6; i++) {
      await host.invoke("insert_document", {
        collection: "people",
        doc: { name: `p${i}`, age: 20 + i, city: i % 2 ? "Oslo" : "Bergen", tmp: i },
      });
    }
    redis = await startRedis();
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    await new ConnectionPage(page).connectEmbedded(dataDir);
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await redis?.stop();
  });

  describe("query console", () => {
    const editor = () => page.locator(".console-top [data-testid=json-editor]");
    const resultToolbar = () => page.locator(".console-results .toolbar");
    const history = () => page.getByLabel("History");
    const storedHistory = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem("halden-query-history") ?? "[]") as string[]);

    async function run(text: string) {
      await setEditor(page, editor(), text);
      await page.keyboard.press("ControlOrMeta+Enter");
    }

    it("runs commands with the key, keeps the history and shows tables and trees", async () => {
      await layout().open("Query");
      await page.getByText("Run a command to see results").waitFor();
      expect(await history().count()).toBe(0);

      const find = '{"cmd": "find", "collection": "people", "query": {"city": "Oslo"}}';
      await run(find);
      await waitCount(page, ROWS, 3);
      await resultToolbar().getByText("(3 docs)").waitFor();
      expect(await resultToolbar().locator(".mono").textContent()).toMatch(/^\d+\.\d ms$/);
      // The key ran the command and added no line break to it.
      expect(await editor().locator(".cm-line").count()).toBe(1);

      // The same text again leaves one entry; another text goes in front.
      await page.getByRole("button", { name: "Run (Ctrl+Enter)" }).click();
      await waitText(page, ".history-select option", "History (1)");
      await run('{"cmd": "count", "collection": "people"}');
      await page.locator(".console-results .json-view, .console-results [class*=json]").first().waitFor();
      await waitText(page, ".history-select option", "History (2)");
      expect(await storedHistory()).toEqual(['{"cmd": "count", "collection": "people"}', find]);
      expect(await resultToolbar().getByText("docs").count()).toBe(0);
      expect(await page.locator(".console-results .result-body").textContent()).toContain("6");

      // Choosing an entry replaces the text; nothing runs.
      await history().selectOption({ index: 2 });
      expect(await editor().locator(".cm-content").innerText()).toBe(find);
      expect(await storedHistory()).toHaveLength(2);

      // The JSON mode shows the list as a tree.
      await page.keyboard.press("ControlOrMeta+Enter");
      await waitCount(page, ROWS, 3);
      await page.getByRole("button", { name: "JSON", exact: true }).click();
      await waitCount(page, ROWS, 0);
      await page.locator(".console-results .result-body").getByText("p1").first().waitFor();
      await page.getByRole("button", { name: "Table", exact: true }).click();
      await waitCount(page, ROWS, 3);
    });

    it("shows text that is not JSON and a refused command as an error, without history", async () => {
      await run('{"cmd": ');
      await layout().toast("SyntaxError").first().waitFor();
      await page.locator(".console-results .result-body").getByText("SyntaxError", { exact: false }).first().waitFor();
      await run('{"cmd": "nope"}');
      await toast("unknown command: nope");
      await page.locator(".console-results .result-body").getByText("unknown command: nope", { exact: false }).first().waitFor();
      expect(await storedHistory()).toHaveLength(2);
    });

    it.skipIf(updateMissing !== null)("saves an edited row without touching its identity", async () => {
      await run('{"cmd": "find", "collection": "people", "query": {"name": "p1"}}');
      await waitCount(page, ROWS, 1);
      const [before] = await people({ name: "p1" });
      await page.locator(ROWS).first().click();
      await dialog().getByText("Edit Document").waitFor();
      const shown = JSON.parse(await dialog().locator(".cm-content").innerText()) as Doc;
      expect(shown._id).toEqual(before._id);
      expect(shown).toHaveProperty("_version");

      // A changed "_id" is refused and nothing is sent.
      await setEditor(page, dialog(), JSON.stringify({ ...shown, _id: "someone-else" }));
      await dialog().getByRole("button", { name: "Save" }).click();
      await toast("The _id of a document cannot be changed");
      expect(await people({ name: "p1" })).toEqual([before]);

      // "tmp" removed and "age" changed; "_id" and "_version" as shown.
      const { tmp: _, ...kept } = shown;
      await setEditor(page, dialog(), JSON.stringify({ ...kept, age: 99 }, null, 2));
      await dialog().getByRole("button", { name: "Save" }).click();
      await toast("Document updated");
      await dialog().waitFor({ state: "detached" });
      const [after] = await people({ name: "p1" });
      expect(after._id).toEqual(before._id);
      expect(after.age).toBe(99);
      expect(after).not.toHaveProperty("tmp");
      // The command ran again and shows the stored row.
      await page.locator(ROWS).first().getByText("99").waitFor();

      // Without a collection in the command text, "Save" refuses.
      await setEditor(page, editor(), '{"cmd": "find"}');
      await page.locator(ROWS).first().click();
      await dialog().getByRole("button", { name: "Save" }).click();
      await toast("Cannot determine collection from query. Ensure your command has a 'collection' field.");
      await dialog().getByRole("button", { name: "Cancel" }).click();
      await dialog().waitFor({ state: "detached" });
    });

    it("keeps the divider between 15 % and 85 %", async () => {
      const divider = page.getByRole("separator");
      const box = (await page.locator(".console-view").boundingBox())!;
      const top = page.locator(".console-top");
      const d = (await divider.boundingBox())!;
      await page.mouse.move(d.x + d.width / 2, d.y + d.height / 2);
      await page.mouse.down();
      await page.mouse.move(d.x + d.width / 2, box.y + 2, { steps: 4 });
      expect((await top.boundingBox())!.height / box.height).toBeCloseTo(0.15, 2);
      await page.mouse.move(d.x + d.width / 2, box.y + box.height - 2, { steps: 4 });
      await page.mouse.up();
      expect((await top.boundingBox())!.height / box.height).toBeCloseTo(0.85, 2);
    });
  });

  describe("indexes view", () => {
    const table = () => page.locator(".indexes-table tbody tr");
    const listed = () => host.invoke<{ name: string; fields: string[]; unique: boolean }[]>("list_indexes", { collection: "people" });

    async function create(type: string, text: string) {
      await page.getByRole("button", { name: "Create Index" }).click();
      await dialog().getByText("Create Index on people").waitFor();
      await dialog().getByLabel("Index Type").selectOption(type);
      await dialog().locator("#index-fields").fill(text);
      await dialog().locator("#index-fields").press("Enter");
    }

    it.skipIf(indexesMissing !== null)("creates field, unique, composite and text indexes and drops one", async () => {
      await layout().open("Indexes");
      await page.getByText("Select a collection to manage indexes").waitFor();
      await page.getByLabel("Collection").selectOption("people");
      // Counted from what the engine lists before: none expected.
      const before = (await listed()).length;
      const rows = ".indexes-table tbody tr";
      if (before === 0) await page.getByText("No indexes on this collection").waitFor();

      await create("field", "age, ignored");
      await toast("Index created");
      await waitCount(page, rows, before + 1);
      await create("unique", "name");
      await waitCount(page, rows, before + 2);
      await create("composite", "a, b ,,c");
      await waitCount(page, rows, before + 3);
      await create("text", "city");
      await waitCount(page, rows, before + 4);

      const stored = await listed();
      expect(stored.map((i) => i.fields)).toEqual(expect.arrayContaining([["age"], ["name"], ["a", "b", "c"], ["city"]]));
      const uniqueRow = table().filter({ has: page.locator("td", { hasText: /^name$/ }) });
      expect(await uniqueRow.locator("td").nth(3).textContent()).toBe("Yes");
      expect(await table().filter({ hasText: "a, b, c" }).count()).toBe(1);

      // Only commas: the field key is left out and the argument error shows.
      await create("field", ",");
      await layout().toasts().filter({ hasText: "field" }).last().waitFor();
      await dialog().getByRole("button", { name: "Cancel" }).click();

      const ageRow = table().filter({ has: page.locator("td", { hasText: /^age$/ }) });
      const ageName = (await ageRow.locator("td").first().textContent())!;
      await ageRow.getByRole("button", { name: "Drop" }).click();
      await dialog().getByText(`Drop index "${ageName}"?`).waitFor();
      await dialog().getByRole("button", { name: "Drop" }).click();
      await toast("Index dropped");
      await waitCount(page, rows, before + 3);
      expect((await listed()).map((i) => i.name)).not.toContain(ageName);

      await page.getByLabel("Collection").selectOption("");
      await page.getByText("Select a collection to manage indexes").waitFor();
    });
  });

  describe("blobs view", () => {
    const rows = () => page.locator(".objects-table tbody tr");
    const row = (key: string) => rows().filter({ has: page.locator("td", { hasText: new RegExp(`^${key}$`) }) });

    it("creates a bucket, uploads typed text and a file, views, saves, searches and deletes", async () => {
      await layout().open("Blobs");
      await page.getByText("No buckets yet.").waitFor();
      await page.getByRole("button", { name: "+ Create bucket" }).click();
      await dialog().getByLabel("Bucket Name").fill("  docs ");
      await dialog().getByLabel("Bucket Name").press("Enter");
      await toast("Bucket created");
      expect(await host.invoke("list_buckets")).toEqual(["docs"]);
      await page.getByRole("list", { name: "Buckets" }).getByRole("button", { name: "docs" }).click();
      await page.getByText("No objects").waitFor();

      // Typed text.
      await page.getByRole("button", { name: "Upload" }).click();
      await dialog().getByText("Upload Object to docs").waitFor();
      await dialog().getByLabel("Key").fill("notes/hello.txt");
      await dialog().getByLabel("Content Type").fill("text/plain");
      await dialog().getByLabel("Content (text)").fill("héllo zebracorn world");
      await dialog().getByRole("button", { name: "Upload" }).click();
      await toast("Object uploaded");
      await row("notes/hello.txt").waitFor();
      expect(await row("notes/hello.txt").locator("td").nth(1).textContent()).toBe("text/plain");
      expect(await row("notes/hello.txt").locator("td").nth(2).textContent()).toBe("22 B");
      expect(await row("notes/hello.txt").locator("td").nth(3).textContent()).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);

      // A file from the open dialog: its name becomes the key, its
      // extension the content type.
      const source = path.join(host.dataRoot, "Report.PDF");
      const bytes = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x10, 0x80]);
      writeFileSync(source, bytes);
      await page.getByRole("button", { name: "Upload" }).click();
      await host.queueDialog("open", source);
      await dialog().getByRole("button", { name: "Choose file…" }).click();
      await dialog().getByText("Report.PDF", { exact: true }).waitFor();
      expect(await dialog().getByLabel("Key").inputValue()).toBe("Report.PDF");
      expect(await dialog().getByLabel("Content Type").inputValue()).toBe("application/pdf");
      expect(await dialog().getByLabel("Content (text)").count()).toBe(0);
      await dialog().getByRole("button", { name: "Upload" }).click();
      await toast("Object uploaded");
      await row("Report.PDF").waitFor();
      expect(await row("Report.PDF").locator("td").nth(2).textContent()).toBe("8 B");

      // View shows the whole reply.
      await row("notes/hello.txt").getByRole("button", { name: "View" }).click();
      await dialog().getByText("Object", { exact: true }).waitFor();
      await dialog().getByText(Buffer.from("héllo zebracorn world").toString("base64"), { exact: false }).waitFor();
      await dialog().getByRole("button", { name: "Close" }).click();

      // Save writes the exact bytes to the path chosen in the save dialog.
      const target = path.join(host.dataRoot, "saved.pdf");
      await host.queueDialog("save", target);
      await row("Report.PDF").getByRole("button", { name: "Save" }).click();
      await toast("Saved to disk");
      expect(readFileSync(target)).toEqual(bytes);

      // Search finds the text object once the full-text workers indexed it.
      const deadline = Date.now() + 20_000;
      while ((await host.invoke<unknown[]>("search_objects", { query: "zebracorn", bucket: "docs", limit: 20 })).length === 0) {
        expect(Date.now()).toBeLessThan(deadline);
      }
      await page.getByLabel("Search objects").fill("zebracorn");
      await page.getByLabel("Search objects").press("Enter");
      await waitCount(page, ".objects-table tbody tr", 1);
      expect(await rows().first().locator("td").allTextContents()).toEqual(["notes/hello.txt", "", "", "", "ViewSaveDelete"]);
      await page.getByRole("button", { name: "Refresh" }).click();
      await waitCount(page, ".objects-table tbody tr", 2);

      await row("notes/hello.txt").getByRole("button", { name: "Delete" }).click();
      await toast("Object deleted");
      await waitCount(page, ".objects-table tbody tr", 1);
      await expect(host.invoke("get_object", { bucket: "docs", key: "notes/hello.txt" })).rejects.toThrow();
    });

    it("deletes a bucket after confirmation", async () => {
      await page.getByRole("list", { name: "Buckets" }).getByTitle("Delete bucket").click();
      await dialog().getByText('Delete bucket "docs" and all its objects?').waitFor();
      await dialog().getByRole("button", { name: "Delete" }).click();
      await toast("Bucket deleted");
      await page.getByText("Select a bucket to browse objects").waitFor();
      await page.getByText("No buckets yet.").waitFor();
      expect(await host.invoke("list_buckets")).toEqual([]);
    });
  });

  describe("aggregation view", () => {
    const cards = () => page.getByTestId("stage-card");
    const pipelineBox = () => page.getByTestId("pipeline-json");

    it("builds a pipeline from cards; an invalid card blocks the run", async () => {
      await layout().open("Aggregation");
      await page.getByText("Add stages to build a pipeline").waitFor();
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await toast("Select a collection first");
      await page.getByLabel("Collection").selectOption("people");

      for (const type of ["$sort", "$match", "$limit"]) await page.getByRole("button", { name: type, exact: true }).click();
      await waitCount(page, "[data-testid=stage-card]", 3);
      // Move $match to the front.
      await cards().nth(1).getByTitle("Move up").click();
      expect(await cards().locator(".stage-type").allTextContents()).toEqual(["$match", "$sort", "$limit"]);
      expect(await cards().first().getByTitle("Move up").isDisabled()).toBe(true);
      expect(await cards().last().getByTitle("Move down").isDisabled()).toBe(true);

      await setEditor(page, cards().nth(0), '{"city": "Bergen"}');
      await setEditor(page, cards().nth(1), '{"age": -1}');
      await setEditor(page, cards().nth(2), "2");
      expect(JSON.parse((await pipelineBox().textContent())!)).toEqual([
        { $match: { city: "Bergen" } },
        { $sort: { age: -1 } },
        { $limit: 2 },
      ]);

      // An invalid card blocks the run.
      await setEditor(page, cards().nth(0), '{"a":');
      await cards().nth(0).getByTitle("Invalid JSON").waitFor();
      expect(JSON.parse((await pipelineBox().textContent())!)[0]).toEqual({ $match: {} });
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await toast("Invalid JSON in a $match stage");
      await page.getByTitle("Clear all stages").click();
      await page.getByText("Add stages to build a pipeline").waitFor();
    });

    it.skipIf(aggregationMissing !== null)("runs the pipeline and exports the result; a refusal keeps it", async () => {
      await page.getByLabel("Collection").selectOption("people");
      for (const type of ["$match", "$sort", "$limit"]) await page.getByRole("button", { name: type, exact: true }).click();
      await setEditor(page, cards().nth(0), '{"city": "Bergen"}');
      await setEditor(page, cards().nth(1), '{"age": -1}');
      await setEditor(page, cards().nth(2), "2");
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await waitCount(page, ROWS, 2);
      await page.locator(".aggregation-results .toolbar").getByText("2 docs").waitFor();
      const names = await page.locator(`${ROWS} td`).allTextContents();
      expect(names).toContain("p4");
      expect(names).toContain("p2");

      const download = page.waitForEvent("download");
      await page.getByRole("button", { name: "Export" }).click();
      const file = await download;
      expect(file.suggestedFilename()).toBe("people.json");
      const exported = JSON.parse(readFileSync((await file.path())!, "utf8")) as Doc[];
      expect(exported.map((d) => d.name)).toEqual(["p4", "p2"]);

      // The engine refuses a $unwind of a number: a notice, and the result stays.
      await page.getByRole("button", { name: "$unwind", exact: true }).click();
      await setEditor(page, cards().nth(3), "5");
      await page.getByRole("button", { name: "Run", exact: true }).click();
      await page.locator(".toast-error").filter({ hasNotText: "Invalid JSON in a" }).first().waitFor();
      await waitCount(page, ROWS, 2);
      await page.getByTitle("Clear all stages").click();
    });
  });

  describe("server monitor", () => {
    it("pings at once and every 5 s with auto-ping on, on the browser's clock", async () => {
      // The clock is the browser context's: this test takes its own browser.
      const clockBrowser = await launchBrowser();
      const clockPage = await clockBrowser.newPage();
      try {
        await clockPage.clock.install();
        await clockPage.goto(host.url);
        await new ConnectionPage(clockPage).connectEmbedded(dataDir);
        await clockPage.clock.pauseAt(Date.now() + 60_000);
        const pings = ".ping-table tbody tr";
        await new LayoutPage(clockPage).open("Monitor");
        await waitCount(clockPage, pings, 1);
        await clockPage.clock.runFor(4999);
        await waitCount(clockPage, pings, 1);
        await clockPage.clock.runFor(1);
        await waitCount(clockPage, pings, 2);
        await clockPage.clock.runFor(5000);
        await waitCount(clockPage, pings, 3);
        expect(await clockPage.getByTestId("success-rate").textContent()).toBe("100%");
        expect(await clockPage.locator(`${pings} .badge`).allTextContents()).toEqual(["OK", "OK", "OK"]);
        expect(await clockPage.locator(".monitor-status").textContent()).toBe(`Connectedembedded · ${dataDir}`);

        // Off: no timer; "Ping Now" still pings; on again pings at once.
        await clockPage.getByLabel("Auto-ping (5s)").uncheck();
        await clockPage.clock.runFor(20_000);
        await waitCount(clockPage, pings, 3);
        await clockPage.getByRole("button", { name: "Ping Now" }).click();
        await waitCount(clockPage, pings, 4);
        await clockPage.getByLabel("Auto-ping (5s)").check();
        await waitCount(clockPage, pings, 5);
        expect(await clockPage.getByTestId("avg-latency").textContent()).toMatch(/^\d+(\.\d{1,2})?ms$/);
      } finally {
        await clockBrowser.close();
      }
    });
  });

  describe("Marrow browser", () => {
    it("connects, scans, and edits every type of value", async () => {
      await redis.send(
        ["SET", "s:greeting", "hello"],
        ["HSET", "h:user", "name", "Ada", "role", "admin"],
        ["RPUSH", "l:queue", "a", "b", "a"],
        ["SADD", "set:tags", "x", "y"],
        ["ZADD", "z:board", "1", "m1", "2", "m2"],
        ["XADD", "stream:log", "*", "k", "v"],
      );
      await layout().open("Marrow");
      await page.getByText("Connect to the Marrow port (RESP / Redis protocol)").waitFor();
      // Embedded: the host starts from the data directory's path.
      expect(await page.getByLabel("Host").inputValue()).toBe(dataDir.split(":")[0]);
      await page.getByLabel("Host").fill("127.0.0.1");
      await page.getByLabel("Port").fill(String(redis.port));
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      await page.getByText("No keys — press Scan").waitFor();

      await page.getByRole("button", { name: "Scan", exact: true }).click();
      await waitText(page, "[data-testid=key-count]", "6 keys");
      expect(await page.getByRole("button", { name: "Load more" }).count()).toBe(0);
      await page.getByLabel("Pattern").fill("h:*");
      await page.getByLabel("Pattern").press("Enter");
      await waitText(page, "[data-testid=key-count]", "1 key");
      await page.getByLabel("Pattern").fill("*");
      await page.getByLabel("Pattern").press("Enter");
      await waitText(page, "[data-testid=key-count]", "6 keys");

      // String: edit and save.
      await choose("s:greeting");
      expect(await page.getByLabel("String value").inputValue()).toBe("hello");
      await page.getByLabel("String value").fill("hello, world");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await page.waitForFunction(() => !(document.querySelector(".key-editor .btn-primary") as HTMLButtonElement).disabled);
      expect(await redis.send(["GET", "s:greeting"])).toEqual(["hello, world"]);

      // Hash: a double-click edits a value; ✕ deletes a field; Add adds one.
      await choose("h:user");
      await page.locator(".kv-table").getByText("admin").dblclick();
      await page.getByLabel("Edit value").fill("owner");
      await page.getByLabel("Edit value").press("Enter");
      await page.locator(".kv-table").getByText("owner").waitFor();
      await page.locator(".kv-table tr", { hasText: "name" }).getByTitle("Delete field").click();
      await waitCount(page, ".kv-table tbody tr", 1);
      await page.getByLabel("New field").fill("team");
      await page.getByLabel("New value").fill("core");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await waitCount(page, ".kv-table tbody tr", 2);
      expect(await page.getByLabel("New field").inputValue()).toBe("");
      const hash = (await redis.send(["HGETALL", "h:user"]))[0] as string[];
      expect(Object.fromEntries([0, 2].map((i) => [hash[i], hash[i + 1]]))).toEqual({ role: "owner", team: "core" });

      // List: ✕ on the third "a" removes the first "a"; push to both ends.
      await choose("l:queue");
      await waitCount(page, ".kv-table tbody tr", 3);
      await page.locator(".kv-table tbody tr").nth(2).getByTitle("Remove element").click();
      await waitCount(page, ".kv-table tbody tr", 2);
      expect(await redis.send(["LRANGE", "l:queue", "0", "-1"])).toEqual([["b", "a"]]);
      await page.getByLabel("New element").fill("front");
      await page.getByRole("button", { name: "Push front" }).click();
      await waitCount(page, ".kv-table tbody tr", 3);
      await page.getByLabel("New element").fill("back");
      await page.getByRole("button", { name: "Push back" }).click();
      await waitCount(page, ".kv-table tbody tr", 4);
      await page.locator(".kv-table tbody tr").nth(1).getByText("b").dblclick();
      await page.getByLabel("Edit value").fill("B");
      await page.getByLabel("Edit value").press("Enter");
      await page.locator(".kv-table").getByText("B", { exact: true }).waitFor();
      expect(await redis.send(["LRANGE", "l:queue", "0", "-1"])).toEqual([["front", "B", "a", "back"]]);

      // Set and sorted set.
      await choose("set:tags");
      await page.getByLabel("New member").fill("z");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await waitCount(page, ".kv-table tbody tr", 3);
      await page.locator(".kv-table tr", { hasText: "x" }).getByTitle("Remove member").click();
      await waitCount(page, ".kv-table tbody tr", 2);
      expect(((await redis.send(["SMEMBERS", "set:tags"]))[0] as string[]).sort()).toEqual(["y", "z"]);

      await choose("z:board");
      await page.locator(".kv-table tr", { hasText: "m1" }).locator(".inline-edit").dblclick();
      await page.getByLabel("Edit value").fill("5");
      await page.getByLabel("Edit value").press("Enter");
      await page.locator(".kv-table tbody tr").first().getByText("m2").waitFor();
      await page.getByLabel("New member").fill("m3");
      await page.getByRole("button", { name: "Add", exact: true }).click();
      await waitCount(page, ".kv-table tbody tr", 3);
      expect(await redis.send(["ZSCORE", "z:board", "m1"], ["ZSCORE", "z:board", "m3"])).toEqual(["5", "0"]);

      // Another type: its badge, the TTL row, and no editor.
      await choose("stream:log");
      expect(await header().locator(".badge").first().textContent()).toBe("stream");
      await page.getByText("Unsupported type").waitFor();
    });

    it("sets and removes a time to live, renames, creates and deletes keys", async () => {
      await choose("s:greeting");
      expect(await page.getByLabel("TTL seconds").getAttribute("placeholder")).toBe("no expiry");
      await page.getByLabel("TTL seconds").fill("60");
      await page.getByRole("button", { name: "Set (s)" }).click();
      await toast("TTL set to 60s");
      await header().getByText(/^TTL \d+s$/).waitFor();
      const [ttl] = (await redis.send(["TTL", "s:greeting"])) as number[];
      expect(ttl).toBeGreaterThan(0);
      await page.getByLabel("TTL seconds").fill("60");
      await page.getByRole("button", { name: "Persist" }).click();
      await toast("TTL removed");
      await header().getByText(/^TTL/).waitFor({ state: "detached" });
      expect(await redis.send(["TTL", "s:greeting"])).toEqual([-1]);

      await page.getByRole("button", { name: "Rename" }).click();
      await dialog().getByLabel("New key name").fill("s:welcome");
      await dialog().getByRole("button", { name: "Rename" }).click();
      await toast("Renamed");
      await waitText(page, ".key-name", "s:welcome");
      await keyRow("s:welcome").waitFor();
      expect(await keyRow("s:greeting").count()).toBe(0);
      expect(await redis.send(["EXISTS", "s:greeting"], ["GET", "s:welcome"])).toEqual([0, "hello, world"]);

      // New keys: a list without a first element is refused; a zset with an
      // empty score gets 0.
      await page.getByTitle("New key").click();
      await dialog().getByRole("button", { name: "list", exact: true }).click();
      await dialog().getByLabel("Key").fill("l:new");
      await dialog().getByRole("button", { name: "Create" }).click();
      await toast("list needs an initial first element");
      await dialog().getByRole("button", { name: "zset", exact: true }).click();
      await dialog().getByLabel("Key").fill("  z:new ");
      await dialog().getByLabel("member").fill("solo");
      await dialog().getByRole("button", { name: "Create" }).click();
      await toast("Key created");
      await waitText(page, ".key-name", "z:new");
      await keyRow("z:new").waitFor();
      expect(await redis.send(["ZSCORE", "z:new", "solo"])).toEqual(["0"]);

      await page.getByRole("button", { name: "Delete key" }).click();
      await toast("Deleted");
      await page.getByText("Select a key").waitFor();
      expect(await keyRow("z:new").count()).toBe(0);
      expect(await redis.send(["EXISTS", "z:new"])).toEqual([0]);
    });

    it("keeps the connection when the view is left, and pages with Load more", async () => {
      const keys = Array.from({ length: 700 }, (_, i) => ["SET", `bulk:${i}`, String(i)]);
      await redis.send(...keys);
      await layout().open("Dashboard");
      await layout().open("Marrow");
      await page.getByText("No keys — press Scan").waitFor();
      await page.getByLabel("Pattern").fill("bulk:*");
      await page.getByRole("button", { name: "Scan", exact: true }).click();
      await page.getByRole("button", { name: "Load more" }).waitFor();
      while ((await page.getByRole("button", { name: "Load more" }).count()) > 0) {
        const before = await page.locator("[data-testid=key-count]").textContent();
        await page.getByRole("button", { name: "Load more" }).click();
        await page.waitForFunction(
          (b) =>
            document.querySelector("[data-testid=key-count]")?.textContent !== b ||
            !Array.from(document.querySelectorAll("button")).some((x) => x.textContent === "Load more"),
          before,
        );
      }
      // SCAN may return a key twice; every key is listed at least once.
      const listed = new Set(await keyList().getByRole("listitem").allTextContents());
      expect(listed.size).toBe(700);

      await page.locator(".marrow-main").getByRole("button", { name: "Disconnect" }).click();
      await page.getByRole("button", { name: "Connect", exact: true }).waitFor();
      expect(await host.invoke("marrow_status")).toMatchObject({ connected: false });
    });

    it("shows a refused connection as a notice", async () => {
      await page.getByLabel("Host").fill("127.0.0.1");
      await page.getByLabel("Port").fill("1");
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      await layout().toasts().filter({ hasText: /^connect 127\.0\.0\.1:1: / }).first().waitFor();
    });
  });

  it("keeps a screenshot of every view in both themes", async () => {
    await redis.send(["FLUSHALL"], ["SET", "s:shot", "a value"], ["HSET", "h:user", "name", "Ada", "role", "admin"]);
    await host.invoke("marrow_connect", { host: "127.0.0.1", port: redis.port });
    await host.invoke("create_bucket", { name: "images" });
    await host.invoke("put_object", { bucket: "images", key: "logo.txt", dataB64: Buffer.from("logo").toString("base64"), contentType: "text/plain" });
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => localStorage.setItem("halden-theme", t), theme);
      await page.goto(host.origin + "/");
      await new ConnectionPage(page).connectEmbedded(dataDir);

      await layout().open("Query");
      await setEditor(page, page.locator(".console-top [data-testid=json-editor]"), '{"cmd": "find", "collection": "people", "query": {}}');
      await page.keyboard.press("ControlOrMeta+Enter");
      await waitCount(page, ROWS, 6);
      await screenshot(page, `query-${theme}`);
      await page.locator(ROWS).first().click();
      await dialog().locator(".cm-content").waitFor();
      await screenshot(page, `query-edit-${theme}`);
      await dialog().getByRole("button", { name: "Cancel" }).click();

      await layout().open("Indexes");
      await page.getByLabel("Collection").selectOption("people");
      await page.locator(indexesMissing ? ".empty-state" : ".indexes-table").waitFor();
      await screenshot(page, `indexes-${theme}`);
      await page.getByRole("button", { name: "Create Index" }).click();
      await screenshot(page, `indexes-create-${theme}`);
      await dialog().getByRole("button", { name: "Cancel" }).click();

      await layout().open("Blobs");
      await page.getByRole("list", { name: "Buckets" }).getByRole("button", { name: "images" }).click();
      await page.locator(".objects-table").waitFor();
      await screenshot(page, `blobs-${theme}`);
      await page.getByRole("button", { name: "Upload" }).click();
      await screenshot(page, `blobs-upload-${theme}`);
      await dialog().getByRole("button", { name: "Cancel" }).click();

      await layout().open("Aggregation");
      await page.getByLabel("Collection").selectOption("people");
      await page.getByRole("button", { name: "$group", exact: true }).click();
      await page.getByRole("button", { name: "$sort", exact: true }).click();
      await setEditor(page, page.getByTestId("stage-card").nth(0), '{"_id": "$city", "count": {"$sum": 1}}');
      await setEditor(page, page.getByTestId("stage-card").nth(1), '{"_id": 1}');
      if (!aggregationMissing) {
        await page.getByRole("button", { name: "Run", exact: true }).click();
        await waitCount(page, ROWS, 2);
      }
      await screenshot(page, `aggregation-${theme}`);

      await layout().open("Monitor");
      await page.locator(".ping-table tbody tr").first().waitFor();
      await screenshot(page, `monitor-${theme}`);

      await layout().open("Marrow");
      await page.getByLabel("Pattern").fill("?:*");
      await page.getByRole("button", { name: "Scan", exact: true }).click();
      await keyRow("s:shot").click();
      await waitText(page, ".key-name", "s:shot");
      await screenshot(page, `marrow-${theme}`);
      await choose("h:user");
      await screenshot(page, `marrow-hash-${theme}`);
      await page.getByTitle("New key").click();
      await screenshot(page, `marrow-new-key-${theme}`);
      await dialog().getByRole("button", { name: "Cancel" }).click();
      await page.locator(".marrow-main").getByRole("button", { name: "Disconnect" }).click();
      await screenshot(page, `marrow-connect-${theme}`);
      await host.invoke("marrow_connect", { host: "127.0.0.1", port: redis.port });
    }
  });
});

// Remote mode: the console and the monitor against the scripted fake server,
// which records every request as it arrived.
const fakeServerBinary = findFakeServer();

describe.skipIf(!hostBinary || !fakeServerBinary)("the console and the monitor in remote mode", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let server: FakeServer;

  const layout = () => new LayoutPage(page);
  const dialog = () => page.getByRole("dialog");
  /** The commands the server received, in order, logins left out, as
   *  compact JSON in the order of their members. */
  const received = () => server.requests().map((r) => JSON.stringify(r));

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    server = await startFakeServer(fakeServerBinary!, {
      rules: [
        { match: { cmd: "ping" }, reply: { ok: true, data: "pong" } },
        { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden"] } },
        {
          match: { cmd: "find", collection: "customers" },
          reply: { ok: true, data: [{ _id: 1, _version: 3, name: "Ada", city: "Oslo", tmp: true }] },
        },
        { match: { cmd: "update" }, times: 1, reply: { ok: false, error: "write conflict" } },
        { match: { cmd: "update" }, reply: { ok: true, data: { modified: 1 } } },
        { match: { cmd: "stats" }, reply: { ok: false, error: "stats are off", code: 7 } },
      ],
      default: { ok: true, data: [] },
    });
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    await page.getByRole("tab", { name: "Remote Server" }).click();
    await page.getByLabel("Host").fill("127.0.0.1");
    await page.getByLabel("Port").fill(String(server.port));
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.waitForURL("**/sql");
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await server?.stop();
  });

  it("shows a reply with ok false in full, and sends the row edit as written", async () => {
    await layout().open("Query");
    const editor = page.locator(".console-top [data-testid=json-editor]");
    await setEditor(page, editor, '{"cmd": "stats", "collection": "x"}');
    await page.keyboard.press("ControlOrMeta+Enter");
    // Not a failure: the whole reply is the result, and the history keeps it.
    await page.locator(".console-results .result-body").getByText("stats are off", { exact: false }).first().waitFor();
    await waitText(page, ".history-select option", "History (1)");
    expect(await layout().toasts().count()).toBe(0);

    await setEditor(page, editor, '{"cmd": "find", "collection": "customers", "query": {}}');
    await page.keyboard.press("ControlOrMeta+Enter");
    await waitCount(page, ROWS, 1);
    await page.locator(ROWS).first().click();
    const { tmp: _, ...kept } = JSON.parse(await dialog().locator(".cm-content").innerText()) as Doc;
    await setEditor(page, dialog(), JSON.stringify({ ...kept, city: "Bergen" }));
    // The server refuses the first update: its error shows, the dialog stays.
    await dialog().getByRole("button", { name: "Save" }).click();
    await layout().toast("write conflict").waitFor();
    expect(await dialog().count()).toBe(1);
    await dialog().getByRole("button", { name: "Save" }).click();
    await layout().toast("Document updated").waitFor();
    await dialog().waitFor({ state: "detached" });

    const updates = received().filter((r) => r.startsWith('{"cmd":"update"'));
    expect(updates).toEqual([
      '{"cmd":"update","collection":"customers","query":{"_id":1},"update":{"$set":{"name":"Ada","city":"Bergen"},"$unset":{"tmp":""}}}',
      '{"cmd":"update","collection":"customers","query":{"_id":1},"update":{"$set":{"name":"Ada","city":"Bergen"},"$unset":{"tmp":""}}}',
    ]);
    // The command ran again after the save; the console sends no "db".
    expect(received().at(-1)).toBe('{"cmd":"find","collection":"customers","query":{}}');
  });

  it("keeps a command holding a password out of the history and local storage", async () => {
    await layout().open("Query");
    const editor = page.locator(".console-top [data-testid=json-editor]");
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("halden-query-history") ?? "[]") as string[]);
    const before = await stored();
    await setEditor(page, editor, '{"cmd": "create_user", "user": "ann", "password": "hunter2"}');
    await page.keyboard.press("ControlOrMeta+Enter");
    await expect.poll(() => received().some((r) => r.startsWith('{"cmd":"create_user"'))).toBe(true);
    // A later command is stored, and the one with the password is not.
    await setEditor(page, editor, '{"cmd": "count", "collection": "x"}');
    await page.keyboard.press("ControlOrMeta+Enter");
    await expect.poll(async () => (await stored())[0]).toBe('{"cmd": "count", "collection": "x"}');
    expect(await stored()).toEqual(['{"cmd": "count", "collection": "x"}', ...before]);
    expect(await page.evaluate(() => Object.values(localStorage).join("\n"))).not.toContain("hunter2");
    expect((await page.locator(".history-select option").allTextContents()).join("\n")).not.toContain("hunter2");
  });

  it("pings the server through the raw command", async () => {
    await layout().open("Monitor");
    await page.locator(".ping-table tbody tr").first().waitFor();
    expect(await page.locator(".monitor-status").textContent()).toBe(`Connectedclient · 127.0.0.1:${server.port}`);
    expect(received()).toContain('{"cmd":"ping"}');
  });
});
