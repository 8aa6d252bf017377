// The fake remote server (app/tests/fake_server) for browser tests: a real TCP
// listener on 127.0.0.1 that logs a client in with SCRAM-SHA-256 and answers
// every request by the script the test gives (the script's format is described
// at the top of app/tests/fake_server/fake_remote_server.h). A test starts it,
// connects the test host to it with `connect_remote` and drives the page; the
// requests the server received are read back from its log.
//
//   const server = await startFakeServer(findFakeServer()!, {
//     rules: [{ match: { cmd: "sql", sql: "SHOW TABLES" },
//               reply: { ok: true, data: [{ columns: ["table"], rows: [["users"]] }] } }],
//   });
//   await host.invoke("connect_remote", { host: "127.0.0.1", port: server.port });
//   ...
//   expect(server.requests().map((r) => r.payload)).toContain('{"engine":"sql","cmd":"sql","sql":"SHOW TABLES"}');
//   await server.stop();

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

const REPO = path.resolve(import.meta.dirname, "../../..");

/** The program: $HALDEN_FAKE_SERVER, else the default build's. */
export function findFakeServer(): string | undefined {
  const candidate = process.env.HALDEN_FAKE_SERVER ?? path.join(REPO, "build/default/app/halden_fake_server");
  return existsSync(candidate) ? candidate : undefined;
}

/** The sample script that answers every request the application sends,
 *  the SQL views' catalogue statements included. */
export const CATALOGUE_SCRIPT = path.join(REPO, "app/tests/fake_server/scripts/catalogue.json");

export interface ReceivedRequest {
  connection: number; // 1 for the first connection accepted, then 2, ...
  payload: string; // the frame's bytes as received (login requests included)
  request: unknown; // the payload parsed, or undefined when it is not JSON
}

export interface FakeServer {
  port: number;
  /** Every request received so far, in order of arrival. */
  requests(): ReceivedRequest[];
  stop(): Promise<void>;
}

/** Starts the program with `script` (an object, or the path of a JSON file)
 *  and waits for its one "listening" line. */
export async function startFakeServer(binary: string, script: object | string): Promise<FakeServer> {
  const dir = mkdtempSync(path.join(tmpdir(), "halden-fake-server-"));
  let scriptPath: string;
  if (typeof script === "string") {
    scriptPath = script;
  } else {
    scriptPath = path.join(dir, "script.json");
    writeFileSync(scriptPath, JSON.stringify(script));
  }
  const logPath = path.join(dir, "requests.log");
  const child: ChildProcess = spawn(binary, ["--script", scriptPath, "--log", logPath], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake server exited with ${code} before listening`)));
    child.once("error", reject);
  });
  const match = /^halden-fake-server listening on 127\.0\.0\.1:(\d+)$/.exec(line);
  if (!match) throw new Error(`unexpected first line from the fake server: ${line}`);

  return {
    port: Number(match[1]),
    requests() {
      if (!existsSync(logPath)) return [];
      return readFileSync(logPath, "utf8")
        .split("\n")
        .filter((l) => l.length > 0)
        .map((l) => {
          const space = l.indexOf(" ");
          const payload = l.slice(space + 1);
          let request: unknown;
          try {
            request = JSON.parse(payload);
          } catch {
            request = undefined;
          }
          return { connection: Number(l.slice(0, space)), payload, request };
        });
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.stdin?.end(); // the program ends when its standard input closes
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
