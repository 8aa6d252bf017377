// The scripted fake remote server (halden_fake_server) for the browser tests
// of the SQL views: started on 127.0.0.1 with a script the test writes, and
// read back through its request log, one JSON payload a line.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import { readJson } from "../src/api/replyJson";
import { launchBrowser, startHost, stopChild, type Browser, type Host } from "./harness";

const REPO = path.resolve(import.meta.dirname, "../../..");

export function findFakeServer(): string | undefined {
  const candidate = process.env.HALDEN_FAKE_SERVER ?? path.join(REPO, "build/default/app/halden_fake_server");
  return existsSync(candidate) ? candidate : undefined;
}

export interface Rule {
  match?: Record<string, unknown>;
  times?: number;
  reply?: unknown;
  held?: boolean;
  close?: "before" | "after";
}

export interface FakeServer {
  port: number;
  /** Every request payload received so far, parsed, login requests left out. */
  requests(): Record<string, unknown>[];
  /** The SQL requests received since the last `mark()`. */
  sqlSince(): { sql: string; params?: unknown[]; db?: string }[];
  /** The same with their numbers as the application wrote them: one that
   *  JavaScript would write otherwise is read as the page reads it (a
   *  JsonNumber with its text, a long integer as a BigInt). */
  exactSqlSince(): { sql: string; params?: unknown[]; db?: string }[];
  mark(): void;
  /** Lets one more reply of a "held" rule go (the n-th after the n-th call). */
  release(): void;
  stop(): Promise<void>;
}

export async function startFakeServer(binary: string, script: unknown): Promise<FakeServer> {
  const dir = mkdtempSync(path.join(tmpdir(), "halden-fake-"));
  const scriptFile = path.join(dir, "script.json");
  const logFile = path.join(dir, "requests.log");
  writeFileSync(
    scriptFile,
    JSON.stringify(script)
      .replace(RAW_INTEGER, "$1")
      .replace(RAW_JSON, (_, base64: string) => Buffer.from(base64, "base64").toString()),
  );
  writeFileSync(logFile, "");
  const child: ChildProcess = spawn(binary, ["--script", scriptFile, "--log", logFile], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise<string>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake server exited with ${code}`)));
  });
  const m = /^halden-fake-server listening on 127\.0\.0\.1:(\d+)$/.exec(line);
  if (!m) throw new Error(`unexpected first line from the fake server: ${line}`);
  let seen = 0;
  const read = (parse: (text: string) => unknown) => () =>
    readFileSync(logFile, "utf8")
      .split("\n")
      .filter((l) => l !== "")
      .map((l) => parse(l.slice(l.indexOf(" ") + 1)) as Record<string, unknown>)
      .filter((r) => r.cmd !== "authenticate" && r.cmd !== "authenticate_continue");
  const requests = read(JSON.parse);
  const exact = read(readJson);
  type Sql = { sql: string; params?: unknown[]; db?: string };
  return {
    port: Number(m[1]),
    requests,
    sqlSince: () => requests().slice(seen).filter((r) => r.cmd === "sql") as Sql[],
    exactSqlSince: () => exact().slice(seen).filter((r) => r.cmd === "sql") as Sql[],
    mark: () => {
      seen = requests().length;
    },
    release: () => child.stdin!.write("\n"),
    stop: () => stopChild(child, dir),
  };
}

// ---- reply builders -------------------------------------------------------------

const RAW_INTEGER = /"\\u0000integer:(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)"/g;

/** An integer written into the script as its digits, exactly: node's
 *  JSON.stringify would round one outside ±(2^53−1) through a number. */
export const integer = (digits: string) => `\u0000integer:${digits}`;
/** Any number written into the script with its text ("12345678901234567.89",
 *  "2.0"), which a JavaScript number would round or write otherwise. */
export const exactNumber = integer;

const RAW_JSON = /"\\u0000json:([A-Za-z0-9+/=]*)"/g;

/** A JSON value written into the script as this text, exactly: node's
 *  JSON.stringify would put integer-like member names first and round long
 *  integers. */
export const rawJson = (text: string) => `\u0000json:${Buffer.from(text).toString("base64")}`;

export const ok = (...sets: unknown[]) => ({ ok: true, data: sets });
export const rows = (columns: string[], data: unknown[][], types?: string[]) => ({ columns, ...(types ? { types } : {}), rows: data });
export const sqlRule = (sql: string, reply: unknown, extra: Partial<Rule> & { params?: unknown[] } = {}): Rule => {
  const { params, ...rest } = extra;
  return { match: { cmd: "sql", sql, ...(params ? { params } : {}) }, reply, ...rest };
};
export const describe = (cols: [string, string, boolean, boolean][]) =>
  ok(rows(["column", "type", "primary_key", "nullable"], cols));

// ---- the remote fixture ---------------------------------------------------------

/** What a browser test of the views against the scripted server stands on:
 *  the server, the test host, Chromium with one page on nothing yet, and a
 *  folder for the files the test imports or saves. `stop` ends them all. */
export interface RemoteFixture {
  fake: FakeServer;
  host: Host;
  browser: Browser;
  page: Page;
  files: string;
  stop(): Promise<void>;
}

export async function startRemoteFixture(
  hostBinary: string,
  fakeBinary: string,
  script: unknown,
  filesPrefix: string,
): Promise<RemoteFixture> {
  const files = mkdtempSync(path.join(tmpdir(), filesPrefix));
  const fake = await startFakeServer(fakeBinary, script);
  const host = await startHost(hostBinary);
  const browser = await launchBrowser();
  const page = await browser.newPage();
  return {
    fake,
    host,
    browser,
    page,
    files,
    async stop() {
      await browser.close();
      await host.stop();
      await fake.stop();
      rmSync(files, { recursive: true, force: true });
    },
  };
}
