// Timings of the SQL views against the fake remote server, reported (printed
// and written to test-results/sql-bench.json), never asserted. Each figure
// stands beside a peer from the same run: the same command sent straight to
// the test host from node, without the page.
//   - grid: from "Run (F5)" to the first page of a 10,000 × 20 result set
//     rendered, and from choosing 1,000 rows a page to those rows rendered;
//   - import: a 100,000-row CSV through the import dialog, in rows per second;
//   - reply reading, in Chromium: the command client's reading of a
//     10,000 × 20 SQL reply (exact integers: plain, with one long integer,
//     with a long key in every row), beside JSON.parse of the same text; and
//     side by side with JSON.parse, repetition by repetition, reported with
//     the spread of the ratios: a reply in which every number keeps its
//     text, one in which every cell is a decimal that keeps its text, and
//     15 MB of texts holding number-like words, accents and escapes with no
//     number to keep (as an SQL reply, and as a document for the documents'
//     reader);
//   - the grid again for a reply in which every number keeps its text.
// Runs from `make bench` (HALDEN_UI_BENCH=1), not from `make test`.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { parseReplyText } from "../src/api/replyJson";
import { exactNumber, findFakeServer, ok, rows, sqlRule, startFakeServer, type FakeServer } from "./fakeServer";
import { ARTIFACTS, findTestHost, launchBrowser, startHost, type Browser, type Host } from "./harness";
import { LayoutPage } from "./pages/LayoutPage";
import { SqlPage } from "./pages/SqlPage";

const hostBinary = findTestHost();
const fakeBinary = findFakeServer();
const wanted = process.env.HALDEN_UI_BENCH === "1";
const missing = !wanted ? "HALDEN_UI_BENCH is not 1" : !hostBinary || !fakeBinary ? "test host or fake server not built" : null;
if (wanted && missing) console.warn(`e2e sql bench: ${missing}; skipped`);

const REPS = 5;
const GRID_ROWS = 10_000;
const GRID_COLS = 20;
const IMPORT_ROWS = 100_000;
const WIDE = "SELECT * FROM wide";
const WIDE_KEPT = "SELECT * FROM wide_kept";

/** The load of the rows in which every number keeps its text (about 3.3 MB
 *  as a reply): per row a BIGINT key past 2^53 and ten DECIMAL amounts
 *  written with a last 0 ("483920.50"), beside nine texts. */
const keptCell = (r: number, c: number) =>
  c === 0 ? String(9007199254740993n + BigInt(r)) : c % 2 ? `customer ${r} note ${c}` : `${(r * 7919 + c * 104729) % 1000000}.${c % 10}0`;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** Clicks `clickSelector` (or picks `option` in it) and resolves, in the
 *  page's clock, with the time until `rowCount` grid rows stand in the page
 *  and are laid out in the next frame. */
function timeUntilRows(page: Page, clickSelector: string, rowCount: number, option?: string): Promise<number> {
  return page.evaluate(
    ([sel, n, opt]) =>
      new Promise<number>((resolve) => {
        const done = () => document.querySelectorAll(".sql-grid tbody tr").length === n && !document.querySelector(".spinner");
        const t0 = performance.now();
        const observer = new MutationObserver(() => {
          if (!done()) return;
          observer.disconnect();
          requestAnimationFrame(() => {
            void document.body.offsetHeight; // the layout of the new rows
            resolve(performance.now() - t0);
          });
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true });
        const el = document.querySelector(sel as string) as HTMLSelectElement | HTMLElement;
        if (opt !== null && el instanceof HTMLSelectElement) {
          el.value = opt as string;
          el.dispatchEvent(new Event("change", { bubbles: true }));
        } else {
          (el as HTMLElement).click();
        }
      }),
    [clickSelector, rowCount, option ?? null] as const,
  );
}

/** The browser's floor for the same page: a plain table of `rows` × `cols`
 *  text cells written as HTML in one assignment, until the next frame. */
