// The query console, indexes, blobs, aggregation, monitor and Marrow views
// end to end: Chromium against the test host, whose embedded engine works on
// a real data directory, and a real redis-server for the Marrow browser.

import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findTestHost, launchBrowser, screenshot, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { findFakeServer, startFakeServer, type FakeServer } from "./fakeServer";
import { AggregationPage } from "./pages/AggregationPage";
import { BlobsPage } from "./pages/BlobsPage";
import { ConnectionPage } from "./pages/ConnectionPage";
import { DialogPage } from "./pages/DialogPage";
import { IndexesPage } from "./pages/IndexesPage";
import { LayoutPage } from "./pages/LayoutPage";
import { MarrowPage } from "./pages/MarrowPage";
import { MonitorPage } from "./pages/MonitorPage";
import { QueryConsolePage } from "./pages/QueryConsolePage";
import { startRedis, type Redis } from "./redis";

const hostBinary = findTestHost();
const missing = hostBinary ? null : "no halden_test_host built";
if (missing) console.warn(`e2e: ${missing}; the browser tests of the views are skipped`);

type Doc = Record<string, unknown>;

describe.skipIf(missing !== null)("the console, indexes, blobs, aggregation, monitor and Marrow views", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let dataDir: string;
  let redis: Redis;

  const layout = () => new LayoutPage(page);
  const dialog = () => new DialogPage(page);
  const toast = (text: string | RegExp) => layout().toast(text).last().waitFor();
  const people = (query: Doc = {}) =>
    host.invoke<Doc[]>("find_documents", { params: { collection: "people", query } });
  const query = () => new QueryConsolePage(page);
  const indexes = () => new IndexesPage(page);
  const blobs = () => new BlobsPage(page);
  const aggregation = () => new AggregationPage(page);
  const marrow = () => new MarrowPage(page);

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
    ({ browser, page } = await openEmbedded(host, dataDir));
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await redis?.stop();
  });

  describe("query console", () => {
    it("runs commands with the key, keeps the history and shows tables and trees", async () => {
      const view = query();
      await layout().open("Query");
      await view.emptyState().waitFor();
      expect(await view.history().count()).toBe(0);

      const find = '{"cmd": "find", "collection": "people", "query": {"city": "Oslo"}}';
      await view.run(find);
      await view.waitRows(3);
      await view.resultToolbar().getByText("(3 docs)").waitFor();
      expect(await view.elapsed().textContent()).toMatch(/^\d+\.\d ms$/);
      // The key ran the command and added no line break to it.
      expect(await view.editorLineCount()).toBe(1);

      // The same text again leaves one entry; another text goes in front.
      await view.runButton().click();
      await view.waitHistory("History (1)");
      await view.run('{"cmd": "count", "collection": "people"}');
      await view.resultTree().waitFor();
      await view.waitHistory("History (2)");
      expect(await view.storedHistory()).toEqual(['{"cmd": "count", "collection": "people"}', find]);
      expect(await view.resultToolbar().getByText("docs").count()).toBe(0);
      expect(await view.resultBody().textContent()).toContain("6");

      // Choosing an entry replaces the text; nothing runs.
      await view.history().selectOption({ index: 2 });
      expect(await view.editorText()).toBe(find);
      expect(await view.storedHistory()).toHaveLength(2);

      // The JSON mode shows the list as a tree.
      await view.runKey();
      await view.waitRows(3);
      await view.modeButton("JSON").click();
      await view.waitRows(0);
      await view.resultBody().getByText("p1").first().waitFor();
      await view.modeButton("Table").click();
      await view.waitRows(3);
    });

    it("shows text that is not JSON and a refused command as an error, without history", async () => {
      const view = query();
      await view.run('{"cmd": ');
      await layout().toast("SyntaxError").first().waitFor();
      await view.resultBody().getByText("SyntaxError", { exact: false }).first().waitFor();
      await view.run('{"cmd": "nope"}');
      await toast("unknown command: nope");
      await view.resultBody().getByText("unknown command: nope", { exact: false }).first().waitFor();
      expect(await view.storedHistory()).toHaveLength(2);
    });

    it("saves an edited row without touching its identity", async () => {
      const view = query();
      const edit = view.editDialog();
      await view.run('{"cmd": "find", "collection": "people", "query": {"name": "p1"}}');
      await view.waitRows(1);
      const [before] = await people({ name: "p1" });
      await view.rows().first().click();
      await edit.text("Edit Document").waitFor();
      const shown = JSON.parse(await edit.editorText()) as Doc;
      expect(shown._id).toEqual(before._id);
      expect(shown).toHaveProperty("_version");

      // A changed "_id" is refused and nothing is sent.
      await edit.setEditor(JSON.stringify({ ...shown, _id: "someone-else" }));
      await edit.click("Save");
      await toast("The _id of a document cannot be changed");
      expect(await people({ name: "p1" })).toEqual([before]);

      // "tmp" removed and "age" changed; "_id" and "_version" as shown.
      const { tmp: _, ...kept } = shown;
      await edit.setEditor(JSON.stringify({ ...kept, age: 99 }, null, 2));
      await edit.click("Save");
      await toast(/^Document .+ updated in /);
      await edit.waitClosed();
      const [after] = await people({ name: "p1" });
      expect(after._id).toEqual(before._id);
      expect(after.age).toBe(99);
      expect(after).not.toHaveProperty("tmp");
      // The command ran again and shows the stored row.
      await view.rows().first().getByText("99").waitFor();

      // The command text changed since, here to name no collection, does not
      // matter: the row is saved into the collection it was read from.
      await view.setCommand('{"cmd": "find"}');
      await view.rows().first().click();
      const again = JSON.parse(await edit.editorText()) as Doc;
      await edit.setEditor(JSON.stringify({ ...again, age: 100 }));
      await edit.click("Save");
      await edit.waitClosed();
      expect((await people({ name: "p1" }))[0].age).toBe(100);
    });

    it("keeps the divider between 15 % and 85 %", async () => {
      const view = query();
      const box = (await view.view().boundingBox())!;
      const d = (await view.divider().boundingBox())!;
      await page.mouse.move(d.x + d.width / 2, d.y + d.height / 2);
      await page.mouse.down();
      await page.mouse.move(d.x + d.width / 2, box.y + 2, { steps: 4 });
      expect((await view.top().boundingBox())!.height / box.height).toBeCloseTo(0.15, 2);
      await page.mouse.move(d.x + d.width / 2, box.y + box.height - 2, { steps: 4 });
      await page.mouse.up();
      expect((await view.top().boundingBox())!.height / box.height).toBeCloseTo(0.85, 2);
    });
  });

  describe("indexes view", () => {
    const listed = () => host.invoke<{ name: string; fields: string[]; unique: boolean }[]>("list_indexes", { collection: "people" });

    it("creates field, unique, composite and text indexes and drops one", async () => {
      const view = indexes();
      const create = (type: string, text: string) => view.create("people", type, text);
      await layout().open("Indexes");
      await view.noCollection().waitFor();
      await view.choose("people");
      // Counted from what the engine lists before: none expected.
      const before = (await listed()).length;
      if (before === 0) await view.noIndexes().waitFor();

      await create("field", "age, ignored");
      await toast("Index created on people (age)");
      await view.waitRows(before + 1);
      await create("unique", "name");
      await view.waitRows(before + 2);
      await create("composite", "a, b ,,c");
      await view.waitRows(before + 3);
      await create("text", "city");
      await view.waitRows(before + 4);

      const stored = await listed();
      expect(stored.map((i) => i.fields)).toEqual(expect.arrayContaining([["age"], ["name"], ["a", "b", "c"], ["city"]]));
      const uniqueRow = view.rowWithCell("name");
      expect(await uniqueRow.locator("td").nth(3).textContent()).toBe("Yes");
      expect(await view.rows().filter({ hasText: "a, b, c" }).count()).toBe(1);

      // Only commas: the field key is left out and the argument error shows.
      await create("field", ",");
      await layout().toasts().filter({ hasText: "field" }).last().waitFor();
      await dialog().click("Cancel");

      const ageRow = view.rowWithCell("age");
      const ageName = (await ageRow.locator("td").first().textContent())!;
      await ageRow.getByRole("button", { name: "Drop" }).click();
      await dialog().text(`Drop index "${ageName}"?`).waitFor();
      await dialog().click("Drop");
      await toast(`Index ${ageName} dropped from people`);
      await view.waitRows(before + 3);
      expect((await listed()).map((i) => i.name)).not.toContain(ageName);

      await view.choose("");
      await view.noCollection().waitFor();
    });
  });

  describe("blobs view", () => {
    it("creates a bucket, uploads typed text and a file, views, saves, searches and deletes", async () => {
      const view = blobs();
      const upload = view.uploadDialog();
      const row = view.row;
      await layout().open("Blobs");
      await view.noBuckets().waitFor();
      await view.createFirstBucket();
      await dialog().submitField("Bucket Name", "  docs ");
      await toast("Bucket docs created");
      expect(await host.invoke("list_buckets")).toEqual(["docs"]);
      await view.choose("docs");
      await view.noObjects().waitFor();

      // Typed text.
      await view.openUpload();
      await upload.text("Upload Object to docs").waitFor();
      await upload.key().fill("notes/hello.txt");
      await upload.contentType().fill("text/plain");
      await upload.content().fill("héllo zebracorn world");
      await upload.upload();
      await toast("Object notes/hello.txt uploaded to docs");
      await row("notes/hello.txt").waitFor();
      expect(await row("notes/hello.txt").locator("td").nth(1).textContent()).toBe("text/plain");
      expect(await row("notes/hello.txt").locator("td").nth(2).textContent()).toBe("22 B");
      expect(await row("notes/hello.txt").locator("td").nth(3).textContent()).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);

      // A file from the open dialog: its name becomes the key, its
      // extension the content type.
      const source = path.join(host.dataRoot, "Report.PDF");
      const bytes = Buffer.from([0x25, 0x50, 0x44, 0x46, 0x00, 0xff, 0x10, 0x80]);
      writeFileSync(source, bytes);
      await view.openUpload();
      await host.queueDialog("open", source);
      await upload.chooseFile();
      await upload.text("Report.PDF", true).waitFor();
      expect(await upload.key().inputValue()).toBe("Report.PDF");
      expect(await upload.contentType().inputValue()).toBe("application/pdf");
      expect(await upload.content().count()).toBe(0);
      await upload.upload();
      await toast("Object Report.PDF uploaded to docs");
      await row("Report.PDF").waitFor();
      expect(await row("Report.PDF").locator("td").nth(2).textContent()).toBe("8 B");

      // View shows the whole reply.
      await view.rowButton("notes/hello.txt", "View");
      await dialog().text("Object", true).waitFor();
      await dialog().text(Buffer.from("héllo zebracorn world").toString("base64"), false).waitFor();
      await dialog().click("Close");

      // Save writes the exact bytes to the path chosen in the save dialog.
      const target = path.join(host.dataRoot, "saved.pdf");
      await host.queueDialog("save", target);
      await view.rowButton("Report.PDF", "Save");
      await toast(`Object Report.PDF of docs saved to ${target}`);
      expect(readFileSync(target)).toEqual(bytes);

      // Search finds the text object once the full-text workers indexed it.
      const deadline = Date.now() + 20_000;
      while ((await host.invoke<unknown[]>("search_objects", { query: "zebracorn", bucket: "docs", limit: 20 })).length === 0) {
        expect(Date.now()).toBeLessThan(deadline);
      }
      await view.search().fill("zebracorn");
      await view.search().press("Enter");
      await view.waitRows(1);
      expect(await view.rows().first().locator("td").allTextContents()).toEqual(["notes/hello.txt", "", "", "", "ViewSaveDelete"]);
      await view.refresh();
      await view.waitRows(2);

      await view.rowButton("notes/hello.txt", "Delete");
      await toast("Object notes/hello.txt deleted from docs");
      await view.waitRows(1);
      await expect(host.invoke("get_object", { bucket: "docs", key: "notes/hello.txt" })).rejects.toThrow();
    });

    it("deletes a bucket after confirmation", async () => {
      const view = blobs();
      await view.deleteBucket();
      await dialog().text('Delete bucket "docs" and all its objects?').waitFor();
      await dialog().click("Delete");
      await toast("Bucket docs deleted");
      await view.noBucket().waitFor();
      await view.noBuckets().waitFor();
      expect(await host.invoke("list_buckets")).toEqual([]);
    });
  });

  describe("aggregation view", () => {
    it("builds a pipeline from cards; an invalid card blocks the run", async () => {
      const view = aggregation();
      await layout().open("Aggregation");
      await view.noStages().waitFor();
      await view.run();
      await toast("Select a collection first");
      await view.choose("people");

      for (const type of ["$sort", "$match", "$limit"]) await view.addStage(type);
      await view.waitCards(3);
      // Move $match to the front.
      await view.cards().nth(1).getByTitle("Move up").click();
      expect(await view.cardTypes()).toEqual(["$match", "$sort", "$limit"]);
      expect(await view.cards().first().getByTitle("Move up").isDisabled()).toBe(true);
      expect(await view.cards().last().getByTitle("Move down").isDisabled()).toBe(true);

      await view.setStage(0, '{"city": "Bergen"}');
      await view.setStage(1, '{"age": -1}');
      await view.setStage(2, "2");
      expect(await view.pipelineValue()).toEqual([
        { $match: { city: "Bergen" } },
        { $sort: { age: -1 } },
        { $limit: 2 },
      ]);

      // An invalid card blocks the run.
      await view.setStage(0, '{"a":');
      await view.cards().nth(0).getByTitle("Invalid JSON").waitFor();
      expect((await view.pipelineValue())[0]).toEqual({ $match: {} });
      await view.run();
      await toast("Invalid JSON in a $match stage");
      await view.clear();
      await view.noStages().waitFor();
    });

    it("runs the pipeline and exports the result; a refusal keeps it", async () => {
      const view = aggregation();
      await view.choose("people");
      for (const type of ["$match", "$sort", "$limit"]) await view.addStage(type);
      await view.setStage(0, '{"city": "Bergen"}');
      await view.setStage(1, '{"age": -1}');
      await view.setStage(2, "2");
      await view.run();
      await view.waitRows(2);
      await view.resultToolbar().getByText("2 docs").waitFor();
      const names = await view.cells().allTextContents();
      expect(names).toContain("p4");
      expect(names).toContain("p2");

      const download = page.waitForEvent("download");
      await view.export();
      const file = await download;
      expect(file.suggestedFilename()).toBe("people.json");
      const exported = JSON.parse(readFileSync((await file.path())!, "utf8")) as Doc[];
      expect(exported.map((d) => d.name)).toEqual(["p4", "p2"]);

      // The engine refuses a $unwind of a number: a notice, and the result stays.
      await view.addStage("$unwind");
      await view.setStage(3, "5");
      await view.run();
      await view.refusal().waitFor();
      await view.waitRows(2);
      await view.clear();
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
        const monitor = new MonitorPage(clockPage);
        await new LayoutPage(clockPage).open("Monitor");
        await monitor.waitPings(1);
        await clockPage.clock.runFor(4999);
        await monitor.waitPings(1);
        await clockPage.clock.runFor(1);
        await monitor.waitPings(2);
        await clockPage.clock.runFor(5000);
        await monitor.waitPings(3);
        expect(await monitor.successRate().textContent()).toBe("100%");
        expect(await monitor.badges()).toEqual(["OK", "OK", "OK"]);
        expect(await monitor.status().textContent()).toBe(`Connectedembedded · ${dataDir}`);

        // Off: no timer; "Ping Now" still pings; on again pings at once.
        await monitor.autoPing().uncheck();
        await clockPage.clock.runFor(20_000);
        await monitor.waitPings(3);
        await monitor.pingNow();
        await monitor.waitPings(4);
        await monitor.autoPing().check();
        await monitor.waitPings(5);
        expect(await monitor.averageLatency().textContent()).toMatch(/^\d+(\.\d{1,2})?ms$/);
      } finally {
        await clockBrowser.close();
      }
    });
  });

  describe("Marrow browser", () => {
    it("connects, scans, and edits every type of value", async () => {
      const view = marrow();
      await redis.send(
        ["SET", "s:greeting", "hello"],
        ["HSET", "h:user", "name", "Ada", "role", "admin"],
        ["RPUSH", "l:queue", "a", "b", "a"],
        ["SADD", "set:tags", "x", "y"],
        ["ZADD", "z:board", "1", "m1", "2", "m2"],
        ["XADD", "stream:log", "*", "k", "v"],
      );
      await layout().open("Marrow");
      await view.connectHint().waitFor();
      // Embedded: the host starts from the data directory's path.
      expect(await view.host().inputValue()).toBe(dataDir.split(":")[0]);
      await view.connect("127.0.0.1", redis.port);
      await view.noKeys().waitFor();

      await view.scan();
      await view.waitKeyCount("6 keys");
      expect(await view.loadMore().count()).toBe(0);
      await view.filter("h:*");
      await view.waitKeyCount("1 key");
      await view.filter("*");
      await view.waitKeyCount("6 keys");

      // String: edit and save.
      await view.choose("s:greeting");
      expect(await view.field("String value").inputValue()).toBe("hello");
      await view.field("String value").fill("hello, world");
      await view.button("Save", true).click();
      await view.waitSaved();
      expect(await redis.send(["GET", "s:greeting"])).toEqual(["hello, world"]);

      // Hash: a double-click edits a value; ✕ deletes a field; Add adds one.
      await view.choose("h:user");
      await view.kv().getByText("admin").dblclick();
      await view.editValue("owner");
      await view.kv().getByText("owner").waitFor();
      await view.kvRow("name").getByTitle("Delete field").click();
      await view.waitKvRows(1);
      await view.field("New field").fill("team");
      await view.field("New value").fill("core");
      await view.button("Add", true).click();
      await view.waitKvRows(2);
      expect(await view.field("New field").inputValue()).toBe("");
      const hash = (await redis.send(["HGETALL", "h:user"]))[0] as string[];
      expect(Object.fromEntries([0, 2].map((i) => [hash[i], hash[i + 1]]))).toEqual({ role: "owner", team: "core" });

      // List: ✕ on the second "a" removes that one, not the first; push to both ends.
      await view.choose("l:queue");
      await view.waitKvRows(3);
      await view.kvRows().nth(2).getByTitle("Remove element").click();
      await view.waitKvRows(2);
      expect(await redis.send(["LRANGE", "l:queue", "0", "-1"])).toEqual([["a", "b"]]);
      await view.field("New element").fill("front");
      await view.button("Push front").click();
      await view.waitKvRows(3);
      await view.field("New element").fill("back");
      await view.button("Push back").click();
      await view.waitKvRows(4);
      await view.kvRows().nth(2).getByText("b").dblclick();
      await view.editValue("B");
      await view.kv().getByText("B", { exact: true }).waitFor();
      expect(await redis.send(["LRANGE", "l:queue", "0", "-1"])).toEqual([["front", "a", "B", "back"]]);

      // Set and sorted set.
      await view.choose("set:tags");
      await view.field("New member").fill("z");
      await view.button("Add", true).click();
      await view.waitKvRows(3);
      await view.kvRow("x").getByTitle("Remove member").click();
      await view.waitKvRows(2);
      expect(((await redis.send(["SMEMBERS", "set:tags"]))[0] as string[]).sort()).toEqual(["y", "z"]);

      await view.choose("z:board");
      await view.kvRow("m1").locator(".inline-edit").dblclick();
      await view.editValue("5");
      await view.kvRows().first().getByText("m2").waitFor();
      await view.field("New member").fill("m3");
      await view.button("Add", true).click();
      await view.waitKvRows(3);
      expect(await redis.send(["ZSCORE", "z:board", "m1"], ["ZSCORE", "z:board", "m3"])).toEqual(["5", "0"]);

      // Another type: its badge, the TTL row, and no editor.
      await view.choose("stream:log");
      expect(await view.header().locator(".badge").first().textContent()).toBe("stream");
      await view.unsupported().waitFor();
    });

    it("sets and removes a time to live, renames, creates and deletes keys", async () => {
      const view = marrow();
      const newKey = view.newKeyDialog();
      await view.choose("s:greeting");
      expect(await view.field("TTL seconds").getAttribute("placeholder")).toBe("no expiry");
      await view.field("TTL seconds").fill("60");
      await view.button("Set (s)").click();
      await toast("TTL of s:greeting set to 60s");
      await view.header().getByText(/^TTL \d+s$/).waitFor();
      const [ttl] = (await redis.send(["TTL", "s:greeting"])) as number[];
      expect(ttl).toBeGreaterThan(0);
      await view.field("TTL seconds").fill("60");
      await view.button("Persist").click();
      await toast("TTL of s:greeting removed");
      await view.header().getByText(/^TTL/).waitFor({ state: "detached" });
      expect(await redis.send(["TTL", "s:greeting"])).toEqual([-1]);

      await view.button("Rename").click();
      await dialog().field("New key name").fill("s:welcome");
      await dialog().click("Rename");
      await toast("Renamed");
      await view.waitKeyName("s:welcome");
      await view.keyRow("s:welcome").waitFor();
      expect(await view.keyRow("s:greeting").count()).toBe(0);
      expect(await redis.send(["EXISTS", "s:greeting"], ["GET", "s:welcome"])).toEqual([0, "hello, world"]);

      // New keys: a list without a first element is refused; a zset with an
      // empty score gets 0.
      await view.openNewKey();
      await newKey.type("list");
      await newKey.field("Key").fill("l:new");
      await newKey.click("Create");
      await toast("list needs an initial first element");
      await newKey.type("zset");
      await newKey.field("Key").fill("  z:new ");
      await newKey.field("member").fill("solo");
      await newKey.click("Create");
      await toast("Key z:new created");
      await view.waitKeyName("z:new");
      await view.keyRow("z:new").waitFor();
      expect(await redis.send(["ZSCORE", "z:new", "solo"])).toEqual(["0"]);

      await view.button("Delete key").click();
      await toast("Deleted");
      await view.noKey().waitFor();
      expect(await view.keyRow("z:new").count()).toBe(0);
      expect(await redis.send(["EXISTS", "z:new"])).toEqual([0]);
    });

    it("keeps the connection when the view is left, and pages with Load more", async () => {
      const view = marrow();
      const keys = Array.from({ length: 700 }, (_, i) => ["SET", `bulk:${i}`, String(i)]);
      await redis.send(...keys);
      await layout().open("Dashboard");
      await layout().open("Marrow");
      await view.noKeys().waitFor();
      await view.pattern().fill("bulk:*");
      await view.scan();
      await view.loadMore().waitFor();
      await view.loadAll();
      // SCAN may return a key twice; every key is listed at least once.
      const listed = new Set(await view.keyList().getByRole("listitem").allTextContents());
      expect(listed.size).toBe(700);

      await view.disconnect();
      await view.button("Connect", true).waitFor();
      expect(await host.invoke("marrow_status")).toMatchObject({ connected: false });
    });

    it("shows a refused connection as a notice", async () => {
      await marrow().connect("127.0.0.1", "1");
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
      await query().run('{"cmd": "find", "collection": "people", "query": {}}');
      await query().waitRows(6);
      await screenshot(page, `query-${theme}`);
      await query().rows().first().click();
      await dialog().editor().waitFor();
      await screenshot(page, `query-edit-${theme}`);
      await dialog().click("Cancel");

      await layout().open("Indexes");
      await indexes().choose("people");
      await indexes().table().waitFor();
      await screenshot(page, `indexes-${theme}`);
      await indexes().openCreate();
      await screenshot(page, `indexes-create-${theme}`);
      await dialog().click("Cancel");

      await layout().open("Blobs");
      await blobs().choose("images");
      await blobs().table().waitFor();
      await screenshot(page, `blobs-${theme}`);
      await blobs().openUpload();
      await screenshot(page, `blobs-upload-${theme}`);
      await dialog().click("Cancel");

      await layout().open("Aggregation");
      await aggregation().choose("people");
      await aggregation().addStage("$group");
      await aggregation().addStage("$sort");
      await aggregation().setStage(0, '{"_id": "$city", "count": {"$sum": 1}}');
      await aggregation().setStage(1, '{"_id": 1}');
      await aggregation().run();
      await aggregation().waitRows(2);
      await screenshot(page, `aggregation-${theme}`);

      await layout().open("Monitor");
      await new MonitorPage(page).pings().first().waitFor();
      await screenshot(page, `monitor-${theme}`);

      await layout().open("Marrow");
      await marrow().pattern().fill("?:*");
      await marrow().scan();
      await marrow().keyRow("s:shot").click();
      await marrow().waitKeyName("s:shot");
      await screenshot(page, `marrow-${theme}`);
      await marrow().choose("h:user");
      await screenshot(page, `marrow-hash-${theme}`);
      await marrow().openNewKey();
      await screenshot(page, `marrow-new-key-${theme}`);
      await dialog().click("Cancel");
      await marrow().disconnect();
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
  const dialog = () => new DialogPage(page);
  const query = () => new QueryConsolePage(page);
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
    await new ConnectionPage(page).connectRemote("127.0.0.1", server.port);
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await server?.stop();
  });

  it("shows a reply with ok false in full, and sends the row edit: the changed members, to the row's id and version", async () => {
    const view = query();
    const edit = view.editDialog();
    await layout().open("Query");
    await view.run('{"cmd": "stats", "collection": "x"}');
    // Not a failure: the whole reply is the result, and the history keeps it.
    await view.resultBody().getByText("stats are off", { exact: false }).first().waitFor();
    await view.waitHistory("History (1)");
    expect(await layout().toasts().count()).toBe(0);

    await view.run('{"cmd": "find", "collection": "customers", "query": {}}');
    await view.waitRows(1);
    await view.rows().first().click();
    const { tmp: _, ...kept } = JSON.parse(await edit.editorText()) as Doc;
    await edit.setEditor(JSON.stringify({ ...kept, city: "Bergen" }));
    // The server refuses the first update: its error shows, the dialog stays.
    await edit.click("Save");
    await layout().toast("write conflict").waitFor();
    expect(await edit.root().count()).toBe(1);
    await edit.click("Save");
    await layout().toast(/^Document .+ updated in /).waitFor();
    await edit.waitClosed();

    const updates = received().filter((r) => r.startsWith('{"cmd":"update"'));
    expect(updates).toEqual([
      '{"cmd":"update","collection":"customers","query":{"_id":1,"_version":3,"name":{"$eq":"Ada","$type":"string"},"city":{"$eq":"Oslo","$type":"string"},"tmp":true},"update":{"$set":{"city":"Bergen"},"$unset":{"tmp":""}}}',
      '{"cmd":"update","collection":"customers","query":{"_id":1,"_version":3,"name":{"$eq":"Ada","$type":"string"},"city":{"$eq":"Oslo","$type":"string"},"tmp":true},"update":{"$set":{"city":"Bergen"},"$unset":{"tmp":""}}}',
    ]);
    // The command ran again after the save; the console sends no "db".
    expect(received().at(-1)).toBe('{"cmd":"find","collection":"customers","query":{}}');
  });

  it("keeps a command holding a password out of the history and local storage", async () => {
    const view = query();
    await layout().open("Query");
    const before = await view.storedHistory();
    await view.run('{"cmd": "create_user", "user": "ann", "password": "hunter2"}');
    await expect.poll(() => received().some((r) => r.startsWith('{"cmd":"create_user"'))).toBe(true);
    // A later command is stored, and the one with the password is not.
    await view.run('{"cmd": "count", "collection": "x"}');
    await expect.poll(async () => (await view.storedHistory())[0]).toBe('{"cmd": "count", "collection": "x"}');
    expect(await view.storedHistory()).toEqual(['{"cmd": "count", "collection": "x"}', ...before]);
    expect(await page.evaluate(() => Object.values(localStorage).join("\n"))).not.toContain("hunter2");
    expect((await view.historyOptions().allTextContents()).join("\n")).not.toContain("hunter2");
  });

  it("pings the server through the raw command", async () => {
    const monitor = new MonitorPage(page);
    await layout().open("Monitor");
    await monitor.pings().first().waitFor();
    expect(await monitor.status().textContent()).toBe(`Connectedclient · 127.0.0.1:${server.port}`);
    expect(received()).toContain('{"cmd":"ping"}');
  });
});
