// The browser-test harness: starts the application's test host on a fresh
// data root, talks to it directly (seeding data through the commands,
// queueing dialog answers), and drives Debian's Chromium through
// playwright-core with a new, empty profile. No browser is ever downloaded.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { ConnectionPage } from "./pages/ConnectionPage";

const UI_DIR = path.resolve(import.meta.dirname, "..");
const REPO = path.resolve(UI_DIR, "../..");
export const ARTIFACTS = path.join(UI_DIR, "test-results");

const CHROMIUM = process.env.HALDEN_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** The test host binary: $HALDEN_TEST_HOST, else the default build's. */
export function findTestHost(): string | undefined {
  const candidate = process.env.HALDEN_TEST_HOST ?? path.join(REPO, "build/default/app/halden_test_host");
  return existsSync(candidate) ? candidate : undefined;
}

export interface Host {
  url: string;
  origin: string;
  token: string;
  dataRoot: string;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** A call whose arguments are given as JSON text, answered by the reply's
   *  text: numbers travel with all their digits both ways. */
  invokeText(cmd: string, argsJson: string): Promise<string>;
  queueDialog(kind: "open" | "save", result: string | string[] | null): Promise<void>;
  stop(): Promise<void>;
}

/** Ends a helper process started by a test (closing its standard input and
 *  sending SIGTERM), waits for it, then removes its folder. */
export async function stopChild(child: ChildProcess, dir: string): Promise<void> {
  if (child.exitCode === null) {
    const exited = new Promise((r) => child.once("exit", r));
    child.stdin?.end();
    child.kill("SIGTERM");
    await exited;
  }
  rmSync(dir, { recursive: true, force: true });
}

/** Starts the test host and waits for its one "listening" line. */
export async function startHost(binary: string, extraArgs: string[] = []): Promise<Host> {
  const dataRoot = mkdtempSync(path.join(tmpdir(), "halden-e2e-"));
  const child: ChildProcess = spawn(binary, ["--data-root", dataRoot, ...extraArgs], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`test host exited with ${code} before listening`)));
    child.once("error", reject);
  });
  const match = /^halden-test-host listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))$/.exec(line);
  if (!match) throw new Error(`unexpected first line from the test host: ${line}`);
  const [, url, port, token] = match;
  const origin = `http://127.0.0.1:${port}`;

  const post = async (route: string, body: unknown) => {
    const res = await fetch(origin + route, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Halden-Token": token },
      body: typeof body === "string" ? body : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${route}: HTTP ${res.status}`);
    return res;
  };

  return {
    url,
    origin,
    token,
    dataRoot,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      const envelope = (await (await post("/invoke", { cmd, args })).json()) as { ok: boolean; data?: T; error?: string };
      if (!envelope.ok) throw new Error(`${cmd}: ${envelope.error}`);
      return envelope.data as T;
    },
    async invokeText(cmd, argsJson) {
      const text = await (await post("/invoke", `{"cmd":${JSON.stringify(cmd)},"args":${argsJson}}`)).text();
      const envelope = JSON.parse(text) as { ok: boolean; error?: string };
      if (!envelope.ok) throw new Error(`${cmd}: ${envelope.error}`);
      return text;
    },
    async queueDialog(kind, result) {
      await post("/test/dialog", { kind, result });
    },
    stop: () => stopChild(child, dataRoot),
  };
}

export interface Browser {
  context: BrowserContext;
  newPage(): Promise<Page>;
  close(): Promise<void>;
}

/** Chromium with a new, empty profile directory. */
export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(path.join(tmpdir(), "halden-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
    locale: "en-US",
  });
  return {
    context,
    newPage: () => context.newPage(),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Chromium on the test host's page, connected in embedded mode to the data
 *  directory `dataDir`. */
export async function openEmbedded(host: Host, dataDir: string): Promise<{ browser: Browser; page: Page }> {
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.goto(host.url);
  await new ConnectionPage(page).connectEmbedded(dataDir);
  return { browser, page };
}

/** Saves a screenshot under test-results/screenshots/. */
export async function screenshot(page: Page, name: string): Promise<string> {
  const dir = path.join(ARTIFACTS, "screenshots");
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

/** Screenshots of the page as it stands, notices included once they have
 *  moved in (a spinner, which turns for as long as it is shown, is taken as
 *  it stands), in the dark and then the light theme, switched by the
 *  header's theme button (so the editors follow) and switched back after:
 *  test-results/screenshots/<name>-dark.png and <name>-light.png. */
export async function screenshotThemes(page: Page, name: string): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
  );
  const theme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const toggle = async (to: string) => {
    await page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLButtonElement>(".header button"))
        .find((b) => /^(Light|Dark)$/.test(b.textContent ?? ""))!
        .click(),
    );
    await page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, to);
  };
  const start = await theme();
  for (const t of ["dark", "light"]) {
    if ((await theme()) !== t) await toggle(t);
    await screenshot(page, `${name}-${t}`);
  }
  if (start !== null && (await theme()) !== start) await toggle(start);
}
