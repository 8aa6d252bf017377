// Timings of the SQL views against the fake remote server, reported (printed
// and written to test-results/sql-bench.json), never asserted. Each figure
// stands beside a peer from the same run: the same command sent straight to
// the test host from node, without the page.
//   - grid: from "Run (F5)" to the first page of a 10,000 × 20 result set
//     rendered, and from choosing 1,000 rows a page to those rows rendered;
//   - import: a 100,000-row CSV through the import dialog, in rows per second.
// Runs from `make bench` (HALDEN_UI_BENCH=1), not from `make test`.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findFakeServer, ok, rows, sqlRule, startFakeServer, type FakeServer } from "./fakeServer";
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
    fake = await startFakeServer(fakeBinary!, {
      auth: { username: "ann", password: "secret", iterations: 4096 },
      rules: [
        { match: { cmd: "list_databases" }, reply: { ok: true, data: ["halden"] } },
        sqlRule(WIDE, ok(wide)),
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
    results.grid = {
      run_to_first_100_rows_ms: median(first),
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
