// The fake remote server as browser tests use it (fakeServer.ts): the program
// started with a script, the test host connected to it with a login, and the
// SQL replies and the logged requests read back; then the sample script that
// answers every request the application sends.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { findFakeServer, startFakeServer, type FakeServer } from "./fakeServer";
import { findTestHost, startHost, type Host } from "./harness";

const CATALOGUE = path.resolve(import.meta.dirname, "../../tests/fake_server/scripts/catalogue.json");
const hostBinary = findTestHost();
const serverBinary = findFakeServer();

describe.skipIf(!hostBinary || !serverBinary)("fake remote server", () => {
  let host: Host;
  let server: FakeServer | undefined;

  beforeAll(async () => {
    host = await startHost(hostBinary!);
  });
  afterAll(async () => {
    await server?.stop();
    await host?.stop();
  });

  it("answers by its script after the login and logs every request", async () => {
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
    expect(server.requests()).toEqual([
      { engine: "sql", cmd: "sql", sql: "SELECT name FROM users;", db: "shop" },
      { engine: "sql", cmd: "sql", sql: "SELECT name FROM users;" },
    ]);
    await server.stop();
    server = undefined;
  });

  it("serves the sample catalogue script", async () => {
    server = await startFakeServer(serverBinary!, JSON.parse(readFileSync(CATALOGUE, "utf8")));
    await host.invoke("connect_remote", { host: "127.0.0.1", port: server.port, username: "ann", password: "secret" });
    const tables = await host.invoke<{ ok: boolean; data: { rows: unknown[][] }[] }>("run_sql", { sql: "SHOW TABLES" });
    expect(tables.ok).toBe(true);
    expect(tables.data[0].rows).toEqual([
      ["customers", 2],
      ["orders", 3],
    ]);
    expect(await host.invoke("list_collections", {})).toEqual(["customers", "orders"]);
    await host.invoke("disconnect");
  });
});
