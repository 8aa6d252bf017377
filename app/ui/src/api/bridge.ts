// The one road from the page into the application: a named call with one
// argument object, answered by an envelope {ok, data} or {ok: false, error}.
//
// Two transports speak the same envelope. Inside the desktop window the shell
// installs `window.webkit.messageHandlers.halden`, whose postMessage returns a
// promise of the envelope. Anywhere else (the browser tests against the test
// host) the call is an HTTP POST to /invoke carrying the session token that
// the start URL handed over.
//
// A call resolves with `data` and rejects with the error text itself (a
// string, not an Error), so views can show it unchanged.

import { parseReplyText, writeJson, type LongIntegers } from "./replyJson";

export type Args = Record<string, unknown>;

/** How a call's reply is read. `longIntegers`: integers outside ±(2^53−1)
 *  arrive unrounded, as JsonNumbers holding their decimal text ("text", the
 *  SQL views) or as BigInts ("bigint", documents), and every other number
 *  JavaScript would write otherwise is kept with its text; see replyJson.ts.
 *  Without it they are rounded to the nearest JavaScript number. */
export interface CallOptions {
  longIntegers?: LongIntegers;
}

interface Envelope {
  ok: boolean;
  data?: unknown;
  error?: unknown;
}

interface WebkitHandler {
  postMessage(message: string | { cmd: string; args: Args }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { halden?: WebkitHandler } };
    __haldenEmit?: (name: string, payload: unknown) => void;
  }
}

export type Transport = (cmd: string, args: Args, options?: CallOptions) => Promise<unknown>;

const TOKEN_KEY = "halden-test-token";

function webkitHandler(): WebkitHandler | undefined {
  return typeof window !== "undefined" ? window.webkit?.messageHandlers?.halden : undefined;
}

/** Whether the page runs inside the desktop window (its shell's handler is
 *  there) rather than in a browser against the test host. */
export const inDesktopWindow = (): boolean => webkitHandler() !== undefined;

/** Takes the token from the start URL's `token` parameter into session
 *  storage and removes the parameter from the address bar; later loads of the
 *  page (reloads, client-side routes) read it back from session storage. */
export function adoptToken(): string {
  const url = new URL(window.location.href);
  const fromUrl = url.searchParams.get("token");
  if (fromUrl !== null) {
    try {
      sessionStorage.setItem(TOKEN_KEY, fromUrl);
    } catch {
      // Storage refused: the token still serves this page's life below.
    }
    url.searchParams.delete("token");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    return fromUrl;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

function unwrap(reply: unknown): unknown {
  const envelope = reply as Envelope | null;
  if (envelope === null || typeof envelope !== "object" || typeof envelope.ok !== "boolean") {
    throw "invalid reply from the application";
  }
  if (envelope.ok) return envelope.data ?? null;
  throw typeof envelope.error === "string" ? envelope.error : String(envelope.error);
}

/** The call travels as JSON text and the shell answers in JSON text: an
 *  object handed between the page's process and the application's does not
 *  keep the order of its members, and a document's members are user data.
 *  Calls are written with writeJson on both transports, so a BigInt in the
 *  arguments (a long integer of a document) goes out as a JSON number with
 *  its digits. */
function webkitTransport(handler: WebkitHandler): Transport {
  return async (cmd, args, options) => {
    const reply = await handler.postMessage(writeJson({ cmd, args }));
    return typeof reply === "string" ? unwrapText(reply, options) : unwrap(reply);
  };
}

function unwrapText(text: string, options: CallOptions | undefined): unknown {
  let envelope: unknown;
  try {
    envelope = parseReplyText(text, options?.longIntegers);
  } catch {
    throw "invalid reply from the application";
  }
  return unwrap(envelope);
}

function httpTransport(): Transport {
  let token: string | undefined;
  return async (cmd, args, options) => {
    token ??= adoptToken();
    let response: Response;
    try {
      response = await fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Halden-Token": token },
        body: writeJson({ cmd, args }),
      });
    } catch (e) {
      throw `request failed: ${e instanceof Error ? e.message : String(e)}`;
    }
    if (!response.ok) throw `request failed: HTTP ${response.status}`;
    return unwrapText(await response.text(), options);
  };
}

let transport: Transport | undefined;

function currentTransport(): Transport {
  if (!transport) {
    const handler = webkitHandler();
    transport = handler ? webkitTransport(handler) : httpTransport();
  }
  return transport;
}

/** Replaces the transport (tests). */
export function setTransport(next: Transport | undefined): void {
  transport = next;
}

/** Calls a command or a shell service. */
export function invoke<T>(cmd: string, args: Args = {}, options?: CallOptions): Promise<T> {
  return currentTransport()(cmd, args, options) as Promise<T>;
}

// ---- events from the application ---------------------------------------

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

/** Defines `window.__haldenEmit`, through which the shell delivers events. */
export function installEventDispatcher(): void {
  window.__haldenEmit = (name, payload) => {
    for (const listener of [...(listeners.get(name) ?? [])]) listener(payload);
  };
}

/** Registers `handler` for the event `name`; resolves with the function that
 *  unsubscribes it. */
export async function listenEvent(name: string, handler: (payload: unknown) => void): Promise<() => void> {
  if (!window.__haldenEmit) installEventDispatcher();
  const listener: Listener = (payload) => handler(payload);
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  return () => {
    const current = listeners.get(name);
    current?.delete(listener);
    if (current?.size === 0) listeners.delete(name);
  };
}
