// A stand-in for the application behind the command client: records every
// call (name and argument object as sent, key order included) and answers
// from per-command handlers.

import { setTransport, type Args } from "../api/bridge";
import { writeJson } from "../api/replyJson";

export type Handler = (args: Args) => unknown;

export interface Call {
  cmd: string;
  args: Args;
  /** The argument object as it goes over the wire. */
  json: string;
}

export function mockBackend(handlers: Record<string, Handler | unknown> = {}) {
  const calls: Call[] = [];
  setTransport(async (cmd, args) => {
    calls.push({ cmd, args, json: writeJson(args) });
    if (!(cmd in handlers)) throw `command ${cmd} not found`;
    const h = handlers[cmd];
    return typeof h === "function" ? await (h as Handler)(args) : h;
  });
  return {
    calls,
    handlers,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
  };
}

/** A handler that rejects with an error text, as a failing command does. */
export const failWith = (text: string): Handler => () => Promise.reject(text);
