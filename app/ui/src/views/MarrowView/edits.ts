// The key editor's changes to a key's value, each a script that the server
// runs in one step: it changes the key only while the key still holds the
// type shown and, for a change to an element or value shown, while that is
// still there as read (a string by its whole value, a list element by its
// position and value, the list's length and the page of rows shown around
// it, a set member by its name, a hash field by its name and value, a
// sorted-set member by its name and score, each by the text shown).
// Otherwise it changes nothing and says why, so that an edit reaches what
// was shown or nothing. A new key is created by a script too, only while its
// name is free.

import { type Json, type MarrowConnection } from "../../api";
import { argText, sendCommand, type Arg, type KeyKind, type KeyName } from "./marrow";

/** What a change did: "done", or nothing because the key no longer exists
 *  ("gone"), holds another type ("type"), no longer holds the element as it
 *  was shown ("changed") or holds another value than the one shown
 *  ("value"). */
export type EditOutcome = "done" | "gone" | "type" | "changed" | "value";

/** The kinds whose values the editor changes. */
export type EditKind = Exclude<KeyKind, "none">;
/** The kinds whose elements the editor changes. */
export type ElementKind = Exclude<EditKind, "string">;

// Every script takes the key as KEYS[1] and the type it must hold as
// ARGV[1]; the rest of ARGV is the change's own. A write the server refuses
// (a score that is no number, say) gives the server's error text unchanged:
// `redis.pcall` hands its error back as a value, which the script returns.
const GUARD =
  "local key = KEYS[1] local t = redis.call('TYPE', key).ok " +
  "if t == 'none' then return 'gone' end if t ~= ARGV[1] then return 'type' end ";
const WRITE = (call: string) => `local r = redis.pcall(${call}) if type(r) == 'table' and r.err then return r end return 'done'`;

/** Any command on the key while it holds the type: ARGV[2] is the command,
 *  the rest its arguments after the key (adding a field, member or element). */
export const ON_TYPE_SCRIPT = GUARD + WRITE("ARGV[2], key, unpack(ARGV, 3)");

/** A removal by name (SREM in ARGV[2], the member in ARGV[3]), which
 *  removes nothing when the name is no longer there: a set member is all
 *  that was shown of it. */
export const REMOVE_NAMED_SCRIPT = GUARD + "if redis.call(ARGV[2], key, ARGV[3]) == 0 then return 'changed' end return 'done'";

// A hash field by name (ARGV[2]) holding the value shown (ARGV[3]).
const HASH_FIELD =
  GUARD +
  "local now = redis.call('HGET', key, ARGV[2]) if not now then return 'changed' end " +
  "if now ~= ARGV[3] then return 'value' end ";

/** A hash field's value (ARGV[2] field, ARGV[3] the value shown, ARGV[4]
 *  the new value), set only while the field holds the value shown. */
export const HASH_VALUE_SCRIPT = HASH_FIELD + WRITE("'HSET', key, ARGV[2], ARGV[4]");

/** Removes a hash field (ARGV[2]) only while it holds the value shown
 *  (ARGV[3]). */
export const HASH_REMOVE_SCRIPT = HASH_FIELD + "redis.call('HDEL', key, ARGV[2]) return 'done'";

// A sorted-set member by name (ARGV[2]) with the score shown (ARGV[3]): the
// same text, or the same number written another way.
const ZSET_MEMBER =
  GUARD +
  "local now = redis.call('ZSCORE', key, ARGV[2]) if not now then return 'changed' end " +
  "if now ~= ARGV[3] and tonumber(now) ~= tonumber(ARGV[3]) then return 'value' end ";

/** A sorted-set member's score (ARGV[2] member, ARGV[3] the score shown,
 *  ARGV[4] the new score), set only while the member has the score shown. */
export const ZSET_SCORE_SCRIPT = ZSET_MEMBER + WRITE("'ZADD', key, ARGV[4], ARGV[2]");

/** Removes a sorted-set member (ARGV[2]) only while it has the score shown
 *  (ARGV[3]). */
