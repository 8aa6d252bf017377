// Pure helpers of the Marrow browser: the starting host, the key detail as
// `marrow_get` answers it, and the server commands the view builds.

import { isJsonObject, marrowExec, type Json, type MarrowConnection } from "../../api";

export const DEFAULT_PORT = "6379";
export const DEFAULT_PATTERN = "*";

export type KeyKind = "string" | "hash" | "list" | "set" | "zset" | "none";
export type Pair = [string, string];

/** A key as the server holds it: its name as text and, when that text is
 *  not exactly the name (a name that is not UTF-8, shown with U+FFFD), the
 *  name's bytes in base64, which every command about the key sends. */
export interface KeyName {
  text: string;
  bytes?: string;
}

/** Tells two keys apart: by their bytes when they have them. */
export const keyId = (k: KeyName) => (k.bytes !== undefined ? `b:${k.bytes}` : `t:${k.text}`);
export const sameKey = (a: KeyName | null, b: KeyName | null) => a !== null && b !== null && keyId(a) === keyId(b);

/** Whether a text field would give `text` back unchanged: a text box turns
 *  carriage returns into line feeds, a one-line input drops both. */
export const editableText = (text: string, multiline: boolean) => !(multiline ? /\r/ : /[\r\n]/).test(text);

/** Whether the key can be renamed here: the rename field starts from the
 *  name, so it must hold the name exactly. */
export const renameable = (k: KeyName) => k.bytes === undefined && editableText(k.text, false);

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
  /** The byte length of each string of the value that is not UTF-8 (shown
   *  with U+FFFD), by its JSON Pointer into the value: "" for a string
   *  value, "/3" for an element, "/3/0" or "/3/1" for a field or value. */
  binary: Map<string, number>;
  /** Each string of a list, hash, set or sorted set longer than the page
   *  shows (`cutText`), by its JSON Pointer as in `binary`: the start shown
   *  and its whole length in bytes. The value itself is kept whole, for the
   *  comparisons of the changes. */
  long: Map<string, { start: string; bytes: number }>;
  /** A page of a list, hash, set or sorted set: the position of its first
   *  element and the element count of the whole value (null when read whole). */
  offset: number;
  total: number | null;
  /** A string's length in bytes (null when not given), and whether only its
   *  start is shown. */
  length: number | null;
  cut: boolean;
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

/** The most of a string of a value that the page shows, in UTF-8 bytes, as
 *  the application reads a string: a longer one shows its start (a table
 *  cell holding 16 MiB takes seconds to lay out, with the page frozen). */
export const SHOWN_TEXT_BYTES = 256 * 1024;

/** The start of `text` that the page shows, at most SHOWN_TEXT_BYTES in
 *  UTF-8 and never half a character, with the text's whole length in bytes;
 *  null when the text is shown whole. */
export function cutText(text: string): { start: string; bytes: number } | null {
  if (text.length * 3 <= SHOWN_TEXT_BYTES) return null;
  let bytes = 0;
  let end = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    // A surrogate pair is one character of 4 bytes; a lone surrogate is
    // written as U+FFFD (3 bytes).
    const pair = c >= 0xd800 && c < 0xdc00 && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
    const n = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
    if (end < 0 && bytes + n > SHOWN_TEXT_BYTES) end = i;
    bytes += n;
    if (pair) i++;
  }
  return end < 0 ? null : { start: text.slice(0, end), bytes };
}

const count = (v: Json | undefined): number | null => (typeof v === "number" && Number.isInteger(v) && v >= 0 ? v : null);

/** Reads a `marrow_get` reply; what it lacks reads as empty. */
export function readKeyDetail(reply: Json): KeyDetail {
  const o = isJsonObject(reply) ? reply : {};
  const value = isJsonObject(o.value) ? o.value : {};
  const kind = (KINDS as readonly string[]).includes(String(value.kind)) ? (value.kind as KeyKind) : "none";
  const list = Array.isArray(value.value) ? value.value : [];
  const binary = new Map<string, number>();
  for (const note of Array.isArray(value.binary) ? value.binary : []) {
    if (isJsonObject(note) && typeof note.at === "string") binary.set(note.at, count(note.length) ?? 0);
  }
  const pairs: Pair[] =
    kind === "hash" || kind === "zset" ? list.map((p) => (Array.isArray(p) ? [asText(p[0]), asText(p[1])] : [asText(p), ""])) : [];
  const items = kind === "list" || kind === "set" ? list.map(asText) : [];
  const long = new Map<string, { start: string; bytes: number }>();
  const noteLong = (pointer: string, text: string) => {
    const cut = cutText(text);
    if (cut !== null) long.set(pointer, cut);
  };
  pairs.forEach(([a, b], i) => {
    noteLong(`/${i}/0`, a);
    noteLong(`/${i}/1`, b);
  });
  items.forEach((v, i) => noteLong(`/${i}`, v));
  return {
    binary,
    long,
    offset: count(value.offset) ?? 0,
    total: count(value.total),
    length: count(value.length),
    cut: value.cut === true,
    type: typeof o.type === "string" ? o.type : "none",
    ttl: typeof o.ttl === "number" ? o.ttl : null,
    kind,
    text: kind === "string" && typeof value.value === "string" ? value.value : null,
    pairs,
    items,
  };
}

