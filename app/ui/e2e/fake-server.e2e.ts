// The fake remote server as browser tests use it: the program started with a
// script, the test host connected to it with a login, and the SQL replies and
// the logged requests read back.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { CATALOGUE_SCRIPT, findFakeServer, startFakeServer, type FakeServer } from "./fake-server";
import { findTestHost, startHost, type Host } from "./harness";

const hostBinary = findTestHost();
const serverBinary = findFakeServer();

describe.skipIf(!hostBinary || !serverBinary)("fake remote server", () => {
  let host: Host;
  let server: FakeServer;

  beforeAll(async () => {
    host = await startHost(hostBinary!);
  });
  afterAll(async () => {
    await server?.stop();
    await host?.stop();
  });

  it("answers by its script and logs every request", async () => {
    server = await startFakeServer(serverBinary!, {
      auth: { username: "ann", password: "secret" },
      rules: [
        {
          match: { cmd: "sql", sql: "SELECT name FROM users;" },
          times: 1,
          reply: { ok: true, data: [{ columns: ["name"], rows: [["Ada"]] }] },
        },
        { match: { cmd: "sql" }, reply: { ok: false, error: 'syntax error at or near "SELECT"' } },
      ],
    });
    await host.invoke("connect_remote", { host: "127.0.0.1", port: server.port, username: "ann", password: "secret" });
    expect(await host.invoke("run_sql", { sql: "SELECT name FROM users;", db: "shop" })).toEqual({
      ok: true,
      data: [{ columns: ["name"], rows: [["Ada"]] }],
    });
    // The rule answered once; the next one answers the same statement now.
    expect(await host.invoke("run_sql", { sql: "SELECT name FROM users;" })).toEqual({
      ok: false,
      error: 'syntax error at or near "SELECT"',
    });
    await host.invoke("disconnect");

    const received = server.requests();
    expect(received.map((r) => (r.request as { cmd: string }).cmd)).toEqual([
      "authenticate",
      "authenticate_continue",
      "sql",
      "sql",
    ]);
    expect(received[2].payload).toBe('{"engine":"sql","cmd":"sql","sql":"SELECT name FROM users;","db":"shop"}');
    expect(received[3].payload).toBe('{"engine":"sql","cmd":"sql","sql":"SELECT name FROM users;"}');
    expect(new Set(received.map((r) => r.connection))).toEqual(new Set([1]));
  });

  it("serves the sample catalogue script", async () => {
    await server.stop();
    server = await startFakeServer(serverBinary!, CATALOGUE_SCRIPT);
    await host.invoke("connect_remote", { host: "127.0.0.1", port: server.port, username: "ann", password: "secret" });
    const tables = await host.invoke<{ ok: boolean; data: { rows: unknown[][] }[] }>("run_sql", { sql: "SHOW TABLES" });
    expect(tables.ok).toBe(true);
    expect(tables.data[0].rows).toEqual([
      ["customers", 2],
      ["orders", 3],
    ]);
    await host.invoke("disconnect");
  });
});