export const ZSET_REMOVE_SCRIPT = ZSET_MEMBER + "redis.call('ZREM', key, ARGV[2]) return 'done'";

/** The option of the string save that keeps the key's time to live. */
export const KEEP_TTL = "'KEEPTTL'";

/** A string's new value (ARGV[3]), set only while the string holds the
 *  value shown (ARGV[2]), keeping the key's time to live: SET … KEEPTTL, or
 *  on a server that does not know KEEPTTL (a syntax error) SET with the
 *  remaining time set again, in the same step. */
export const STRING_SAVE_SCRIPT =
  GUARD +
  "if redis.call('GET', key) ~= ARGV[2] then return 'value' end " +
  `local r = redis.pcall('SET', key, ARGV[3], ${KEEP_TTL}) ` +
  "if type(r) == 'table' and r.err and string.find(r.err, 'syntax error') then " +
  "local t = redis.call('PTTL', key) r = redis.pcall('SET', key, ARGV[3]) " +
  "if t > 0 and r.ok then redis.call('PEXPIRE', key, t) end end " +
  "if type(r) == 'table' and r.err then return r end return 'done'";

/** A new key (KEYS[1]) made by the command in ARGV[1] with the arguments
 *  after the key in the rest of ARGV, only while no key has the name:
 *  "taken" when one has. */
export const NEW_KEY_SCRIPT =
  "if redis.call('EXISTS', KEYS[1]) == 1 then return 'taken' end " +
  "local r = redis.pcall(ARGV[1], KEYS[1], unpack(ARGV, 2)) if type(r) == 'table' and r.err then return r end return 'done'";

// A list element by position (ARGV[2]) and the value shown there (ARGV[3]),
// in a list of the length shown (ARGV[4]) that still holds the page of rows
// shown around it: an element pushed or popped at either end shifts the
// others, and the element shown may then have left the position while an
// equal one moved into it; a rotation (LMOVE of a list onto itself, or a
// push and a pop at the two ends) keeps the length, and may keep the
// element too, yet moves every other row.
//
// The page starts at ARGV[page] (its position in the list); ARGV[page + 1]
// says how each row is compared, one letter a row, and its arguments follow
// in order: "t" its whole text (one argument); "b" a row that is not UTF-8,
// which the page holds only by its byte length (one argument, the length);
// "c" a row longer than a cell shows, by its byte length and the start shown
// (two arguments).
const listElement = (page: number) =>
  GUARD +
  "local at = tonumber(ARGV[2]) " +
  "if redis.call('LLEN', key) ~= tonumber(ARGV[4]) or redis.call('LINDEX', key, at) ~= ARGV[3] then return 'changed' end " +
  `local first, how, j = tonumber(ARGV[${page}]), ARGV[${page + 1}], ${page + 2} ` +
  "local rows = redis.call('LRANGE', key, first, first + #how - 1) " +
  "if #rows ~= #how then return 'changed' end " +
  "for i = 1, #how do local m, v = string.sub(how, i, i), rows[i] " +
  "if m == 't' then if v ~= ARGV[j] then return 'changed' end j = j + 1 " +
  "elseif m == 'b' then if #v ~= tonumber(ARGV[j]) then return 'changed' end j = j + 1 " +
  "else if #v ~= tonumber(ARGV[j]) or string.sub(v, 1, #ARGV[j + 1]) ~= ARGV[j + 1] then return 'changed' end j = j + 2 end end "

/** Sets the element (to ARGV[5]); the page shown from ARGV[6] on. */
export const LIST_SET_SCRIPT = listElement(6) + WRITE("'LSET', key, at, ARGV[5]");

/** Removes the element: it is replaced by a marker, which LREM then removes
 *  from the nearer end of the list. So that LREM meets this marker first,
 *  the marker differs from every element between that end and the element
 *  (made longer until it does). */