/** Whether the detail is a string that the page shows for editing: UTF-8,
 *  whole, and without carriage returns. */
export const stringEditable = (d: KeyDetail) =>
  d.kind === "string" && !d.binary.has("") && !d.cut && editableText(d.text ?? "", true);

/** Whether the detail's time to live is one (0 or more seconds). */
export const hasTtl = (d: KeyDetail): d is KeyDetail & { ttl: number } => d.ttl !== null && d.ttl >= 0;

/** A time to live typed as a decimal number ("60", "1e3", "2.9", "1.5e1"),
 *  read exactly from its text: no floating point, so neither "1e30" nor
 *  "123456789012345678901" loses a digit. Null when the text is no number. */
function readTtl(field: string): { negative: boolean; digits: string; exponent: bigint } | null {
  const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(field.trim());
  if (m === null || (m[2] === "" && (m[3] ?? "") === "")) return null;
  const fraction = m[3] ?? "";
  // The value is digits × 10^exponent, the digits without leading or
  // trailing zeros (empty for zero).
  let digits = (m[2] + fraction).replace(/^0+/, "");
  let exponent = BigInt(m[4] ?? "0") - BigInt(fraction.length);
  const trailing = digits.length - digits.replace(/0+$/, "").length;
  digits = digits.slice(0, digits.length - trailing);
  exponent += BigInt(trailing);
  return { negative: m[1] === "-" && digits !== "", digits, exponent };
}

/** The most digits a time to live is written out with. The server takes far
 *  fewer and refuses the rest with its own error; this only keeps "1e999999999"
 *  from being spelt out in full. */
const MAX_TTL_DIGITS = 1000;

/** The notice of a time to live of 0, which removes the key. */
export const ttlZeroRemoved = (key: Arg) => `TTL 0: key ${argText(key)} was removed`;

/** The notices of an expiry, naming the key. */
export const ttlRemoved = (key: Arg) => `TTL of ${argText(key)} removed`;
const ttlSet = (key: Arg, seconds: string) => `TTL of ${argText(key)} set to ${seconds}s`;

/** "Set (s)": the field read as the exact number typed. A time of 0 removes
 *  the key (`removes`). A whole number of seconds sends "EXPIRE" with it; a
 *  fraction that is a whole number of milliseconds sends "PEXPIRE" with the
 *  milliseconds; a finer fraction is refused rather than rounded to another
 *  time. An empty field, a negative number or no number sends "PERSIST". */