function plainTable(page: Page, rows: number, cols: number): Promise<number> {
  return page.evaluate(
    ([n, c]) =>
      new Promise<number>((resolve) => {
        const t0 = performance.now();
        let html = "<table><tbody>";
        for (let r = 0; r < n; r++) {
          html += "<tr>";
          for (let k = 0; k < c; k++) html += `<td>${k % 2 ? `text ${r}.${k}` : r * c + k}</td>`;
          html += "</tr>";
        }
        const box = document.createElement("div");
        box.innerHTML = html + "</tbody></table>";
        document.body.appendChild(box);
        requestAnimationFrame(() => {
          void document.body.offsetHeight;
          const ms = performance.now() - t0;
          box.remove();
          resolve(ms);
        });
      }),
    [rows, cols] as const,
  );
}

/** The reply reader (src/api/replyJson.ts) built as a script that sets
 *  `replyJson` in the page, as the application's build compiles it. */
async function readerScript(): Promise<string> {
  const { build } = await import("vite");
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: "esbuild",
      lib: { entry: path.resolve(import.meta.dirname, "../src/api/replyJson.ts"), formats: ["iife"], name: "replyJson" },
    },
  });
  const [result] = Array.isArray(out) ? out : [out];
  return (result as { output: { code?: string }[] }).output[0].code!;
}

const SIDE_BY_SIDE_REPS = 15;

/** Readers the page times, by name. */
type Reader = "json_parse" | "exact" | "bigint" | "document";

/** The texts the page reads, by name (see putText). */
type PageTexts = { replyTexts: Record<string, string> };

/** Puts `text` in the page under `name`: each text crosses to the page once. */
async function putText(page: Page, name: string, text: string): Promise<void> {
  await page.evaluate(
    ([name, text]) => {
      const page = globalThis as unknown as Partial<PageTexts>;
      (page.replyTexts ??= {})[name] = text;
    },
    [name, text] as const,
  );
}

/** Runs in the page: the times of `readers` on the text put as `name`, each
 *  repetition on a new copy of the text decoded from bytes, as a reply
 *  arrives, after three calls of each to warm up (the compiler's, as for a
 *  page that has read replies before). With `sideBySide`, `readers` is
 *  [peer, ours] and each repetition calls both in a random order (so that
 *  the collector's and the machine's moods weigh on both alike): the
 *  medians, the median of the repetitions' ratios, and the lowest and
 *  highest of those ratios; else the median time of each. */
function timeInPage(page: Page, name: string, readers: Reader[], reps: number, sideBySide: boolean) {
  return page.evaluate(
    ([name, readers, reps, sideBySide]) => {
      const page = globalThis as unknown as PageTexts & { replyJson: typeof import("../src/api/replyJson") };
      const reader = page.replyJson;
      const reads: Record<string, (t: string) => unknown> = {
        json_parse: (t) => JSON.parse(t),
        exact: (t) => reader.parseReplyText(t, "text"),
        bigint: (t) => reader.parseReplyText(t, "bigint"),
        document: (t) => reader.readJson(t),
      };
      const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      const round = (x: number) => Number(x.toFixed(2));
      const bytes = new TextEncoder().encode(page.replyTexts[name]);
      const decoder = new TextDecoder();
      const time = (read: string) => {
        const copy = decoder.decode(bytes);
        const t0 = performance.now();
        reads[read](copy);
        return performance.now() - t0;
      };
      for (let i = 0; i < 3; i++) for (const read of readers) time(read);
      const times: number[][] = readers.map(() => []);
      const ratios: number[] = [];
      for (let i = 0; i < reps; i++) {
        const order = readers.map((_, k) => k);
        if (sideBySide && Math.random() < 0.5) order.reverse();
        const lap: number[] = [];
        for (const k of order) lap[k] = time(readers[k]);
        lap.forEach((ms, k) => times[k].push(ms));
        if (sideBySide) ratios.push(lap[1] / lap[0]);
      }
      if (!sideBySide) return { times: times.map((ms) => round(median(ms))) };
      return {
        times: times.map((ms) => round(median(ms))),
        ratio: round(median(ratios)),
        spread: [round(Math.min(...ratios)), round(Math.max(...ratios))],
      };
    },
    [name, readers, reps, sideBySide] as const,
  );
}

/** A reply of `rows` rows and `cols` columns holding `cell(r, c)`'s text. */
function replyOf(rowCount: number, cols: number, cell: (r: number, c: number) => string): string {
  return (
    `{"ok":true,"data":[{"columns":[${Array.from({ length: cols }, (_, c) => `"c${c}"`).join(",")}],"rows":[` +
    Array.from({ length: rowCount }, (_, r) => `[${Array.from({ length: cols }, (_, c) => cell(r, c)).join(",")}]`).join(",") +
    "]}]}"
  );
}