export const LIST_REMOVE_SCRIPT =
  listElement(5) +
  "local last = redis.call('LLEN', key) - 1 " +
  "local from, to, count = 0, at - 1, 1 " +
  "if at > last - at then from, to, count = at + 1, last, -1 end " +
  "local marker = '\\0removed element\\0' " +
  "local clash = true " +
  "while clash do clash = false " +
  "for i = from, to, 1000 do " +
  "for _, v in ipairs(redis.call('LRANGE', key, i, math.min(i + 999, to))) do if v == marker then clash = true break end end " +
  "if clash then break end end " +
  "if clash then marker = marker .. '\\0' end end " +
  "redis.call('LSET', key, at, marker) redis.call('LREM', key, count, marker) return 'done'";

const script = (body: string, key: KeyName, kind: EditKind, ...argv: string[]): Arg[] => ["EVAL", body, "1", key, kind, ...argv];

/** The rows of a list shown on the page, as the list scripts compare them:
 *  the position of the first, and each row's text, with the byte length of
 *  each row that is not UTF-8 (by its index on the page) and the start shown
 *  of each row too long for its cell. */
export interface ShownRows {
  offset: number;
  items: readonly string[];
  binary?: ReadonlyMap<string, number>;
  long?: ReadonlyMap<string, { start: string; bytes: number }>;
}

/** The arguments that give the list scripts the page shown. */
export function shownRowsArgs(rows: ShownRows): string[] {
  let how = "";
  const args: string[] = [];
  rows.items.forEach((text, i) => {
    const binary = rows.binary?.get(`/${i}`);
    const long = rows.long?.get(`/${i}`);
    if (binary !== undefined) {
      how += "b";
      args.push(String(binary));
    } else if (long !== undefined) {
      how += "c";
      args.push(String(long.bytes), long.start);
    } else {
      how += "t";
      args.push(text);
    }
  });
  return [String(rows.offset), how, ...args];
}

/** The commands of the editor's changes, by what the user did. */
export const edits = {
  /** A new value for the list element shown at `at` as `shown`, in a list
   *  shown with `length` elements and the page `rows` around it. */
  listSet: (key: KeyName, at: number, shown: string, length: number, rows: ShownRows, value: string) =>
    script(LIST_SET_SCRIPT, key, "list", String(at), shown, String(length), value, ...shownRowsArgs(rows)),
  /** Removal of the list element shown at `at` as `shown`, in a list shown
   *  with `length` elements and the page `rows` around it. */
  listRemove: (key: KeyName, at: number, shown: string, length: number, rows: ShownRows) =>
    script(LIST_REMOVE_SCRIPT, key, "list", String(at), shown, String(length), ...shownRowsArgs(rows)),
  listPush: (key: KeyName, end: "front" | "back", value: string) =>
    script(ON_TYPE_SCRIPT, key, "list", end === "front" ? "LPUSH" : "RPUSH", value),
  /** A new value for the string shown as `shown`. */
  stringSave: (key: KeyName, shown: string, value: string) => script(STRING_SAVE_SCRIPT, key, "string", shown, value),
  /** A new value for the hash field shown with the value `shown`. */
  hashValue: (key: KeyName, field: string, shown: string, value: string) => script(HASH_VALUE_SCRIPT, key, "hash", field, shown, value),
  hashAdd: (key: KeyName, field: string, value: string) => script(ON_TYPE_SCRIPT, key, "hash", "HSET", field, value),
  /** Removal of the hash field shown with the value `shown`. */
  hashRemove: (key: KeyName, field: string, shown: string) => script(HASH_REMOVE_SCRIPT, key, "hash", field, shown),
  /** A new score for the sorted-set member shown with the score `shown`. */
  zsetScore: (key: KeyName, member: string, shown: string, score: string) => script(ZSET_SCORE_SCRIPT, key, "zset", member, shown, score),
  /** A member added with its score ("0" when none is typed). */
  zsetAdd: (key: KeyName, member: string, score: string) => script(ON_TYPE_SCRIPT, key, "zset", "ZADD", score === "" ? "0" : score, member),
  /** Removal of the sorted-set member shown with the score `shown`. */
  zsetRemove: (key: KeyName, member: string, shown: string) => script(ZSET_REMOVE_SCRIPT, key, "zset", member, shown),
  setAdd: (key: KeyName, member: string) => script(ON_TYPE_SCRIPT, key, "set", "SADD", member),
  setRemove: (key: KeyName, member: string) => script(REMOVE_NAMED_SCRIPT, key, "set", "SREM", member),
};