export function ttlCommand(key: Arg, field: string): { args: Arg[]; notice: string; removes?: true } | { error: string } {
  const ttl = readTtl(field);
  if (ttl === null || ttl.negative) return { args: ["PERSIST", key], notice: ttlRemoved(key) };
  const { digits, exponent } = ttl;
  if (digits === "") return { args: ["EXPIRE", key, "0"], notice: ttlZeroRemoved(key), removes: true };
  if (exponent < -3n) return { error: "TTL must be a whole number of milliseconds" };
  if (BigInt(digits.length) + exponent > BigInt(MAX_TTL_DIGITS)) return { error: "TTL is too large" };
  if (exponent >= 0n) {
    const seconds = digits + "0".repeat(Number(exponent));
    return { args: ["EXPIRE", key, seconds], notice: ttlSet(key, seconds) };
  }
  // Milliseconds: the digits shifted by 3 + exponent (0 to 2) places; the
  // notice gives the seconds as the exact decimal.
  const ms = digits + "0".repeat(Number(exponent + 3n));
  const padded = ms.padStart(4, "0");
  const seconds = `${padded.slice(0, -3).replace(/^0+(?=\d)/, "")}.${padded.slice(-3).replace(/0+$/, "")}`;
  return { args: ["PEXPIRE", key, ms], notice: ttlSet(key, seconds) };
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
 *  but string needs a first value. A string is set only when the name is
 *  free (NX), so that it never replaces a key; the others are run by a script
 *  that checks the name is free (`createKey`), since they would add to a key
 *  of their own type. */
export function newKeyCommand(type: NewKeyType, key: string, first: string, second: string): { args: string[] } | { error: string } {
  if (type !== "string" && first === "") return { error: `${type} needs an initial ${newKeyLabels(type)[0]}` };
  switch (type) {
    case "string":
      return { args: ["SET", key, first, "NX"] };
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

/** The key list after a rename, which replaces the target when it exists:
 *  the new name where the old one stood and nowhere else, so that a target
 *  already listed (or an old name listed twice) is shown once. When the old
 *  name is not listed, the new one stays where it was, once. */
export function renameInList(keys: readonly KeyName[], from: KeyName, to: string): KeyName[] {
  const target: KeyName = { text: to };
  const named = (k: KeyName) => sameKey(k, from) || sameKey(k, target);
  const old = keys.findIndex((k) => sameKey(k, from));
  const place = old >= 0 ? old : keys.findIndex(named);
  return keys.flatMap((k, i) => (i === place ? [target] : named(k) ? [] : [k]));
}

/** Reads a `marrow_scan` reply: the keys with the bytes of those whose names
 *  are not UTF-8, and the next cursor. */
export function readScan(reply: Json): { keys: KeyName[]; cursor: string } {
  const o = isJsonObject(reply) ? reply : {};
  const keys: KeyName[] = (Array.isArray(o.keys) ? o.keys : []).map((k) => ({ text: typeof k === "string" ? k : "" }));
  for (const raw of Array.isArray(o.binary_keys) ? o.binary_keys : []) {
    if (isJsonObject(raw) && typeof raw.at === "number" && typeof raw.base64 === "string" && keys[raw.at]) {
      keys[raw.at] = { ...keys[raw.at], bytes: raw.base64 };
    }
  }
  return { keys, cursor: typeof o.cursor === "string" ? o.cursor : "0" };
}

/** A server command's arguments, among them keys: a key whose name is not
 *  UTF-8 goes as its bytes (`bytes`, for `marrowExec`). */
export type Arg = string | KeyName;
export const argText = (a: Arg) => (typeof a === "string" ? a : a.text);
export function commandArgs(args: readonly Arg[]): { args: string[]; bytes?: (string | null)[] } {
  const texts = args.map(argText);
  if (!args.some((a) => typeof a !== "string" && a.bytes !== undefined)) return { args: texts };
  return { args: texts, bytes: args.map((a) => (typeof a !== "string" && a.bytes !== undefined ? a.bytes : null)) };
}

/** Sends one server command over `conn`, keys by their bytes where they
 *  need them. */
export function sendCommand(conn: MarrowConnection, args: readonly Arg[]): Promise<Json> {
  const built = commandArgs(args);
  return marrowExec(conn, built.args, built.bytes);
}

/** The notice of a change that found its key gone (another client deleted
 *  it). */
export const keyGoneNotice = (key: Arg) => `Key ${argText(key)} no longer exists`;

/** Whether an integer reply is 0: DEL, EXISTS, EXPIRE and the like found no key. */
export const isZero = (reply: Json) => reply === 0 || (typeof reply === "bigint" && reply === 0n);

/** Whether an expiry command found no key. EXPIRE and PEXPIRE answer 0 only
 *  then; PERSIST answers 0 also for a key that has no time to live, so a 0
 *  is followed by EXISTS, which tells the two apart. */
export async function expiryFoundNoKey(
  args: readonly Arg[],
  reply: Json,
  send: (args: readonly Arg[]) => Promise<Json>,
): Promise<boolean> {
  if (!isZero(reply)) return false;
  if (args[0] !== "PERSIST") return true;
  return isZero(await send(["EXISTS", args[1]]));
}

/** Whether a command failed because its key does not exist (RENAME). */
export const noSuchKey = (error: unknown) => typeof error === "string" && /^ERR no such key$/i.test(error);

/** The default number of elements on a page of a value. */
export const VALUE_PAGE_SIZE = 100;

/** "{n} key" or "{n} keys". */
export const keyCountLabel = (n: number) => `${n} ${n === 1 ? "key" : "keys"}`;
