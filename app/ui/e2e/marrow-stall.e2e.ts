// A key-value server that has stopped, or that reads slowly, holds up only the
// Marrow commands: while a Marrow request waits on it, a collection is
// created and the Collections view lists it. The Marrow request cannot finish
// before its server is let go (the test host waits the default 15 s for a
// stopped server, and the slow reader would take minutes over the save), so
// "answered while it waits" is checked as "answered before it finished", the
// waits for the page only watchdogs.

import path from "node:path";
import { createServer, connect, type Socket } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { findTestHost, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { CollectionsPage } from "./pages/CollectionsPage";
import { LayoutPage } from "./pages/LayoutPage";
import { startRedis, type Redis } from "./redis";

const hostBinary = findTestHost();
const missing = hostBinary ? null : "no halden_test_host built";
if (missing) console.warn(`e2e: ${missing}; the Marrow stall tests are skipped`);

/** A request followed to its end: whether it has ended, and how ("answered",
 *  or the error's text). */
interface Followed {
  done: boolean;
  end: Promise<string>;
}

function follow(request: Promise<unknown>): Followed {
  const followed: Followed = { done: false, end: Promise.resolve("") };
  followed.end = request.then(
    () => "answered",
    (e: Error) => e.message,
  );
  void followed.end.then(() => {
    followed.done = true;
  });
  return followed;
}

/** A server in front of the one on `target` that reads what clients send
 *  slowly, `bytes` every `everyMs` (holding no more than 64 KiB itself), and
 *  passes the replies on at once. */
async function startSlowReader(target: number, bytes: number, everyMs: number) {
  const sockets = new Set<Socket>();
  let passed = 0;
  const server = createServer((client) => {
    const upstream = connect(target, "127.0.0.1");
    sockets.add(client);
    sockets.add(upstream);
    const queue: Buffer[] = [];
    let queued = 0;
    client.on("data", (chunk: Buffer) => {
      queue.push(chunk);
      queued += chunk.length;
      if (queued >= 64 << 10) client.pause();
    });
    const timer = setInterval(() => {
      const parts: Buffer[] = [];
      for (let want = bytes; want > 0 && queue.length > 0; ) {
        const head = queue[0];
        const take = Math.min(want, head.length);
        parts.push(head.subarray(0, take));
        if (take === head.length) queue.shift();
        else queue[0] = head.subarray(take);
        want -= take;
      }
      const out = Buffer.concat(parts);
      queued -= out.length;
      passed += out.length;
      if (out.length > 0) upstream.write(out);
      if (queued < 64 << 10) client.resume();
    }, everyMs);
    upstream.on("data", (reply: Buffer) => client.write(reply));
    const end = () => {
      clearInterval(timer);
      client.destroy();
      upstream.destroy();
    };
    for (const s of [client, upstream]) {
      s.on("close", end);
      s.on("error", end);
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: (server.address() as { port: number }).port,
    /** The bytes passed on to the server so far. */
    passed: () => passed,
    /** Drops every connection at once, and stops listening. */
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

describe.skipIf(missing !== null)("the Marrow commands never hold up the database views", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let redis: Redis;

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    const dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    await host.invoke("create_collection", { name: "before" });
    redis = await startRedis();
    ({ browser, page } = await openEmbedded(host, dataDir));
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await redis?.stop();
  });

  /** Creates the collection `name` and has the Collections view, opened
   *  afresh, list it, all while `held` waits on its server. */
  async function listedWhileHeld(name: string, held: Followed) {
    await host.invoke("create_collection", { name });
    expect(held.done).toBe(false);
    const layout = new LayoutPage(page);
    await layout.open("Dashboard");
    await layout.open("Collections");
    const collections = new CollectionsPage(page);
    await collections.list().getByRole("button", { name, exact: true }).waitFor();
    expect(await collections.listNames()).toContain("before");
    expect(held.done).toBe(false);
  }

  it("a stopped server: the database views answer while a Marrow request waits on it", async () => {
    await host.invoke("marrow_connect", { host: "127.0.0.1", port: redis.port });
    redis.pause();
    const held = follow(host.invoke("marrow_exec", { args: ["PING"] }));
    try {
      // The request waits at the server, which reads nothing.
      await vi.waitFor(() => expect(redis.unread()).toBeGreaterThan(0), { timeout: 10_000 });
      await listedWhileHeld("during_stop", held);
    } finally {
      redis.resume();
    }
    // Answered once the server goes on, or failed by the time-out: either way it ends.
    expect(["answered", "marrow_exec: no reply within 15 s: the command's outcome is unknown (the server may have carried it out, or may still); the connection was closed"]).toContain(await held.end);
  });

  it("a slow reader behind a 16 MiB save: the database views answer while the save is written", async () => {
    // 4 KiB every 40 ms: the save would take minutes.
    const slow = await startSlowReader(redis.port, 4096, 40);
    let held = follow(Promise.reject(new Error("not sent")));
    try {
      await host.invoke("marrow_connect", { host: "127.0.0.1", port: slow.port });
      const before = slow.passed();
      held = follow(host.invoke("marrow_set_string", { key: "stall:big", value: "x".repeat(16 << 20) }));
      // The save is being written, and taken slowly.
      await vi.waitFor(() => expect(slow.passed() - before).toBeGreaterThan(64 << 10), { timeout: 30_000 });
      await listedWhileHeld("during_slow_save", held);
    } finally {
      await slow.close();
    }
    // Cut off, the save was never written whole, so the server never ran it.
    expect(await held.end).toMatch(/^marrow_set_string: write: .*: the command did not reach the server whole and was not carried out; the connection was closed$/);
    expect(await redis.send(["EXISTS", "stall:big"])).toEqual([0]);
  });
});
