// Page timings of the collections view over a collection of 100,000
// documents: from choosing the collection to its first page rendered, and
// from pressing "next" to the next page. Reported (printed and written to
// test-results/bench.json), never asserted: the goal is under 150 ms each.
// Beside them, the peer: the same two calls sent from the page without
// rendering, so the share of the page itself shows.
// Seeding 100,000 documents takes a while, so this runs from `make bench`
// (HALDEN_UI_BENCH=1), not from `make test`.

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS, findTestHost, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { CollectionsPage } from "./pages/CollectionsPage";
import { LayoutPage } from "./pages/LayoutPage";
import { waitText } from "./wait";

const hostBinary = findTestHost();
const wanted = process.env.HALDEN_UI_BENCH === "1";
const missing = !wanted ? "HALDEN_UI_BENCH is not 1" : !hostBinary ? "no halden_test_host built" : null;
if (wanted && missing) console.warn(`e2e bench: ${missing}; skipped`);
const TOTAL = 100_000;
const BATCH = 1_000;
const REPETITIONS = 7;

/** Clicks the element and resolves, in the page's own clock, once the pager
 *  shows `position` and the frame after that change has been produced. */
function timeUntilPosition(page: Page, clickSelector: string, position: string): Promise<number> {
  return page.evaluate(
    ([sel, expected]) =>
      new Promise<number>((resolve) => {
        const done = () => document.querySelector(".pager-position")?.textContent === expected;
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          if (!done()) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - t0));
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        (document.querySelector(sel) as HTMLElement).click();
      }),
    [clickSelector, position] as const,
  );
}

/** The peer: the two calls the view makes for a page (the page of documents
 *  and the count), sent from the page over the same transport at once and
 *  awaited, without rendering anything. */
function timeBareCalls(page: Page, skip: number): Promise<number> {
  return page.evaluate(async (from) => {
    const token = sessionStorage.getItem("halden-test-token")!;
    const invoke = async (cmd: string, args: unknown) => {
      const res = await fetch("/invoke", { method: "POST", headers: { "X-Halden-Token": token }, body: JSON.stringify({ cmd, args }) });
      const envelope = await res.json();
      if (!envelope.ok) throw new Error(envelope.error);
      return envelope.data;
    };
    const t0 = performance.now();
    await Promise.all([
      invoke("find_documents", { params: { collection: "big", query: {}, skip: from, limit: 50, sort: { _id: -1 } } }),
      invoke("count_documents", { collection: "big", query: {} }),
    ]);
    return performance.now() - t0;
  }, skip);
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe.skipIf(missing !== null)("collections view with 100,000 documents", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    const dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    // Inserted in transactions of 1,000 (one flush each), the calls of a
    // transaction sent without waiting for each other's answers.
    for (let start = 0; start < TOTAL; start += BATCH) {
      await host.invoke("begin_transaction");
      const inserts = [];
      for (let i = start; i < start + BATCH; i++) {
        const doc = { name: `user ${i}`, age: i % 90, city: ["Oslo", "Bergen", "Tromsø"][i % 3], tags: ["a", "b"], score: i / 7 };
        inserts.push(host.invoke("execute_raw_command", { command: { cmd: "insert", collection: "big", doc } }));
      }
      await Promise.all(inserts);
      await host.invoke("commit_transaction");
    }
    await host.invoke("insert_document", { collection: "small", doc: { a: 1 } });
    expect(await host.invoke("count_documents", { collection: "big" })).toBe(TOTAL);

    ({ browser, page } = await openEmbedded(host, dataDir));
    await new LayoutPage(page).open("Collections");
    await new CollectionsPage(page).list().waitFor();
  }, 600_000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
  });

  it("first page after choosing the collection, and the next page", async () => {
    const view = new CollectionsPage(page);
    const firstPage: number[] = [];
    const nextPage: number[] = [];
    const bareFirst: number[] = [];
    const bareNext: number[] = [];
    const rowButton = (name: string) => `.collections-list .list-row button.list-name[title="${name}"]`;
    for (let r = 0; r < REPETITIONS; r++) {
      await view.choose("small");
      await waitText(page, ".collections-main .toolbar .muted", "1 doc");
      firstPage.push(await timeUntilPosition(page, rowButton("big"), "1–50 of 100,000"));
      nextPage.push(await timeUntilPosition(page, "[title='Next']", "51–100 of 100,000"));
      bareFirst.push(await timeBareCalls(page, 0));
      bareNext.push(await timeBareCalls(page, 50));
    }
    const result = {
      documents: TOTAL,
      repetitions: REPETITIONS,
      choose_to_first_page_ms: { median: median(firstPage), all: firstPage },
      next_page_ms: { median: median(nextPage), all: nextPage },
      bare_calls_first_page_ms: { median: median(bareFirst), all: bareFirst },
      bare_calls_next_page_ms: { median: median(bareNext), all: bareNext },
      goal_ms: 150,
    };
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "bench.json"), JSON.stringify(result, null, 2));
    console.log(
      `collections view, ${TOTAL.toLocaleString("en-US")} documents: choose → first page ${result.choose_to_first_page_ms.median.toFixed(1)} ms, ` +
        `next → page 2 ${result.next_page_ms.median.toFixed(1)} ms; the same calls without rendering: ` +
        `${result.bare_calls_first_page_ms.median.toFixed(1)} ms and ${result.bare_calls_next_page_ms.median.toFixed(1)} ms ` +
        `(medians of ${REPETITIONS}; goal < 150 ms)`,
    );
  });
});