/** Runs in the page: about 15 MB of text with accents, characters outside
 *  the Basic Multilingual Plane, escapes and number-like words ("1.50",
 *  ", 2.0", "[-0]", "9007199254740993"), and no number outside a string
 *  that JSON.parse would not give back, put as "number_like_reply" (an SQL
 *  reply: an id and three texts a row) and "number_like_document" (one
 *  document); gives back their lengths. Made in the page: 15 MB take
 *  seconds to cross from node. */
function putNumberLikeTexts(page: Page): Promise<[number, number]> {
  return page.evaluate(() => {
    // Written by JSON.stringify: quotes, backslashes, tabs, line ends and
    // control characters as escapes, everything else as it is.
    const words = ["café", "Zürich", "señor", "Ærø", "€ 1.50", "costs 1.50, 2.0 or -0", "[1.50]", ":2.0", "1E2", "9007199254740993", "tab\there", 'a "quoted" word', "back\\slash", "line\nend", "\u0001", "😀", "—"];
    const sentence = (r: number, k: number) => JSON.stringify(Array.from({ length: 24 }, (_, i) => words[(r * 7 + k * 3 + i) % words.length]).join(" "));
    const rows: string[] = [];
    for (let r = 0, bytes = 0; bytes < 15_000_000; r++) {
      const row = `[${r},${sentence(r, 0)},${sentence(r, 1)},${sentence(r, 2)}]`;
      rows.push(row);
      bytes += row.length;
    }
    const page = globalThis as unknown as Partial<PageTexts>;
    const texts = (page.replyTexts ??= {});
    texts.number_like_reply = `{"ok":true,"data":[{"columns":["id","title","body","note"],"rows":[${rows.join(",")}]}]}`;
    texts.number_like_document = `{"_id":1,"title":${sentence(0, 0)},"paragraphs":[${rows.map((row) => row.slice(row.indexOf(",") + 1, -1)).join(",")}]}`;
    return [texts.number_like_reply.length, texts.number_like_document.length] as [number, number];
  });
}

