// Page timings of the collections view over a collection of 100,000
// documents: from choosing the collection to its first page rendered, and
// from pressing "next" to the next page. Reported (printed and written to
// test-results/bench.json), never asserted: the goal is under 150 ms each.
// Seeding 100,000 documents takes a while, so this runs from `make bench`
// (HALDEN_UI_BENCH=1), not from `make test`.

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS, embeddedCommandsMissing, findTestHost, launchBrowser, startHost, type Browser, type Host } from "./harness";
import { CollectionsPage } from "./pages/CollectionsPage";
import { ConnectionPage } from "./pages/ConnectionPage";
import { LayoutPage } from "./pages/LayoutPage";
import { waitText } from "./wait";

const hostBinary = findTestHost();
const wanted = process.env.HALDEN_UI_BENCH === "1";
const missing = wanted ? await embeddedCommandsMissing(hostBinary) : "HALDEN_UI_BENCH is not 1";
if (wanted && missing) console.warn(`e2e bench: ${missing}; skipped`);
const TOTAL = 100_000;
const SEED = 1_000;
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

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe.skipIf(missing !== null)("collections view with 100,000 documents", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    const dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    // 1,000 inserted documents, appended a hundred times over by "$out".
    for (let i = 0; i < SEED; i++) {
      await host.invoke("insert_document", {
        collection: "seed",
        doc: { name: `user ${i}`, age: i % 90, city: ["Oslo", "Bergen", "Tromsø"][i % 3], tags: ["a", "b"], score: i / 7 },
      });
    }
    for (let i = 0; i < TOTAL / SEED; i++) await host.invoke("run_aggregation", { collection: "seed", pipeline: [{ $out: "big" }] });
    await host.invoke("insert_document", { collection: "small", doc: { a: 1 } });
    expect(await host.invoke("count_documents", { collection: "big" })).toBe(TOTAL);

    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(host.url);
    await new ConnectionPage(page).connectEmbedded(dataDir);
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
    const rowButton = (name: string) => `.collections-list .list-row button.list-name[title="${name}"]`;
    for (let r = 0; r < REPETITIONS; r++) {
      await view.choose("small");
      await waitText(page, ".collections-main .toolbar .muted", "1 doc");
      firstPage.push(await timeUntilPosition(page, rowButton("big"), "1–50 of 100,000"));
      nextPage.push(await timeUntilPosition(page, "[title='Next']", "51–100 of 100,000"));
    }
    const result = {
      documents: TOTAL,
      repetitions: REPETITIONS,
      choose_to_first_page_ms: { median: median(firstPage), all: firstPage },
      next_page_ms: { median: median(nextPage), all: nextPage },
      goal_ms: 150,
    };
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "bench.json"), JSON.stringify(result, null, 2));
    console.log(
      `collections view, ${TOTAL.toLocaleString("en-US")} documents: choose → first page ${result.choose_to_first_page_ms.median.toFixed(1)} ms, ` +
        `next → page 2 ${result.next_page_ms.median.toFixed(1)} ms (medians of ${REPETITIONS}; goal < 150 ms)`,
    );
  });
});
