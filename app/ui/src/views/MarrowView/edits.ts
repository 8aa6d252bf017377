// The key editor's changes to a list, hash, set or sorted set, each a script
// that the server runs in one step: it changes the key only while the key
// still holds the type shown and, for a change to an element shown, while
// that element is still there as read (a list element by its position and
// value, a field or member by its name). Otherwise it changes nothing and
// says why, so that an edit reaches the element shown or nothing.

import type { Json } from "../../api";
import type { Arg, KeyKind, KeyName } from "./marrow";

/** What a change did: "done", or nothing because the key no longer exists
 *  ("gone"), holds another type ("type") or no longer holds the element as
 *  it was shown ("changed"). */
export type EditOutcome = "done" | "gone" | "type" | "changed";

/** The kinds whose elements the editor changes. */
export type ElementKind = Exclude<KeyKind, "string" | "none">;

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

/** A removal by name (HDEL, ZREM, SREM in ARGV[2], the name in ARGV[3]),
 *  which removes nothing when the name is no longer there. */
export const REMOVE_NAMED_SCRIPT = GUARD + "if redis.call(ARGV[2], key, ARGV[3]) == 0 then return 'changed' end return 'done'";

/** A hash field's value (ARGV[2] field, ARGV[3] value), set only while the
 *  field exists. */
export const HASH_VALUE_SCRIPT =
  GUARD + "if redis.call('HEXISTS', key, ARGV[2]) == 0 then return 'changed' end " + WRITE("'HSET', key, ARGV[2], ARGV[3]");

/** A sorted-set member's score (ARGV[2] member, ARGV[3] score), set only
 *  while the member is there. */
export const ZSET_SCORE_SCRIPT =
  GUARD + "if not redis.call('ZSCORE', key, ARGV[2]) then return 'changed' end " + WRITE("'ZADD', key, ARGV[3], ARGV[2]");

// A list element by position (ARGV[2]) and the value shown there (ARGV[3]).
const LIST_ELEMENT = GUARD + "local at = tonumber(ARGV[2]) if redis.call('LINDEX', key, at) ~= ARGV[3] then return 'changed' end ";

/** Sets the element (to ARGV[4]). */
export const LIST_SET_SCRIPT = LIST_ELEMENT + WRITE("'LSET', key, at, ARGV[4]");

/** Removes the element: it is replaced by a marker, which LREM then removes
 *  from the nearer end of the list. So that LREM meets this marker first,
 *  the marker differs from every element between that end and the element
 *  (made longer until it does). */
export const LIST_REMOVE_SCRIPT =
  LIST_ELEMENT +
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

const script = (body: string, key: KeyName, kind: ElementKind, ...argv: string[]): Arg[] => ["EVAL", body, "1", key, kind, ...argv];

/** The commands of the editor's changes, by what the user did. */
export const edits = {
  /** A new value for the list element shown at `at` as `shown`. */
  listSet: (key: KeyName, at: number, shown: string, value: string) => script(LIST_SET_SCRIPT, key, "list", String(at), shown, value),
  /** Removal of the list element shown at `at` as `shown`. */
  listRemove: (key: KeyName, at: number, shown: string) => script(LIST_REMOVE_SCRIPT, key, "list", String(at), shown),
  listPush: (key: KeyName, end: "front" | "back", value: string) =>
    script(ON_TYPE_SCRIPT, key, "list", end === "front" ? "LPUSH" : "RPUSH", value),
  /** A new value for the hash field shown. */
  hashValue: (key: KeyName, field: string, value: string) => script(HASH_VALUE_SCRIPT, key, "hash", field, value),
  hashAdd: (key: KeyName, field: string, value: string) => script(ON_TYPE_SCRIPT, key, "hash", "HSET", field, value),
  hashRemove: (key: KeyName, field: string) => script(REMOVE_NAMED_SCRIPT, key, "hash", "HDEL", field),
  /** A new score for the sorted-set member shown. */
  zsetScore: (key: KeyName, member: string, score: string) => script(ZSET_SCORE_SCRIPT, key, "zset", member, score),
  /** A member added with its score ("0" when none is typed). */
  zsetAdd: (key: KeyName, member: string, score: string) => script(ON_TYPE_SCRIPT, key, "zset", "ZADD", score === "" ? "0" : score, member),
  zsetRemove: (key: KeyName, member: string) => script(REMOVE_NAMED_SCRIPT, key, "zset", "ZREM", member),
  setAdd: (key: KeyName, member: string) => script(ON_TYPE_SCRIPT, key, "set", "SADD", member),
  setRemove: (key: KeyName, member: string) => script(REMOVE_NAMED_SCRIPT, key, "set", "SREM", member),
};

const OUTCOMES: readonly string[] = ["done", "gone", "type", "changed"];

/** Reads a change script's reply. */
export function readOutcome(reply: Json): EditOutcome {
  if (typeof reply === "string" && OUTCOMES.includes(reply)) return reply as EditOutcome;
  throw `Unexpected reply from the server: ${JSON.stringify(reply)}`;
}

export const KIND_NAMES: Record<ElementKind, string> = { list: "list", hash: "hash", set: "set", zset: "sorted set" };

/** The notice of a change that changed nothing because the key's type or
 *  its elements changed since they were read ("gone" has its own). */
export function outcomeNotice(outcome: "type" | "changed", kind: ElementKind): string {
  const name = KIND_NAMES[kind];
  return outcome === "type"
    ? `The key is no longer a ${name}: nothing was changed, and it is shown as it is now`
    : `The ${name} changed since it was read: nothing was changed, and it is shown as it is now`;
}
