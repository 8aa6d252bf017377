import { afterEach, describe, expect, it } from "vitest";
import * as api from ".";
import { mockBackend } from "../test/mockBackend";
import { pending } from "../test/pending";
import { setTransport } from "./bridge";

afterEach(() => {
  api.resetConnections();
  setTransport(undefined);
});

const STATUS = { connected: true, mode: "client", detail: "a:1" };
const statusOf = (detail: string) => ({ connected: true, mode: "client", detail });

describe("a call's connection", () => {
  // Each case: how the view's connection `a` stops being the current one.
  const cases: [string, () => Promise<unknown>][] = [
    ["Disconnect", () => api.disconnect()],
    ["a connection to another server", () => api.connectRemote("b", 2)],
    ["an embedded open", () => api.openEmbedded("/b")],
  ];

  it.each(cases)("after %s, every call of the old connection is refused and sends nothing", async (_, change) => {
    const backend = mockBackend({ connect_remote: STATUS, open_embedded: STATUS, disconnect: null, run_sql: [], marrow_connect: { detail: "m" } });
    const a = await api.connectRemote("a", 1);
    const marrow = await api.marrowConnect("m", 6379);
    await change();
    const sent = backend.calls.length;
    const table = { connection: a, db: "shop" };
    const calls: (() => Promise<unknown>)[] = [
      () => api.runSql(table, "UPDATE orders SET status = ? WHERE id = ?", ["closed", 1]),
      () => api.insertDocument({ ...table, collection: "c" }, {}),
      () => api.createCollection(table, "c"),
      () => api.dropIndex({ connection: a, collection: "c" }, "i"),
      () => api.executeRawCommand(a, { cmd: "ping" }),
      () => api.deleteObject(a, "b", "k"),
      () => api.dropDatabase(a, "shop"),
    ];
    for (const call of calls) await expect(call()).rejects.toBe(api.CONNECTION_CLOSED);
    expect(a.closed).toBe(true);
    expect(backend.calls.length).toBe(sent);
    // The Marrow connection is apart: a database change leaves it open.
    await expect(api.marrowExec(marrow, ["PING"])).rejects.toBe("command marrow_exec not found");
  });

  it("a failed connect leaves the current connection open and its calls go out", async () => {
    const backend = mockBackend({ connect_remote: STATUS, run_sql: [] });
    const a = await api.connectRemote("a", 1);
    backend.handlers.connect_remote = () => Promise.reject("connection failed: refused");
    await expect(api.connectRemote("b", 2)).rejects.toBe("connection failed: refused");
    expect(api.currentConnection()).toBe(a);
    await api.runSql({ connection: a }, "SELECT 1");
    expect(backend.of("run_sql")).toHaveLength(1);
  });

  it("a call made while a connect is under way waits for it, and is refused when it succeeds", async () => {
    const answer = pending<unknown>();
    const backend = mockBackend({ connect_remote: STATUS, run_sql: [] });
    const a = await api.connectRemote("a", 1);
    backend.handlers.connect_remote = () => answer.promise;
    const switching = api.connectRemote("b", 2);
    const call = api.runSql({ connection: a }, "DELETE FROM t");
    answer.resolve(statusOf("b:2"));
    const b = await switching;
    await expect(call).rejects.toBe(api.CONNECTION_CLOSED);
    expect(backend.of("run_sql")).toHaveLength(0);
    expect(api.currentConnection()).toBe(b);
  });

  it("a connect or disconnect is sent only after the calls already sent are answered", async () => {
    const slow = pending<unknown>();
    const backend = mockBackend({ connect_remote: STATUS, disconnect: null, run_sql: () => slow.promise });
    const a = await api.connectRemote("a", 1);
    const call = api.runSql({ connection: a }, "UPDATE t SET x = 1");
    const closing = api.disconnect();
    // Closed at once, before its request is sent...
    expect(a.closed).toBe(true);
    await Promise.resolve();
    expect(backend.of("disconnect")).toHaveLength(0);
    // ... which waits for the call that went out before.
    slow.resolve([]);
    await call;
    await closing;
    expect(backend.calls.map((c) => c.cmd)).toEqual(["connect_remote", "run_sql", "disconnect"]);
  });

  it("a Marrow connection closed by a failure is lost for that failure, though a call that waited behind it fails first", async () => {
    const timedOut = pending<unknown>();
    const LOST = "no reply within 15 s: the command's outcome is unknown (the server may have carried it out, or may still); the connection was closed";
    const answers = [() => timedOut.promise, () => Promise.reject("not connected")];
    const backend = mockBackend({ marrow_connect: { detail: "m:1" }, marrow_status: { connected: false, lost: LOST } });
    backend.handlers.marrow_exec = () => answers.shift()!();
    const marrow = await api.marrowConnect("m", 1);
    const edit = api.marrowExec(marrow, ["EVAL", "…"]);
    await expect(api.marrowExec(marrow, ["EXPIRE", "k", "60"])).rejects.toBe("not connected");
    timedOut.reject(LOST);
    await expect(edit).rejects.toBe(LOST);
    expect(marrow.closed).toBe(true);
    expect(marrow.lost).toBe(LOST);
  });

  it("marrow_status adopts the backend's connection once, and a different one replaces it", async () => {
    const backend = mockBackend({ marrow_status: { connected: true, detail: "m:1" }, marrow_exec: "OK" });
    const first = await api.marrowStatus();
    expect(await api.marrowStatus()).toBe(first);
    backend.handlers.marrow_status = { connected: true, detail: "n:2" };
    const second = await api.marrowStatus();
    expect(second).not.toBe(first);
    await expect(api.marrowExec(first!, ["DEL", "k"])).rejects.toBe(api.CONNECTION_CLOSED);
    backend.handlers.marrow_status = { connected: false };
    expect(await api.marrowStatus()).toBeNull();
    await expect(api.marrowExec(second!, ["DEL", "k"])).rejects.toBe(api.CONNECTION_CLOSED);
    expect(backend.of("marrow_exec")).toHaveLength(0);
  });
});
