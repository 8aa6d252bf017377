// Timings of the query console, the Marrow browser and the collections view's
// editor, reported (printed and written to test-results/views-bench.json),
// never asserted:
// - the console: from the run key to a result of 1,000 documents rendered as
//   a table, beside the same command's round trip through the test host
//   without a page (fetch from the test process);
// - the Marrow browser: from "Scan" to the first page of keys rendered, and
//   to all 10,000 keys listed after "Load more" until the scan is complete,
//   beside the same SCAN walk sent straight to the server;
// - the Marrow browser: from a click on a key to its value rendered, for a
//   hash with one value of 16 MiB, beside a string of 16 MiB (opened in turn,
//   in the same run);
// - the collections view's editor: from "Save" to its notice, for a change of
//   one small member of a document that also holds a string of 15 Mi
//   characters (ASCII letters, or text with quotes, tabs, line breaks and
//   accents). Beside it, the calls such a save makes (the read of the
//   document by its "_id" and the update), sent from the page without the
//   view, and the time of the same Save before the stored document was read
//   again and compared, measured with that version of the interface
//   (SAVE_REFERENCE).
// Runs from `make bench` (HALDEN_UI_BENCH=1), like the collections view's.

import { mkdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS, findTestHost, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { CollectionsPage } from "./pages/CollectionsPage";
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
const LONG_STRING_CHARS = 15 * 1024 * 1024;
const HUGE_VALUE_BYTES = 16 * 1024 * 1024;
const HUGE_REPETITIONS = 5;
const SAVE_REPETITIONS = 5;
/** Showing and editing 15 Mi characters takes long on a busy machine. */
const SLOW = 180_000;
const LINE = 'Line 1234: a "quoted" word, naïve café — 1.50 €, 2024-01-01\tend\n';
/** The long strings, each in a collection of its own. */
const LONG_STRINGS = [
  { collection: "long_letters", kind: "ASCII letters", text: "x".repeat(LONG_STRING_CHARS) },
  {
    collection: "long_text",
    kind: "text with quotes, tabs, line breaks and accents",
    text: LINE.repeat(Math.ceil(LONG_STRING_CHARS / LINE.length)).slice(0, LONG_STRING_CHARS),
  },
];
/** The same Save with the interface before the stored document was read
 *  again and compared (151db14, whose update named the row's "_id" and
 *  "_version" alone), embedded in the same test host and run by this
 *  benchmark on an 8-core machine shared with other builds, three runs in
 *  turn with runs of the interface after the change: the median of 5 Saves
 *  of each run, with the one-minute load average as the run began. */
const SAVE_REFERENCE: Record<string, { load: number; median_ms: number }[]> = {
  long_letters: [
    { load: 2.9, median_ms: 388 },
    { load: 1.4, median_ms: 298 },
    { load: 4.8, median_ms: 469 },
  ],
  long_text: [
    { load: 2.0, median_ms: 649 },
    { load: 1.6, median_ms: 662 },
    { load: 5.1, median_ms: 1256 },
  ],
};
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

/** Clicks the key `key` in the Marrow browser's list and resolves, in the
 *  page's clock, once its name is over the editor and its value is shown (a
 *  table row, or the text box), and the frame after that is laid out and
 *  painted (a task queued from that frame's animation callback runs after
 *  its rendering). */
function timeOpenKey(page: Page, key: string): Promise<number> {
  return page.evaluate(
    (name) =>
      new Promise<number>((resolve) => {
        const row = Array.from(document.querySelectorAll<HTMLElement>(".key-row")).find((r) => r.textContent === name)!;
        const done = () =>
          document.querySelector(".key-name")?.textContent === name &&
          (document.querySelector(".kv-table tbody tr") !== null || document.querySelector("textarea[aria-label='String value']") !== null);
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          if (!done()) return;
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        row.click();
      }),
    key,
  );
}

/** Clicks the open dialog's "Save" and resolves, in the page's clock, once
 *  the notice "Document ... updated in ..." shows and the frame after it is produced. */
function timeSave(page: Page): Promise<number> {
  return page.evaluate(
    () =>
      new Promise<number>((resolve, reject) => {
        const button = Array.from(document.querySelectorAll<HTMLButtonElement>("[role=dialog] button")).find((b) => b.textContent === "Save");
        const notices = () => Array.from(document.querySelectorAll("[data-testid=toast]")).map((t) => t.textContent ?? "");
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          const shown = notices();
          if (shown.length === 0) return;
          observer.disconnect();
          if (!shown.some((t) => /^Document .+ updated in /.test(t))) reject(new Error(`Save ended with ${shown.join(" / ")}`));
          else requestAnimationFrame(() => resolve(performance.now() - t0));
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        button!.click();
      }),
  );
}

/** The calls of one such Save, sent from the page over the same transport
 *  and awaited, without the view: the document read by its "_id" and an
 *  update of its small member "n" from `n` to `n + 1`. */
function timeBareSave(page: Page, collection: string, id: number, n: number): Promise<number> {
  return page.evaluate(async ([name, _id, from]) => {
    const token = sessionStorage.getItem("halden-test-token")!;
    const invoke = async (cmd: string, args: unknown) => {
      const res = await fetch("/invoke", { method: "POST", headers: { "X-Halden-Token": token }, body: JSON.stringify({ cmd, args }) });
      const envelope = JSON.parse(await res.text());
      if (!envelope.ok) throw new Error(envelope.error);
      return envelope.data;
    };
    const t0 = performance.now();
    const [doc] = await invoke("find_documents", { params: { collection: name, query: { _id }, limit: 1 } });
    if (doc.n !== from) throw new Error(`n is ${doc.n}`);
    await invoke("update_documents", { collection: name, query: { _id, n: from }, update: { $set: { n: from + 1 } } });
    return performance.now() - t0;
  }, [collection, id, n] as const);
}

describe.skipIf(missing !== null)("console and Marrow browser timings", () => {
  let host: Host;
  let redis: Redis;
  let browser: Browser;
  let page: Page;
  const longStringIds: Record<string, number> = {};
  const results: Record<string, unknown> = {};

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    const dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    for (const { collection, text } of LONG_STRINGS) {
      ({ id: longStringIds[collection] } = await host.invoke<{ id: number }>("insert_document", { collection, doc: { n: 0, text } }));
    }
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

  it("Marrow browser: a hash value of 16 MiB opened, beside a string of 16 MiB", async () => {
    await new LayoutPage(page).open("Marrow");
    if (await page.getByRole("button", { name: "Connect", exact: true }).isVisible()) {
      await page.getByLabel("Host").fill("127.0.0.1");
      await page.getByLabel("Port").fill(String(redis.port));
      await page.getByRole("button", { name: "Connect", exact: true }).click();
    }
    // Made by the server, so the test's client sends none of it.
    const value = `string.rep('0123456789abcdef', ${HUGE_VALUE_BYTES / 16})`;
    await redis.send(
      ["EVAL", `return redis.call('SET', KEYS[1], ${value})`, "1", "huge:string"],
      ["EVAL", `return redis.call('HSET', KEYS[1], 'f', ${value})`, "1", "huge:hash"],
    );
    const lengths = await redis.send(["STRLEN", "huge:string"], ["HSTRLEN", "huge:hash", "f"]);
    if (lengths[0] !== HUGE_VALUE_BYTES || lengths[1] !== HUGE_VALUE_BYTES) throw new Error(`the values hold ${JSON.stringify(lengths)} bytes`);
    // The scan walks the other keys too, a page at a time.
    await page.getByLabel("Pattern").fill("huge:*");
    await page.getByLabel("Pattern").press("Enter");
    const more = page.getByRole("button", { name: "Load more" });
    while ((await page.locator("[data-testid=key-count]").textContent()) !== "2 keys") {
      if (await more.isEnabled().catch(() => false)) await more.click();
    }
    const opened: Record<string, number[]> = { "huge:string": [], "huge:hash": [] };
    const load = [loadavg()[0]];
    for (let r = 0; r < HUGE_REPETITIONS; r++) {
      for (const key of ["huge:string", "huge:hash"]) opened[key].push(await timeOpenKey(page, key));
    }
    load.push(loadavg()[0]);
    results.marrow_huge_value = {
      bytes: HUGE_VALUE_BYTES,
      repetitions: HUGE_REPETITIONS,
      load_average_before_and_after: load,
      string_opened_ms: { median: median(opened["huge:string"]), all: opened["huge:string"] },
      hash_value_opened_ms: { median: median(opened["huge:hash"]), all: opened["huge:hash"] },
    };
    console.log(
      `Marrow browser, a value of ${HUGE_VALUE_BYTES.toLocaleString("en-US")} bytes: a hash with it opened in ` +
        `${median(opened["huge:hash"]).toFixed(1)} ms, a string of it in ${median(opened["huge:string"]).toFixed(1)} ms ` +
        `(medians of ${HUGE_REPETITIONS}, opened in turn; load ${load.map((x) => x.toFixed(1)).join(" → ")})`,
    );
  }, 600_000);

  it("collections editor: Save of a document holding a string of 15 Mi characters", async () => {
    const layout = new LayoutPage(page);
    const view = new CollectionsPage(page);
    results.long_string_save = {};
    for (const { collection, kind, text } of LONG_STRINGS) {
      await layout.open("Dashboard");
      await layout.open("Collections");
      await view.choose(collection);
      const save: number[] = [];
      const bare: number[] = [];
      const load = [loadavg()[0]];
      for (let r = 0; r < SAVE_REPETITIONS; r++) {
        // The editor's second line is `  "n": 2r,`: the number is changed by
        // the keyboard, as a person would, leaving the long string alone;
        // the bare calls then change it once more.
        const n = 2 * r;
        await view.rows().first().click({ timeout: SLOW });
        await view.dialog().getByRole("button", { name: "Edit", exact: true }).click({ timeout: SLOW });
        const content = view.dialog().locator(".cm-content");
        await content.getByText(`"n": ${n},`).waitFor({ timeout: SLOW });
        await content.click({ timeout: SLOW });
        await page.keyboard.press("ControlOrMeta+Home");
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press("End");
        await page.keyboard.press("ArrowLeft");
        for (const _ of String(n)) await page.keyboard.press("Backspace");
        await page.keyboard.type(String(n + 1));
        await content.getByText(`"n": ${n + 1},`).waitFor({ timeout: SLOW });
        save.push(await timeSave(page));
        await view.dialog().waitFor({ state: "detached", timeout: SLOW });
        await page.getByTestId("toast").first().waitFor({ state: "detached", timeout: SLOW });
        bare.push(await timeBareSave(page, collection, longStringIds[collection], n + 1));
        await page.getByRole("button", { name: "Refresh" }).click();
        await expect.poll(() => view.column("n"), { timeout: SLOW }).toEqual([String(n + 2)]);
      }
      const stored = await host.invoke<{ n: number; text: string }[]>("find_documents", { params: { collection, query: {} } });
      if (stored.length !== 1 || stored[0].n !== 2 * SAVE_REPETITIONS || stored[0].text !== text) {
        throw new Error(`the saves did not leave ${collection} as expected`);
      }
      load.push(loadavg()[0]);
      const reference = SAVE_REFERENCE[collection];
      (results.long_string_save as Record<string, unknown>)[collection] = {
        string: kind,
        characters: LONG_STRING_CHARS,
        repetitions: SAVE_REPETITIONS,
        load_average_before_and_after: load,
        save_to_notice_ms: { median: median(save), all: save },
        bare_calls_ms: { median: median(bare), all: bare },
        before_the_comparison: { commit: "151db14", runs: reference },
      };
      console.log(
        `collections editor, a document holding ${LONG_STRING_CHARS.toLocaleString("en-US")} characters of ${kind}: ` +
          `Save → notice ${median(save).toFixed(1)} ms; its read and update sent from the page without the view ` +
          `${median(bare).toFixed(1)} ms (medians of ${SAVE_REPETITIONS}; load ${load.map((x) => x.toFixed(1)).join(" → ")}); the same Save before the stored document was ` +
          `compared (151db14, earlier runs on this machine): ${reference.map((x) => `${x.median_ms} ms at load ${x.load.toFixed(1)}`).join(", ")}`,
      );
    }
  }, 1_800_000);
});