describe.skipIf(!wanted)("reading SQL replies, in Chromium", () => {
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.addScriptTag({ content: await readerScript() });
  });

  afterAll(async () => {
    await browser?.close();
  });

  it(`reads a reply of ${GRID_ROWS} rows × ${GRID_COLS} columns`, async () => {
    const cell = (r: number, c: number) => (c % 2 ? `"text ${r}.${c}"` : String(r * GRID_COLS + c));
    const reply = (key: (r: number) => string, cellOf = cell) => replyOf(GRID_ROWS, GRID_COLS, (r, c) => (c === 0 ? key(r) : cellOf(r, c)));
    // Fractions that JSON.stringify writes as they are (3.15), beside texts;
    // then the same with one, and with every row's key a float to keep (2.0).
    const fractionCell = (r: number, c: number) => (c % 2 ? `"text ${r}-${c}"` : `${r}.${c}5`);
    const fractions = reply((r) => String(r), fractionCell);
    const oneKept = reply((r) => (r === GRID_ROWS - 1 ? "2.0" : String(r)), fractionCell);
    const allKept = reply((r) => `${r}.0`, fractionCell);
    const plain = reply((r) => String(r));
    const oneLong = reply((r) => (r === GRID_ROWS - 1 ? "9007199254740993" : String(r)));
    const allLong = reply((r) => String(9007199254740993n + BigInt(r)));
    const keptEveryNumber = reply(
      (r) => keptCell(r, 0),
      (r, c) => (c % 2 ? JSON.stringify(keptCell(r, c)) : keptCell(r, c)),
    );
    // Every cell a DECIMAL written with a last 0 ("483920.50").
    const keptDecimals = replyOf(GRID_ROWS, GRID_COLS, (r, c) => `${(r * 7919 + c * 104729) % 1000000}.${(r + c) % 10}0`);
    const texts = { plain, oneLong, allLong, fractions, oneKept, allKept, keptEveryNumber, keptDecimals };
    for (const [name, text] of Object.entries(texts)) await putText(page, name, text);
    const [numberLikeReplyBytes, numberLikeDocumentBytes] = await putNumberLikeTexts(page);
    const sideBySide = (name: string, ours: Reader) => timeInPage(page, name, ["json_parse", ours], SIDE_BY_SIDE_REPS, true);
    const timeOf = async (name: keyof typeof texts, read: Reader) => (await timeInPage(page, name, [read], REPS, false)).times[0];

    const kept = await sideBySide("keptEveryNumber", "exact");
    const decimals = await sideBySide("keptDecimals", "exact");
    const textReply = await sideBySide("number_like_reply", "exact");
    const textDocument = await sideBySide("number_like_document", "document");
    const figures = {
      reply_bytes: plain.length,
      json_parse_ms: await timeOf("plain", "json_parse"),
      exact_no_long_integer_ms: await timeOf("plain", "exact"),
      exact_one_long_integer_ms: await timeOf("oneLong", "exact"),
      json_parse_one_long_integer_ms: await timeOf("oneLong", "json_parse"),
      exact_long_key_every_row_ms: await timeOf("allLong", "exact"),
      json_parse_long_key_every_row_ms: await timeOf("allLong", "json_parse"),
      bigint_one_long_integer_ms: await timeOf("oneLong", "bigint"),
      bigint_long_key_every_row_ms: await timeOf("allLong", "bigint"),
      bigint_no_long_integer_ms: await timeOf("plain", "bigint"),
      json_parse_fractions_ms: await timeOf("fractions", "json_parse"),
      bigint_fractions_none_kept_ms: await timeOf("fractions", "bigint"),
      bigint_fractions_one_kept_ms: await timeOf("oneKept", "bigint"),
      bigint_fractions_key_kept_every_row_ms: await timeOf("allKept", "bigint"),
      // Side by side with JSON.parse: [JSON.parse ms, reader ms], the median
      // of the repetitions' ratios and their lowest and highest.
      // Every number keeps its text: see keptCell.
      kept_every_number: { reply_bytes: keptEveryNumber.length, ms: kept.times, ratio: kept.ratio, spread: kept.spread },
      // Every cell a kept decimal.
      kept_decimal_every_cell: { reply_bytes: keptDecimals.length, ms: decimals.times, ratio: decimals.ratio, spread: decimals.spread },
      // Texts holding number-like words, accents and escapes, no kept
      // number: the SQL reply's reader, and the documents' reader on one
      // document of the same texts.
      number_like_text_reply: { reply_bytes: numberLikeReplyBytes, ms: textReply.times, ratio: textReply.ratio, spread: textReply.spread },
      number_like_text_document: { bytes: numberLikeDocumentBytes, ms: textDocument.times, ratio: textDocument.ratio, spread: textDocument.spread },
      side_by_side_repetitions: SIDE_BY_SIDE_REPS,
      repetitions: REPS,
      browser: browser.context.browser()?.version() ?? "chromium",
    };
    console.log("SQL reply reading (Chromium):", JSON.stringify(figures, null, 2));
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "sql-reply-bench.json"), JSON.stringify(figures, null, 2));
    const read = parseReplyText(allLong, "text") as { data: { rows: unknown[][] }[] };
    expect(String(read.data[0].rows[GRID_ROWS - 1][0])).toBe(String(9007199254740993n + BigInt(GRID_ROWS - 1)));
  }, 600_000);
});

