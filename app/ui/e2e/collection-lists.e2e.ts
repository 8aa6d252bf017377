// The collections and aggregation views across a change of the current
// database: Chromium against the test host in remote mode, connected to the
// scripted fake server, whose database "shop" lists "shop_items" and every
// other one "orders". Shop's list is held at the page's route while the
// views are looked at, as a slow server would answer it; the server's
// request log then shows where each command went.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findFakeServer, ok, rows, sqlRule, startRemoteFixture, type FakeServer, type RemoteFixture } from "./fakeServer";
import { findTestHost, screenshot } from "./harness";
import { AggregationPage } from "./pages/AggregationPage";
import { CollectionsPage } from "./pages/CollectionsPage";
import { DialogPage } from "./pages/DialogPage";
import { LayoutPage } from "./pages/LayoutPage";
import { SqlPage } from "./pages/SqlPage";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const missing = !hostBinary ? "no halden_test_host built" : !fakeBinary ? "no halden_fake_server built" : null;
if (missing) console.warn(`e2e collection lists: ${missing}; skipped`);

const SCRIPT = {
  auth: { username: "ann", password: "secret", iterations: 4096 },
  rules: [
    { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden", "shop"] } },
    { match: { cmd: "list_collections", db: "shop" }, reply: { ok: true, data: ["shop_items"] } },
    { match: { cmd: "list_collections" }, reply: { ok: true, data: ["orders"] } },
    { match: { cmd: "find", db: "shop" }, reply: { ok: true, data: [{ _id: 1, name: "shop-doc" }] } },
    { match: { cmd: "find" }, reply: { ok: true, data: [{ _id: 1, name: "halden-doc" }] } },
    { match: { cmd: "count" }, reply: { ok: true, data: 1 } },
    { match: { cmd: "aggregate", db: "shop" }, reply: { ok: true, data: [{ _id: 1, name: "agg-shop" }] } },
    { match: { cmd: "aggregate" }, reply: { ok: true, data: [{ _id: 1, name: "agg-halden" }] } },
    { match: { cmd: "insert" }, reply: { ok: true, data: { id: 2 } } },
    { match: { cmd: "delete" }, reply: { ok: true, data: { deleted: 1 } } },
    sqlRule("SHOW TABLES", ok(rows(["table", "rows"], []))),
    sqlRule("SHOW PROCEDURES", ok(rows(["procedure", "params", "definition", "language"], []))),
  ],
  default: { ok: false, error: "unknown command" },
};

describe.skipIf(missing !== null)("the collection lists follow the current database", () => {
  let fixture: RemoteFixture;
  let fake: FakeServer;
  let page: Page;
  let seen = 0;
  const layout = () => new LayoutPage(page);
  const dialog = () => new DialogPage(page);
  const aggregation = () => new AggregationPage(page);
  const collections = () => new CollectionsPage(page);
  const header = () => page.getByLabel("Current database");

  /** Shop's list of collections, held at the route until released. */
  let release: (() => void) | undefined;
  let holding = false;

  beforeAll(async () => {
    fixture = await startRemoteFixture(hostBinary!, fakeBinary!, SCRIPT, "halden-collection-lists-");
    ({ fake, page } = fixture);
    await page.route("**/invoke", async (route) => {
      const body = route.request().postData() ?? "";
      if (holding && body.includes('"cmd":"list_collections"') && body.includes('"db":"shop"')) {
        holding = false;
        await new Promise<void>((r) => (release = r));
      }
      await route.continue();
    });
    await new SqlPage(page).connectRemote(fixture.host.url, fake.port);
  });

  afterAll(() => fixture?.stop());

  /** Each collection command since the change: command, collection, database. */
  const commandsSince = () =>
    fake
      .requests()
      .slice(seen)
      .filter((r) => "collection" in r)
      .map((r) => [r.cmd, r.collection, r.db]);

  interface Case {
    name: string;
    view: "Aggregation" | "Collections";
    /** In halden: what is chosen there before the change. */
    before: () => Promise<void>;
    /** While shop's list is held. */
    loading: () => Promise<void>;
    /** After it arrived: the change made in shop. */
    act: () => Promise<void>;
    /** The change's own request. */
    request: Record<string, unknown>;
  }

  /** The collections view browses halden's orders; while shop's list loads
   *  neither its list nor its right side shows anything of halden; after the
   *  list arrived `write` changes shop's shop_items. */
  function collectionsCase(name: string, write: () => Promise<void>, request: Record<string, unknown>): Case {
    return {
      name: `Collections: ${name}`,
      view: "Collections",
      before: async () => {
        await collections().choose("orders");
        await collections().rows().filter({ hasText: "halden-doc" }).waitFor();
      },
      loading: async () => {
        await page.locator(".collections-list .empty-state", { hasText: "Loading..." }).waitFor();
        expect(await page.locator(".collections-list .list-name").count()).toBe(0);
        await page.getByText("Select a collection to browse documents").waitFor();
        expect(await page.getByText("halden-doc").count()).toBe(0);
      },
      act: async () => {
        // Nothing is browsed until shop's list is chosen from.
        await collections().list().getByRole("button", { name: "shop_items", exact: true }).waitFor();
        expect(await collections().listNames()).toEqual(["shop_items"]);
        await page.getByText("Select a collection to browse documents").waitFor();
        await collections().choose("shop_items");
        await collections().rows().filter({ hasText: "shop-doc" }).waitFor();
        await write();
      },
      request,
    };
  }

  const cases: Case[] = [
    {
      name: "Aggregation: Run",
      view: "Aggregation",
      before: async () => {
        await aggregation().choose("orders");
        await aggregation().run();
        await aggregation().rows().filter({ hasText: "agg-halden" }).waitFor();
      },
      loading: async () => {
        await page.getByText("Run the pipeline to see results").waitFor();
        expect(await aggregation().collection().isDisabled()).toBe(true);
        expect(await aggregation().collection().locator("option").allTextContents()).toEqual(["Loading collections..."]);
      },
      act: async () => {
        await aggregation().collection().locator("option", { hasText: "shop_items" }).waitFor({ state: "attached" });
        expect(await aggregation().collection().locator("option").allTextContents()).toEqual(["Collection...", "shop_items"]);
        expect(await aggregation().collection().inputValue()).toBe("");
        await aggregation().run();
        await layout().toast("Select a collection first").waitFor();
        await aggregation().choose("shop_items");
        await aggregation().run();
        await aggregation().rows().filter({ hasText: "agg-shop" }).waitFor();
      },
      request: { cmd: "aggregate", collection: "shop_items", pipeline: [], db: "shop" },
    },
    collectionsCase("Insert", async () => {
      await collections().insert('{"x": 1}');
      await layout().toast("Document inserted").waitFor();
    }, { cmd: "insert", collection: "shop_items", doc: { x: 1 }, db: "shop" }),
    collectionsCase("Delete", async () => {
      await collections().openRow("shop-doc");
      await dialog().text("Document · shop.shop_items").waitFor();
      await dialog().click("Delete", true);
      await layout().toast("Document 1 deleted from shop.shop_items").waitFor();
    }, { cmd: "delete", collection: "shop_items", query: { _id: 1, name: { $eq: "shop-doc", $type: "string" } }, db: "shop" }),
  ];

  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
    await header().selectOption("halden");
    await layout().open(c.view);
    await c.before();
    seen = fake.requests().length;
    release = undefined;
    holding = true;
    await header().selectOption("shop");
    await expect.poll(() => release !== undefined).toBe(true);
    await c.loading();
    await screenshot(page, `collection-lists-${c.view.toLowerCase()}-loading`);
    release!();
    await c.act();
    await screenshot(page, `collection-lists-${c.name.replace(/\W+/g, "-").toLowerCase()}`);
    // Every command since the change went to shop's shop_items.
    expect(new Set(commandsSince().map(([, collection, db]) => `${db}.${collection}`))).toEqual(new Set(["shop.shop_items"]));
    expect(fake.requests().slice(seen).filter((r) => r.cmd === c.request.cmd)).toEqual([c.request]);
  });
});
