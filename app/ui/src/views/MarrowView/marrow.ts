// Pure helpers of the Marrow browser: the starting host, the key detail as
// `marrow_get` answers it, and the server commands the view builds.

import { isJsonObject, type Json } from "../../api";

export const DEFAULT_PORT = "6379";
export const DEFAULT_PATTERN = "*";

export type KeyKind = "string" | "hash" | "list" | "set" | "zset" | "none";
export type Pair = [string, string];

export interface KeyDetail {
  type: string;
  /** Seconds to live, or null when the key has none. */
  ttl: number | null;
  kind: KeyKind;
  /** The string's text (null when none). */
  text: string | null;
  /** Hash fields and sorted-set members with their values or scores. */
  pairs: Pair[];
  /** List elements or set members. */
  items: string[];
}

/** The host field's first value, from the database connection's detail:
 *  after the first "@" (up to the next one) when there is one, then before
 *  the first ":"; "127.0.0.1" when that leaves nothing. */
export function initialHost(detail: string | undefined): string {
  let text = detail ?? "";
  const at = text.indexOf("@");
  if (at >= 0) text = text.slice(at + 1).split("@")[0];
  text = text.split(":")[0];
  return text === "" ? "127.0.0.1" : text;
}

const asText = (v: Json | undefined): string => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));

const KINDS: readonly KeyKind[] = ["string", "hash", "list", "set", "zset"];

/** Reads a `marrow_get` reply; what it lacks reads as empty. */
export function readKeyDetail(reply: Json): KeyDetail {
  const o = isJsonObject(reply) ? reply : {};
  const value = isJsonObject(o.value) ? o.value : {};
  const kind = (KINDS as readonly string[]).includes(String(value.kind)) ? (value.kind as KeyKind) : "none";
  const list = Array.isArray(value.value) ? value.value : [];
  return {
    type: typeof o.type === "string" ? o.type : "none",
    ttl: typeof o.ttl === "number" ? o.ttl : null,
    kind,
    text: kind === "string" && typeof value.value === "string" ? value.value : null,
    pairs: kind === "hash" || kind === "zset" ? list.map((p) => (Array.isArray(p) ? [asText(p[0]), asText(p[1])] : [asText(p), ""])) : [],
    items: kind === "list" || kind === "set" ? list.map(asText) : [],
  };
}

/** Whether the detail's time to live is one (0 or more seconds). */
export const hasTtl = (d: KeyDetail): d is KeyDetail & { ttl: number } => d.ttl !== null && d.ttl >= 0;

/** "Set (s)": "EXPIRE" with the field read as a decimal integer, or
 *  "PERSIST" when the field is empty, no number or negative. */
export function ttlCommand(key: string, field: string): { args: string[]; notice: string } {
  const n = parseInt(field, 10);
  if (!Number.isFinite(n) || n < 0) return { args: ["PERSIST", key], notice: "TTL removed" };
  return { args: ["EXPIRE", key, String(n)], notice: `TTL set to ${n}s` };
}

export type NewKeyType = "string" | "hash" | "list" | "set" | "zset";
export const NEW_KEY_TYPES: readonly NewKeyType[] = ["string", "hash", "list", "set", "zset"];

/** The labels of the new-key dialog's value fields; the second only for
 *  hash and zset. */
export function newKeyLabels(type: NewKeyType): [string, string | null] {
  switch (type) {
    case "string":
      return ["value", null];
    case "hash":
      return ["field", "value"];
    case "list":
      return ["first element", null];
    case "set":
      return ["first member", null];
    case "zset":
      return ["member", "score"];
  }
}

/** The command that creates a key, or the notice that refuses it: every type
 *  but string needs a first value. */
export function newKeyCommand(type: NewKeyType, key: string, first: string, second: string): { args: string[] } | { error: string } {
  if (type !== "string" && first === "") return { error: `${type} needs an initial ${newKeyLabels(type)[0]}` };
  switch (type) {
    case "string":
      return { args: ["SET", key, first] };
    case "hash":
      return { args: ["HSET", key, first, second] };
    case "list":
      return { args: ["RPUSH", key, first] };
    case "set":
      return { args: ["SADD", key, first] };
    case "zset":
      return { args: ["ZADD", key, second === "" ? "0" : second, first] };
  }
}

/** The key list after a rename: the old name replaced wherever it occurs. */
export const renameInList = (keys: readonly string[], from: string, to: string) => keys.map((k) => (k === from ? to : k));

/** "{n} key" or "{n} keys". */
export const keyCountLabel = (n: number) => `${n} ${n === 1 ? "key" : "keys"}`;
