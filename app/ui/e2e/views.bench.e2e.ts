// Timings of the query console and the Marrow browser, reported (printed and
// written to test-results/views-bench.json), never asserted:
// - the console: from the run key to a result of 1,000 documents rendered as
//   a table, beside the same command's round trip through the test host
//   without a page (fetch from the test process);
// - the Marrow browser: from "Scan" to the first page of keys rendered, and
//   to all 10,000 keys listed after "Load more" until the scan is complete,
//   beside the same SCAN walk sent straight to the server.
// Runs from `make bench` (HALDEN_UI_BENCH=1), like the collections view's.

import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";
import { ARTIFACTS, findTestHost, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { LayoutPage } from "./pages/LayoutPage";
import { startRedis, type Redis } from "./redis";
import { waitText } from "./wait";

const hostBinary = findTestHost();
const wanted = process.env.HALDEN_UI_BENCH === "1";
const missing = !wanted ? "HALDEN_UI_BENCH is not 1" : !hostBinary ? "no halden_test_host built" : null;
if (wanted && missing) console.warn(`e2e views bench: ${missing}; skipped`);

const DOCS = 1_000;
const KEYS = 10_000;
const REPETITIONS = 7;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** Presses Control with Enter in the console and resolves, in the page's
 *  clock, once the table holds `rows` rows, the run has ended and the frame
 *  after that has been produced. */
function timeRunToTable(page: Page, rows: number): Promise<number> {
  return page.evaluate(
    (n) =>
      new Promise<number>((resolve) => {
        const run = document.querySelector(".console-top .btn-primary") as HTMLButtonElement;
        const done = () => document.querySelectorAll(".document-table tbody tr").length === n && !run.disabled;
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          if (!done()) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - t0));
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true });
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true }));
      }),
    rows,
  );
}

/** Clicks "Scan", then "Load more" after each page until the scan is
 *  complete; resolves, in the page's clock, with the time to the first page
 *  and to the frame after the last. A page is in once "Scan" is enabled
 *  again after being disabled. */
function timeScanWalk(page: Page): Promise<[number, number]> {
  return page.evaluate(
    () =>
      new Promise<[number, number]>((resolve) => {
        const button = (label: string) =>
          Array.from(document.querySelectorAll<HTMLButtonElement>(".marrow-keys button")).find((b) => b.textContent === label);
        const t0 = performance.now();
        let first = -1;
        let wasScanning = false;
        const observer = new MutationObserver(() => {
          if (button("Scan")!.disabled) {
            wasScanning = true;
            return;
          }
          if (!wasScanning) return;
          wasScanning = false;
          if (first < 0) first = performance.now() - t0;
          const more = button("Load more");
          if (more) {
            more.click();
          } else {
            observer.disconnect();
            requestAnimationFrame(() => resolve([first, performance.now() - t0]));
          }
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true });
        button("Scan")!.click();
      }),
  );
}

describe.skipIf(missing !== null)("console and Marrow browser timings", () => {
  let host: Host;
  let redis: Redis;
  let browser: Browser;
  let page: Page;
  const results: Record<string, unknown> = {};

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    const dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    for (let i = 0; i < DOCS; i++) {
      await host.invoke("insert_document", {
        collection: "bench",
        doc: { name: `user ${i}`, age: i % 90, city: ["Oslo", "Bergen", "Tromsø"][i % 3], tags: ["a", "b"], score: i / 7 },
      });
    }
    redis = await startRedis();
    for (let i = 0; i < KEYS; i += 1_000) {
      await redis.send(...Array.from({ length: 1_000 }, (_, j) => ["SET", `key:${i + j}`, String(i + j)]));
    }
    ({ browser, page } = await openEmbedded(host, dataDir));
  }, 600_000);

  afterAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "views-bench.json"), JSON.stringify(results, null, 2));
    await browser?.close();
    await host?.stop();
    await redis?.stop();
  });

  it("console: 1,000 documents to the table rendered", async () => {
    const command = { cmd: "find", collection: "bench", query: {}, limit: DOCS };
    await new LayoutPage(page).open("Query");
    const content = page.locator(".console-top .cm-content");
    const render: number[] = [];
    const roundTrip: number[] = [];
    const setCommand = async (text: string) => {
      await content.click();
      await page.keyboard.press("ControlOrMeta+a");
      await page.keyboard.press("Delete");
      await content.fill(text);
    };
    for (let r = 0; r < REPETITIONS; r++) {
      // Start from a result that is no list, so the table renders afresh.
      await setCommand('{"cmd": "count", "collection": "bench"}');
      await page.keyboard.press("ControlOrMeta+Enter");
      await page.locator(".console-results .result-body").getByText(String(DOCS)).first().waitFor();
      await setCommand(JSON.stringify(command));
      render.push(await timeRunToTable(page, DOCS));
      const t0 = performance.now();
      await host.invoke("execute_raw_command", { command });
      roundTrip.push(performance.now() - t0);
    }
    results.console = {
      documents: DOCS,
      repetitions: REPETITIONS,
      run_to_table_ms: { median: median(render), all: render },
      command_round_trip_ms: { median: median(roundTrip), all: roundTrip },
    };
    console.log(
      `query console, ${DOCS} documents: run → table ${median(render).toFixed(1)} ms; ` +
        `the command's round trip without a page ${median(roundTrip).toFixed(1)} ms (medians of ${REPETITIONS})`,
    );
  });

  it("Marrow browser: 10,000 keys scanned to the list rendered", async () => {
    await new LayoutPage(page).open("Marrow");
    await page.getByLabel("Host").fill("127.0.0.1");
    await page.getByLabel("Port").fill(String(redis.port));
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText("No keys — press Scan").waitFor();
    const firstPage: number[] = [];
    const all: number[] = [];
    const direct: number[] = [];
    for (let r = 0; r < REPETITIONS; r++) {
      const [first, total] = await timeScanWalk(page);
      firstPage.push(first);
      all.push(total);
      const listed = (await page.locator("[data-testid=key-count]").textContent()) ?? "";
      if (Number(listed.split(" ")[0]) < KEYS) throw new Error(`the walk listed ${listed}`);
      // The same walk straight to the server, with the backend's page size.
      const t0 = performance.now();
      let cursor = "0";
      do {
        const [reply] = (await redis.send(["SCAN", cursor, "MATCH", "*", "COUNT", "300"])) as [string, string[]][];
        cursor = reply[0];
      } while (cursor !== "0");
      direct.push(performance.now() - t0);
      // Empty the list for the next repetition.
      await page.getByLabel("Pattern").fill("none:*");
      await page.getByLabel("Pattern").press("Enter");
      await waitText(page, "[data-testid=key-count]", "0 keys");
      await page.getByLabel("Pattern").fill("*");
    }
    results.marrow = {
      keys: KEYS,
      repetitions: REPETITIONS,
      scan_to_first_page_ms: { median: median(firstPage), all: firstPage },
      scan_to_all_keys_listed_ms: { median: median(all), all },
      direct_scan_walk_ms: { median: median(direct), all: direct },
    };
    console.log(
      `Marrow browser, ${KEYS} keys: scan → first page ${median(firstPage).toFixed(1)} ms, → all keys listed ` +
        `${median(all).toFixed(1)} ms; the SCAN walk straight to the server ${median(direct).toFixed(1)} ms (medians of ${REPETITIONS})`,
    );
  });
});
