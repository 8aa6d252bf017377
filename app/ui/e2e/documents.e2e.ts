// The document editors (collections view and query console) end to end, on
// what a save or a delete must leave alone: keys that hold "." (which an
// update reads as paths), members another client changed meanwhile, and a
// document another client deleted. Chromium against the test host; what is
// stored afterwards is read back through the engine's own commands.

import { readFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readJson, writeJson, type JsonObject } from "../src/api";
import { identityQuery } from "../src/shared/documents";
import { findTestHost, screenshot, screenshotThemes, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { CollectionsPage } from "./pages/CollectionsPage";
import { DialogPage } from "./pages/DialogPage";
import { LayoutPage } from "./pages/LayoutPage";
import { QueryConsolePage } from "./pages/QueryConsolePage";
import { waitCount } from "./wait";

const hostBinary = findTestHost();
const missing = hostBinary ? null : "no halden_test_host built";
if (missing) console.warn(`e2e: ${missing}; the document editor tests are skipped`);

type Doc = Record<string, unknown>;

const GONE = "The document no longer exists";
const CHANGED = "The document changed since it was opened, so nothing was saved. Open it again to edit the current version.";
const CHANGED_DELETE = "The document changed since it was opened, so nothing was deleted. Open it again to see the current version.";
const refusedKey = (key: string) =>
  `The field "${key}" cannot be changed here: an update reads "." in a field name as a path and a leading "$" as an operator. Nothing was saved.`;

describe.skipIf(missing !== null)("the document editors change only what the user changed", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let dataDir: string;

  const layout = () => new LayoutPage(page);
  const dialog = () => new DialogPage(page);
  const collections = () => new CollectionsPage(page);
  const console_ = () => new QueryConsolePage(page);
  const toast = (text: string | RegExp) => layout().toast(text).last().waitFor();
  /** Until the notices shown so far have gone, so that those counted after
   *  an action are its own. */
  const noNotices = () => waitCount(page, "[data-testid=toast]", 0);

  /** The documents of `collection` matching `query`, read through the engine. */
  const stored = (collection: string, query: Doc) =>
    host.invoke<Doc[]>("find_documents", { params: { collection, query } });
  /** The one document of `collection` matching `query`, as its JSON text. */
  const storedText = async (collection: string, query: Doc) => {
    const docs = await stored(collection, query);
    expect(docs).toHaveLength(1);
    return JSON.stringify(docs[0]);
  };
  const insert = (collection: string, doc: Doc) => host.invoke<{ id: number }>("insert_document", { collection, doc });
  /** Another client's change, made through the commands while the page waits. */
  const otherClient = {
    set: (collection: string, id: number, set: Doc) =>
      host.invoke("update_documents", { collection, query: { _id: id }, update: { $set: set } }),
    remove: (collection: string, id: number) => host.invoke("delete_documents", { collection, query: { _id: id } }),
  };

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    ({ browser, page } = await openEmbedded(host, dataDir));
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
  });

  describe("collections view", () => {
    const view = () => collections();
    async function openCollection(name: string) {
      await layout().open("Dashboard");
      await layout().open("Collections");
      await view().choose(name);
    }
    async function edit(cellText: string) {
      await view().openRow(cellText);
      await view().dialogButton("Edit");
      await view().dialog().locator(".cm-content").waitFor();
    }

    it("refuses a changed or removed key holding \".\", naming it, and changes nothing; other members save alone", async () => {
      await insert("dotted", { seed: true });
      await openCollection("dotted");
      await view().insert('{"name":"d2","a":5,"a.b":"literal","x.y":"drop me"}');
      await toast("Document inserted");
      const typed = await storedText("dotted", { name: "d2" });
      expect(JSON.parse(typed)).toMatchObject({ name: "d2", a: 5, "a.b": "literal", "x.y": "drop me", _version: 1 });

      // Only the line of "x.y" deleted.
      await edit("d2");
      const text = await view().editorText();
      expect(text).toContain('"x.y": "drop me"');
      await view().setEditorText('{\n  "name": "d2",\n  "a": 5,\n  "a.b": "literal"\n}');
      await noNotices();
      await view().dialogButton("Save");
      await toast(refusedKey("x.y"));
      await screenshotThemes(page, "document-save-refused");
      expect(await layout().toast(/^Document .+ updated in /).count()).toBe(0);
      expect(await storedText("dotted", { name: "d2" })).toBe(typed);
      // The dialog stays with the text.
      expect(await view().editorText()).not.toContain("x.y");

      // "a" changed beside the dotted keys: only "a" is sent.
      await view().setEditorText('{"name": "d2", "a": 6, "a.b": "literal", "x.y": "drop me"}');
      await view().dialogButton("Save");
      await toast(/^Document .+ updated in /);
      await view().dialog().waitFor({ state: "detached" });
      const [saved] = await stored("dotted", { name: "d2" });
      expect(saved).toEqual({ name: "d2", a: 6, "a.b": "literal", "x.y": "drop me", _id: saved._id, _version: 2 });

      // A key "arr.0" added beside an array.
      const { id } = await insert("dotted", { name: "arr", arr: [1, 2] });
      await page.getByRole("button", { name: "Refresh" }).click();
      await edit("arr");
      await view().setEditorText('{"name": "arr", "arr": [1, 2], "arr.0": "new key"}');
      await view().dialogButton("Save");
      await toast(refusedKey("arr.0"));
      expect(await stored("dotted", { _id: id })).toEqual([{ name: "arr", arr: [1, 2], _id: id, _version: 1 }]);
      await view().dialogButton("Cancel");
    });

    // [the collection, the text typed into the Insert dialog, the document
    // stored (its members by name, without _id and _version)]: every value stays where
    // it was typed, after empty objects in arrays too, and the editor shows
    // the document as stored.
    it.each([
      ["in_place_tags", '{"tags":[{},"red"],"price":2.50,"n":-9007199254740993}', '{"n":-9007199254740993,"price":2.5,"tags":[{},"red"]}'],
      ["in_place_list", '{"list":[{"k":{}},"keep_me"],"n":12345678901234567890}', '{"list":[{"k":{}},"keep_me"],"n":12345678901234567890}'],
    ])("%s: a document typed as %s is stored and shown with every value in place", async (name, typed, expected) => {
      const seed = await insert(name, { seed: true });
      await otherClient.remove(name, seed.id);
      await openCollection(name);
      await page.getByText("No documents found").waitFor();
      await view().insert(typed);
      await toast("Document inserted");
      const reply = readJson(await host.invokeText("find_documents", `{"params":{"collection":"${name}"}}`)) as { data: JsonObject[] };
      expect(reply.data).toHaveLength(1);
      const { _id, _version, ...members } = reply.data[0];
      expect([_id, _version]).toEqual([seed.id + 1, 1]);
      const byName = (o: JsonObject) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));
      expect(writeJson(byName(members))).toBe(expected);

      await edit(typed.includes("red") ? "red" : "keep_me");
      expect(writeJson(byName(readJson(await view().editorText()) as JsonObject))).toBe(expected);
      await view().dialogButton("Cancel");
    });

    it("a member another client changed since the editor opened stops the save; nothing is undone", async () => {
      const { id } = await insert("shared", { a: 1, b: 1 });
      await openCollection("shared");
      await edit("1");
      await otherClient.set("shared", id, { b: 999 });
      await view().setEditorText('{"a": 5, "b": 1}');
      await noNotices();
      await view().dialogButton("Save");
      await toast(CHANGED);
      await screenshotThemes(page, "document-save-changed");
      expect(await layout().toast(/^Document .+ updated in /).count()).toBe(0);
      expect(await stored("shared", { _id: id })).toEqual([{ a: 1, b: 999, _id: id, _version: 2 }]);
      // The editor keeps the user's text.
      expect(JSON.parse(await view().editorText())).toEqual({ a: 5, b: 1 });
      await view().dialogButton("Cancel");

      // Opened again, the document as it is now; a change of "a" keeps "b".
      await view().rows().filter({ hasText: "999" }).waitFor();
      await edit("999");
      expect(JSON.parse(await view().editorText())).toEqual({ a: 1, b: 999 });
      await view().setEditorText('{"a": 5, "b": 999}');
      await view().dialogButton("Save");
      await toast(/^Document .+ updated in /);
      expect(await stored("shared", { _id: id })).toEqual([{ a: 5, b: 999, _id: id, _version: 3 }]);
    });

    it("Save and Delete of a document another client deleted: an error notice, and the page reloads", async () => {
      const first = await insert("vanishing", { name: "first" });
      const second = await insert("vanishing", { name: "second" });
      await openCollection("vanishing");
      await view().rows().filter({ hasText: "second" }).waitFor();

      // Delete in the document dialog.
      await view().openRow("second");
      await otherClient.remove("vanishing", second.id);
      await noNotices();
      await view().dialogButton("Delete");
      await toast(GONE);
      await screenshotThemes(page, "document-gone");
      expect(await layout().toast(/^Document .+ deleted from /).count()).toBe(0);
      await view().dialog().waitFor({ state: "detached" });
      await view().rows().filter({ hasText: "second" }).waitFor({ state: "detached" });
      expect(await stored("vanishing", {})).toEqual([{ name: "first", _id: first.id, _version: 1 }]);

      // Save in the editor.
      await edit("first");
      await otherClient.remove("vanishing", first.id);
      await view().setEditorText('{"name": "renamed"}');
      await noNotices();
      await view().dialogButton("Save");
      await toast(GONE);
      expect(await layout().toast(/^Document .+ updated in /).count()).toBe(0);
      await view().dialog().waitFor({ state: "detached" });
      await page.getByText("No documents found").waitFor();
      expect(await stored("vanishing", {})).toEqual([]);
    });

    it("Delete of a document another client changed meanwhile deletes nothing", async () => {
      const { id } = await insert("vanishing", { name: "kept" });
      await page.getByRole("button", { name: "Refresh" }).click();
      await view().openRow("kept");
      await otherClient.set("vanishing", id, { note: "added elsewhere" });
      await view().dialogButton("Delete");
      await toast(CHANGED_DELETE);
      await view().dialog().waitFor({ state: "detached" });
      expect(await stored("vanishing", { _id: id })).toEqual([{ name: "kept", _id: id, _version: 2, note: "added elsewhere" }]);
      await view().rows().filter({ hasText: "added elsewhere" }).waitFor();
    });
  });

  // The query that guards a save or a delete, as the engine reads it: it
  // selects the document the row shows, and none that the engine's ordering
  // holds equal to it (a date-like text naming the same moment, 1 and 1.0, a
  // string holding an array's or an object's text).
  it.each([
    ['"2024-01-01"', '"2024-01-01T00:00:00Z"'],
    ['"2024-01-01T00:00:00.000+00:00"', '"2024-01-01"'],
    ["1", "1.0"],
    ["1.0", "1"],
    ['"[1,2]"', "[1,2]"],
    ['"{\\"a\\":1}"', '{"a":1}'],
  ])("the guard of a row holding %s selects no document holding %s", async (shown, lookAlike) => {
    const collection = "guard_kinds";
    await host.invoke("drop_collection", { name: collection }).catch(() => {});
    // Under _id 1, the look-alike, with the _id and _version the row shows
    // (as after the collection was dropped and filled again); under _id 2,
    // the document as the row shows it.
    for (const v of [lookAlike, shown]) await host.invokeText("insert_document", `{"collection":"${collection}","doc":{"v":${v}}}`);
    const [, same] = (readJson(await host.invokeText("find_documents", `{"params":{"collection":"${collection}"}}`)) as { data: JsonObject[] }).data;
    const count = async (row: JsonObject) =>
      (JSON.parse(await host.invokeText("count_documents", writeJson({ collection, query: identityQuery(row) }))) as { data: number }).data;
    expect(writeJson(same)).toBe(`{"_id":2,"_version":1,"v":${shown}}`);
    expect(await count(same)).toBe(1);
    expect(await count({ ...same, _id: 1 })).toBe(0);
  });

  // The table, the toolbar, Export and the document dialog belong to the
  // collection named in the toolbar: a filter that cannot be read, or that
  // the engine refuses, shows no rows of the collection chosen before.
  describe("the table shows the collection named", () => {
    const X = { owner: "x", note: "row of stale_x" };
    const Y = { owner: "y", note: "row of stale_y" };

    it.each([
      ['{"owner": ', "unreadable"],
      ['{"owner": {"$bogus": 1}}', "refused"],
    ])("the filter %s typed, another collection chosen: no row of the first", async (filterText, how) => {
      for (const [name, doc] of [["stale_x", X], ["stale_y", Y]] as const) {
        await host.invoke("drop_collection", { name }).catch(() => {});
        expect(await insert(name, doc)).toEqual({ id: 1 });
      }
      await layout().open("Dashboard");
      await layout().open("Collections");
      await collections().choose("stale_x");
      await collections().rows().filter({ hasText: X.note }).waitFor();
      await page.getByLabel("Filter").fill(filterText);
      await noNotices();
      await collections().choose("stale_y");
      if (how === "unreadable") await collections().filterError().waitFor();
      else await layout().toast("unknown operator: $bogus").waitFor();
      expect(await page.locator(".collections-main .toolbar-title").textContent()).toBe("stale_y");
      await waitCount(page, ".collections-main .spinner", 0);
      expect(await collections().rows().count()).toBe(0);
      expect(await page.getByText(X.note).count()).toBe(0);
      expect(await collections().total().count()).toBe(0);
      expect(await page.getByRole("button", { name: "Export" }).isDisabled()).toBe(true);
      await screenshot(page, `collections-refused-filter-${how}`);

      // Cleared, the filter selects stale_y's row; its dialog, Export and
      // Delete are stale_y's.
      await collections().clearFilter();
      await collections().rows().filter({ hasText: Y.note }).waitFor();
      const download = page.waitForEvent("download");
      await page.getByRole("button", { name: "Export" }).click();
      const file = await download;
      expect(file.suggestedFilename()).toBe("stale_y.json");
      expect(JSON.parse(readFileSync((await file.path())!, "utf8"))).toEqual([{ ...Y, _id: 1, _version: 1 }]);
      await collections().openRow(Y.note);
      await dialog().text("Document · halden.stale_y").waitFor();
      await dialog().click("Delete");
      await toast(/^Document .+ deleted from /);
      expect(await stored("stale_y", {})).toEqual([]);
      expect(await stored("stale_x", {})).toEqual([{ ...X, _id: 1, _version: 1 }]);
    });
  });

  // A double click on Save or Delete acts once: the button is disabled while
  // the first runs. The page's write is held at the route until the button
  // has been looked at.
  describe("Save and Delete act once", () => {
    let held: { cmd: string; release: () => void }[] = [];
    let hold: string | null = null;

    beforeAll(async () => {
      await page.route("**/invoke", async (route) => {
        const cmd = (JSON.parse(route.request().postData() ?? "{}") as { cmd?: string }).cmd ?? "";
        if (cmd === hold) await new Promise<void>((release) => held.push({ cmd, release }));
        await route.continue();
      });
    });
    afterAll(() => page.unroute("**/invoke"));

    it.each([
      ["Save", "update_documents", /^Document .+ updated in /],
      ["Delete", "delete_documents", /^Document .+ deleted from /],
    ])("a double click on %s", async (button, write, notice) => {
      const name = `twice_${button.toLowerCase()}`;
      const { id } = await insert(name, { n: 1 });
      await layout().open("Dashboard");
      await layout().open("Collections");
      await collections().choose(name);
      await collections().openRow("1");
      if (button === "Save") {
        await collections().dialogButton("Edit");
        await collections().setEditorText('{"n": 2}');
      }
      await noNotices();
      held = [];
      hold = write;
      try {
        await dialog().button(button, true).dblclick();
        await expect.poll(() => held.length).toBe(1);
        expect(await dialog().button(button, true).isDisabled()).toBe(true);
        // Nor can the document being deleted be opened for editing meanwhile.
        if (button === "Delete") expect(await dialog().button("Edit", true).isDisabled()).toBe(true);
        await screenshot(page, `collections-${button.toLowerCase()}-running`);
      } finally {
        hold = null;
        for (const h of held) h.release();
      }
      await toast(notice);
      await dialog().waitClosed();
      if (button === "Save") await collections().rows().filter({ hasText: "2" }).waitFor();
      else await page.getByText("No documents found").waitFor();
      expect(held.map((h) => h.cmd)).toEqual([write]);
      expect(await stored(name, {})).toEqual(button === "Save" ? [{ n: 2, _id: id, _version: 2 }] : []);
      expect((await layout().toasts().allTextContents()).filter((t) => !notice.test(t))).toEqual([]);
    });
  });

  // Another client drops the collection and fills it again while a document
  // is open: the new document has the same "_id" and "_version" (both start
  // again at 1) and must be left as it is.
  describe("a collection dropped and filled again while a document is open", () => {
    const NAME = "refill_edit";
    const SEEN = { owner: "old", payload: "the document the user sees" };
    const OTHER = { owner: "other client", payload: "an unrelated document" };
    const EDITED = "the user's edit";

    async function openInCollections() {
      await layout().open("Dashboard");
      await layout().open("Collections");
      await collections().choose(NAME);
      await collections().openRow(SEEN.payload);
    }

    const cases: [string, () => Promise<void>, () => Promise<void>, string, RegExp][] = [
      [
        "Collections view: Save",
        async () => {
          await openInCollections();
          await collections().dialogButton("Edit");
          await collections().dialog().locator(".cm-content").waitFor();
        },
        async () => {
          await collections().setEditorText(JSON.stringify({ ...SEEN, payload: EDITED }));
          await collections().dialogButton("Save");
        },
        CHANGED,
        /^Document .+ updated in /,
      ],
      [
        "Collections view: Delete",
        openInCollections,
        () => collections().dialogButton("Delete"),
        CHANGED_DELETE,
        /^Document .+ deleted from /,
      ],
      [
        "query console: Save",
        async () => {
          await layout().open("Query");
          await console_().run(JSON.stringify({ cmd: "find", collection: NAME, query: {} }));
          await console_().waitRows(1);
          await console_().rows().first().click();
          await dialog().text("Edit Document").waitFor();
        },
        async () => {
          const shown = JSON.parse(await dialog().editorText()) as Doc;
          expect(shown).toMatchObject(SEEN);
          await dialog().setEditor(JSON.stringify({ ...shown, payload: EDITED }));
          await dialog().click("Save");
        },
        CHANGED,
        /^Document .+ updated in /,
      ],
    ];

    it.each(cases)("%s changes nothing and says the document changed", async (name, open, write, notice, success) => {
      await host.invoke("drop_collection", { name: NAME }).catch(() => {});
      const seen = await insert(NAME, SEEN);
      await open();
      await host.invoke("drop_collection", { name: NAME });
      const other = await insert(NAME, OTHER);
      const refilled = [{ ...OTHER, _id: seen.id, _version: 1 }];
      expect(await stored(NAME, {})).toEqual(refilled);
      await noNotices();
      await write();
      await toast(notice);
      await screenshot(page, `document-refilled-${name.replace(/\W+/g, "-").toLowerCase()}`);
      expect(await layout().toast(success).count()).toBe(0);
      expect(other.id).toBe(seen.id);
      expect(await stored(NAME, {})).toEqual(refilled);
      if (await dialog().root().count()) await dialog().click("Cancel");
      await dialog().waitClosed();
    });
  });

  describe("query console", () => {
    const view = () => console_();
    const edit = () => dialog();
    async function openRow(collection: string, query: { _id: number }) {
      await layout().open("Query");
      await view().run(JSON.stringify({ cmd: "find", collection, query }));
      // The row of this run: until its reply arrives the console still shows
      // the previous test's single row, another document.
      await page.waitForFunction((id) => {
        const columns = Array.from(document.querySelectorAll(".document-table thead th"), (th) => th.getAttribute("title"));
        const rows = document.querySelectorAll(".document-table tbody tr");
        const at = columns.indexOf("_id");
        return rows.length === 1 && at >= 0 && rows[0].querySelectorAll("td")[at]?.getAttribute("title") === String(id);
      }, query._id);
      await view().rows().first().click();
      await edit().text("Edit Document").waitFor();
      return JSON.parse(await edit().editorText()) as Doc;
    }

    it("refuses a removed key holding \".\", naming it, and changes nothing", async () => {
      const { id } = await insert("console", { name: "c2", a: 5, "a.b": "literal", "x.y": "drop me" });
      const before = await storedText("console", { _id: id });
      const shown = await openRow("console", { _id: id });
      const { "x.y": _, ...kept } = shown;
      await edit().setEditor(JSON.stringify(kept, null, 2));
      await edit().click("Save");
      await toast(refusedKey("x.y"));
      expect(await storedText("console", { _id: id })).toBe(before);
      await edit().setEditor(JSON.stringify({ ...shown, a: 6 }));
      await edit().click("Save");
      await toast(/^Document .+ updated in /);
      await edit().waitClosed();
      expect(await stored("console", { _id: id })).toEqual([{ name: "c2", a: 6, "a.b": "literal", "x.y": "drop me", _id: id, _version: 2 }]);
    });

    it("a member another client changed meanwhile stops the save; a deleted document is reported gone", async () => {
      const { id } = await insert("console", { name: "c3", a: 1, b: 1 });
      const shown = await openRow("console", { _id: id });
      await otherClient.set("console", id, { b: 999 });
      await edit().setEditor(JSON.stringify({ ...shown, a: 5 }));
      await edit().click("Save");
      await toast(CHANGED);
      expect(await stored("console", { _id: id })).toEqual([{ name: "c3", a: 1, b: 999, _id: id, _version: 2 }]);
      // The result shows the document as it is now; the dialog keeps the text.
      await view().rows().first().getByText("999").waitFor();
      expect(JSON.parse(await edit().editorText())).toMatchObject({ a: 5, b: 1 });
      await edit().click("Cancel");
      await edit().waitClosed();

      await view().rows().first().click();
      await otherClient.remove("console", id);
      await edit().setEditor(JSON.stringify({ ...shown, b: 999, a: 7 }));
      await noNotices();
      await edit().click("Save");
      await toast(GONE);
      expect(await layout().toast(/^Document .+ updated in /).count()).toBe(0);
      await edit().waitClosed();
      await view().waitRows(0);
      expect(await stored("console", { _id: id })).toEqual([]);
    });

    // The text in the editor is changed to name "beta" and not run, by typing
    // or by picking it from the history: the row shown is alpha's.
    it.each([
      ["typed", "1"],
      ["picked from the history", "2"],
    ])(
      "saves a row into the collection of the command that produced it, the text %s meanwhile",
      async (how, suffix) => {
        const alpha = `alpha${suffix}`;
        const beta = `beta${suffix}`;
        const { id: alphaId } = await insert(alpha, { name: "alpha-doc", qty: 1 });
        const { id: betaId } = await insert(beta, { name: "beta-doc", qty: 1 });
        const betaBefore = await storedText(beta, { _id: betaId });
        const betaFind = JSON.stringify({ cmd: "find", collection: beta, query: {} });
        await layout().open("Query");
        if (how !== "typed") await view().run(betaFind);
        await view().run(JSON.stringify({ cmd: "find", collection: alpha, query: {} }));
        await view().waitRows(1);
        await view().rows().first().getByText("alpha-doc").waitFor();
        if (how === "typed") await view().setCommand(betaFind);
        else await view().history().selectOption({ label: betaFind });
        expect(await view().editorText()).toContain(beta);

        await view().rows().first().click();
        await edit().text("Edit Document").waitFor();
        const shown = JSON.parse(await edit().editorText()) as Doc;
        expect(shown).toMatchObject({ _id: alphaId, name: "alpha-doc", qty: 1 });
        await noNotices();
        await edit().setEditor(JSON.stringify({ ...shown, qty: 2 }));
        await edit().click("Save");
        await toast(/^Document .+ updated in /);
        await edit().waitClosed();
        expect(await stored(alpha, { _id: alphaId })).toEqual([{ name: "alpha-doc", qty: 2, _id: alphaId, _version: 2 }]);
        expect(await storedText(beta, { _id: betaId })).toBe(betaBefore);
        // The result is alpha's, read again by the command that produced it.
        await view().rows().first().getByText("alpha-doc").waitFor();
      },
    );

    it("rows of an aggregation open read-only, saying why, with no Save; nothing is stored", async () => {
      for (const qty of [1, 2, 2]) await insert("orders", { qty });
      const before = await stored("orders", {});
      await layout().open("Query");
      await view().run(
        JSON.stringify({
          cmd: "aggregate",
          collection: "orders",
          pipeline: [{ $group: { _id: "$qty", orders: { $sum: 1 } } }, { $sort: { _id: 1 } }],
        }),
      );
      await view().waitRows(2);
      await view().rows().first().click();
      await edit().text("Result Row (read-only)").waitFor();
      await edit().root().getByRole("note").getByText(/^This row was computed by an aggregation/).waitFor();
      expect(JSON.parse(await edit().editorText())).toEqual({ _id: 1, orders: 1 });
      expect(await edit().button("Save").count()).toBe(0);
      await noNotices();
      await screenshotThemes(page, "console-read-only-row");
      await edit().click("Close");
      await edit().waitClosed();
      expect(await stored("orders", {})).toEqual(before);
    });
  });
});
