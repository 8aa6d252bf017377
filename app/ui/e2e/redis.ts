// A real key-value server for the Marrow browser's tests: redis-server on a
// free port of 127.0.0.1 with a fresh directory and no persistence, ready
// once it prints "Ready to accept connections". A small RESP client seeds
// keys and reads them back; commands are pipelined, replies read in order.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { readFileSync } from "node:fs";
import { createServer, Socket } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

export type Resp = string | number | null | Resp[] | { error: string };

export interface Redis {
  port: number;
  /** Sends the commands in one write and resolves with their replies. */
  send(...commands: string[][]): Promise<Resp[]>;
  /** Stops the server's process (SIGSTOP): it reads nothing, while the
   *  system still takes bytes for it until its buffers are full. */
  pause(): void;
  /** Lets a paused server go on (SIGCONT). */
  resume(): void;
  /** The bytes that clients have sent the server and it has not read yet. */
  unread(): number;
  /** Whether the server's main thread sleeps in clock_nanosleep, as it does
   *  while it runs DEBUG SLEEP (it waits for clients in epoll_wait). */
  sleeping(): boolean;
  stop(): Promise<void>;
}

/** The sum of the receive queues of the IPv4 sockets on local port `port`
 *  (the listening socket's is a count of connections, and it has none here). */
function receiveQueues(port: number): number {
  let sum = 0;
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 5 || parseInt(fields[1].split(":")[1], 16) !== port || fields[3] === "0A") continue;
    sum += parseInt(fields[4].split(":")[1], 16);
  }
  return sum;
}

/** clock_nanosleep's system call number on x86-64 and on arm64. */
const CLOCK_NANOSLEEP = process.arch === "arm64" ? 115 : 230;

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => resolve(port));
    });
  });
}

function launch(dir: string, port: number, extra: string[]): Promise<ChildProcess | null> {
  const child = spawn(
    "redis-server",
    ["--port", String(port), "--bind", "127.0.0.1", "--dir", dir, "--save", "", "--appendonly", "no", "--daemonize", "no", "--logfile", "", ...extra],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let log = "";
  return new Promise((resolve, reject) => {
    const onData = (chunk: Buffer) => {
      log += chunk.toString();
      if (log.includes("Ready to accept connections")) {
        child.stdout!.off("data", onData);
        child.stdout!.resume();
        resolve(child);
      }
    };
    child.stdout!.on("data", onData);
    child.stderr!.resume();
    child.once("error", reject);
    child.once("exit", () => (log.includes("Address already in use") ? resolve(null) : reject(new Error(`redis-server exited: ${log}`))));
  });
}

/** Parses one reply at `at`; null when the buffer does not hold all of it. */
function parseReply(buf: Buffer, at: number): { value: Resp; next: number } | null {
  const eol = buf.indexOf("\r\n", at);
  if (eol < 0) return null;
  const tag = String.fromCharCode(buf[at]);
  const line = buf.toString("utf8", at + 1, eol);
  const after = eol + 2;
  switch (tag) {
    case "+":
      return { value: line, next: after };
    case "-":
      return { value: { error: line }, next: after };
    case ":":
      return { value: Number(line), next: after };
    case "$": {
      const n = Number(line);
      if (n < 0) return { value: null, next: after };
      if (buf.length < after + n + 2) return null;
      return { value: buf.toString("utf8", after, after + n), next: after + n + 2 };
    }
    case "*": {
      const n = Number(line);
      if (n < 0) return { value: null, next: after };
      const items: Resp[] = [];
      let next = after;
      for (let i = 0; i < n; i++) {
        const item = parseReply(buf, next);
        if (!item) return null;
        items.push(item.value);
        next = item.next;
      }
      return { value: items, next };
    }
    default:
      throw new Error(`unexpected RESP tag ${tag}`);
  }
}

function encode(command: string[]): string {
  return `*${command.length}\r\n` + command.map((a) => `$${Buffer.byteLength(a)}\r\n${a}\r\n`).join("");
}

/** Starts a server; `extra` are further options of its command line
 *  (`--rename-command EVAL ""`, say). */
export async function startRedis(extra: string[] = []): Promise<Redis> {
  const dir = mkdtempSync(path.join(tmpdir(), "halden-e2e-redis-"));
  let child: ChildProcess | null = null;
  let port = 0;
  for (let attempt = 0; attempt < 20 && !child; attempt++) {
    port = await freePort();
    child = await launch(dir, port, extra);
  }
  if (!child) throw new Error("redis-server did not start");

  const socket = new Socket();
  await new Promise<void>((resolve, reject) => {
    socket.once("error", reject);
    socket.connect(port, "127.0.0.1", resolve);
  });
  let pending = Buffer.alloc(0);
  const waiting: { count: number; replies: Resp[]; resolve: (r: Resp[]) => void }[] = [];
  socket.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    let at = 0;
    while (waiting.length > 0) {
      const reply = parseReply(pending, at);
      if (!reply) break;
      at = reply.next;
      const head = waiting[0];
      head.replies.push(reply.value);
      if (head.replies.length === head.count) {
        waiting.shift();
        head.resolve(head.replies);
      }
    }
    pending = pending.subarray(at);
  });

  const server = child;
  return {
    port,
    send(...commands) {
      return new Promise((resolve) => {
        waiting.push({ count: commands.length, replies: [], resolve });
        socket.write(commands.map(encode).join(""));
      });
    },
    pause() {
      server.kill("SIGSTOP");
    },
    resume() {
      server.kill("SIGCONT");
    },
    unread: () => receiveQueues(port),
    sleeping() {
      // The system call the thread is in, by number ("running" when none).
      const now = readFileSync(`/proc/${server.pid}/task/${server.pid}/syscall`, "utf8").split(" ")[0];
      return now === String(CLOCK_NANOSLEEP);
    },
    async stop() {
      socket.destroy();
      if (server.exitCode === null) {
        const exited = new Promise((r) => server.once("exit", r));
        server.kill("SIGTERM");
        server.kill("SIGCONT"); // a paused server acts on SIGTERM only once it goes on
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