const OUTCOMES: readonly string[] = ["done", "gone", "type", "changed", "value"];

const unexpected = (reply: Json) => `Unexpected reply from the server: ${JSON.stringify(reply)}`;

/** Reads a change script's reply. */
export function readOutcome(reply: Json): EditOutcome {
  if (typeof reply === "string" && OUTCOMES.includes(reply)) return reply as EditOutcome;
  throw unexpected(reply);
}

export const KIND_NAMES: Record<EditKind, string> = { string: "string", list: "list", hash: "hash", set: "set", zset: "sorted set" };

/** The notice of a change of `key` that changed nothing because the key's
 *  type, its elements or the value shown changed since they were read
 *  ("gone" has its own). */
export function outcomeNotice(outcome: "type" | "changed" | "value", kind: EditKind, key: Arg): string {
  const name = KIND_NAMES[kind];
  const shown = argText(key);
  switch (outcome) {
    case "type":
      return `Key ${shown} is no longer a ${name}: nothing was changed, and it is shown as it is now`;
    case "changed":
      return `The ${name} at key ${shown} changed since it was read: nothing was changed, and it is shown as it is now`;
    case "value":
      return `The value of key ${shown} changed since it was read: nothing was changed, and it is shown as it is now`;
  }
}

/** The most of the text typed that `editClosed` quotes. */
const QUOTED_CHARS = 200;

/** The notice of an edit of `key` that a reload took away (the key became
 *  another type, or the value can no longer be edited here): nothing was
 *  written, and the text typed is quoted, shortened when long. */
export function editClosed(typed: string, key: Arg): string {
  const quoted = typed.length > QUOTED_CHARS ? `${typed.slice(0, QUOTED_CHARS)}…` : typed;
  return (
    `Your edit of key ${argText(key)} was closed: another client changed the key, and the value shown now cannot be edited here. ` +
    `Nothing was written; your text was "${quoted}"`
  );
}

export const SCRIPTS_REFUSED = "The server refuses the scripts that these edits need: nothing was changed";

/** Whether a command failed because the server runs no scripts for this
 *  connection: EVAL renamed away or unknown, or refused to the user. */
export const refusesScripts = (error: unknown) =>
  typeof error === "string" && /^(ERR unknown command [`']eval[`']|NOPERM .*[`']eval[`'])/i.test(error);

/** Sends a change script; a server that refuses scripts gets the plain
 *  notice, never its error (which quotes the script). */
export async function sendScript(conn: MarrowConnection, args: readonly Arg[]): Promise<Json> {
  try {
    return await sendCommand(conn, args);
  } catch (e) {
    throw refusesScripts(e) ? SCRIPTS_REFUSED : e;
  }
}

/** Sends a change script and reads what it did. */
export const sendEdit = async (conn: MarrowConnection, args: readonly Arg[]) => readOutcome(await sendScript(conn, args));

const keyTaken = (key: string) => `Key "${key}" already exists`;

/** Runs a command of `newKeyCommand`, which must create `key` and not touch a
 *  key of that name: it fails with `keyTaken` and changes nothing when the
 *  name is in use. SET … NX tests and writes in one step and answers nil when
 *  the name is taken. HSET, RPUSH, SADD and ZADD would add to a key of their
 *  own type (any other type refuses them), so they run in `NEW_KEY_SCRIPT`,
 *  which checks that the name is free and writes in the same step. */
export async function createKey(conn: MarrowConnection, key: string, args: string[]): Promise<void> {
  if (args[0] === "SET") {
    if ((await sendCommand(conn, args)) === null) throw keyTaken(key);
    return;
  }
  const reply = await sendScript(conn, ["EVAL", NEW_KEY_SCRIPT, "1", key, args[0], ...args.slice(2)]);
  if (reply === "taken") throw keyTaken(key);
  if (reply !== "done") throw unexpected(reply);
}