describe.skipIf(missing !== null)("SQL view timings", () => {
  let host: Host;
  let fake: FakeServer;
  let browser: Browser;
  let page: Page;
  let files: string;
  const results: Record<string, unknown> = {};

  beforeAll(async () => {
    const wide = rows(
      Array.from({ length: GRID_COLS }, (_, c) => `c${c}`),
      Array.from({ length: GRID_ROWS }, (_, r) => Array.from({ length: GRID_COLS }, (_, c) => (c % 2 ? `text ${r}.${c}` : r * GRID_COLS + c))),
    );
    const wideKept = rows(
      Array.from({ length: GRID_COLS }, (_, c) => `c${c}`),
      Array.from({ length: GRID_ROWS }, (_, r) =>
        Array.from({ length: GRID_COLS }, (_, c) => (c % 2 ? keptCell(r, c) : exactNumber(keptCell(r, c)))),
      ),
    );
    fake = await startFakeServer(fakeBinary!, {
      auth: { username: "ann", password: "secret", iterations: 4096 },
      rules: [
        { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden"] } },
        sqlRule(WIDE, ok(wide)),
        sqlRule(WIDE_KEPT, ok(wideKept)),
        { match: { cmd: "sql" }, reply: ok({ affected: 200 }) },
      ],
    });
    host = await startHost(hostBinary!);
    files = mkdtempSync(path.join(tmpdir(), "halden-sql-bench-"));
    browser = await launchBrowser();
    page = await browser.newPage();
    await new SqlPage(page).connectRemote(host.url, fake.port);
  });

  afterAll(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, "sql-bench.json"), JSON.stringify(results, null, 2));
    console.log("SQL view timings:", JSON.stringify(results, null, 2));
    await browser?.close();
    await host?.stop();
    await fake?.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  it(`renders a result grid of ${GRID_ROWS} rows × ${GRID_COLS} columns`, async () => {
    const sql = new SqlPage(page);
    await sql.setSql(WIDE);
    const first: number[] = [];
    const big: number[] = [];
    const peer: number[] = [];
    const plain: number[] = [];
    for (let i = 0; i < REPS; i++) {
      first.push(await timeUntilRows(page, ".sql-toolbar .btn-primary", 100));
      big.push(await timeUntilRows(page, ".pager .select", 1000, "1000"));
      await timeUntilRows(page, ".pager .select", 100, "100");
      const t0 = performance.now();
      const reply = await host.invoke<{ data: { rows: unknown[] }[] }>("run_sql", { sql: WIDE, db: "halden" });
      peer.push(performance.now() - t0);
      expect(reply.data[0].rows).toHaveLength(GRID_ROWS);
      plain.push(await plainTable(page, 1000, GRID_COLS));
    }
    // The same with every number keeping its text (see keptCell).
    const kept: number[] = [];
    await sql.setSql(WIDE_KEPT);
    for (let i = 0; i < REPS; i++) kept.push(await timeUntilRows(page, ".sql-toolbar .btn-primary", 100));
    results.grid = {
      run_to_first_100_rows_ms: median(first),
      run_to_first_100_rows_every_number_kept_ms: median(kept),
      page_of_1000_rows_ms: median(big),
      peer_run_sql_from_node_ms: median(peer),
      peer_plain_html_table_1000_rows_ms: median(plain),
      repetitions: REPS,
    };
  });

  it(`imports a ${IMPORT_ROWS}-row CSV`, async () => {
    const file = path.join(files, "bulk.csv");
    const lines = ["id,name,score"];
    for (let i = 1; i <= IMPORT_ROWS; i++) lines.push(`${i},name ${i},${(i % 1000) / 10}`);
    writeFileSync(file, lines.join("\n") + "\n");
    const sql = new SqlPage(page);
    await sql.dbRow("halden").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Import CSV / JSON…" }).click();
    await host.queueDialog("open", file);
    await page.getByRole("button", { name: "Choose file…" }).click();
    await page.getByText(`3 columns · ${IMPORT_ROWS.toLocaleString("en-US")} rows`).waitFor();
    const t0 = performance.now();
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await new LayoutPage(page).toast(`Imported ${IMPORT_ROWS} row(s) into bulk`).waitFor({ timeout: 300_000 });
    const uiSeconds = (performance.now() - t0) / 1000;

    // The peer: the same statements and parameters straight to the host.
    const tuple = "(?, ?, ?)";
    const t1 = performance.now();
    for (let start = 0; start < IMPORT_ROWS; start += 200) {
      const n = Math.min(200, IMPORT_ROWS - start);
      const params: unknown[] = [];
      for (let i = start + 1; i <= start + n; i++) params.push(i, `name ${i}`, (i % 1000) / 10);
      await host.invoke("run_sql", {
        sql: `INSERT INTO bulk ("id", "name", "score") VALUES ${Array(n).fill(tuple).join(", ")}`,
        params,
        db: "halden",
      });
    }
    const peerSeconds = (performance.now() - t1) / 1000;
    results.import = {
      rows: IMPORT_ROWS,
      ui_rows_per_second: Math.round(IMPORT_ROWS / uiSeconds),
      peer_run_sql_from_node_rows_per_second: Math.round(IMPORT_ROWS / peerSeconds),
    };
  }, 600_000);
});
