// The Marrow browser against a real redis-server, on what it must not change
// and what it must not choke on: values and key names that are not UTF-8,
// a string's time to live across a save, the time to live typed, keys that
// "New key" must leave alone, and values of 100,000 elements.
//
// Bytes are compared as the server holds them, in hexadecimal (a script on
// the server writes them out), never as the test's own client decodes them.

import path from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { findTestHost, screenshot, screenshotThemes, startHost, type Browser, type Host, openEmbedded } from "./harness";
import { waitCount } from "./wait";
import { ConnectionPage } from "./pages/ConnectionPage";
import { LayoutPage } from "./pages/LayoutPage";
import { MarrowPage } from "./pages/MarrowPage";
import { startRedis, type Redis, type Resp } from "./redis";
import { commandArgs, keyGoneNotice, ttlZeroRemoved } from "../src/views/MarrowView/marrow";
import { KEEP_TTL, SCRIPTS_REFUSED, editClosed, edits, outcomeNotice } from "../src/views/MarrowView/edits";

const hostBinary = findTestHost();
const missing = hostBinary ? null : "no halden_test_host built";
if (missing) console.warn(`e2e: ${missing}; the Marrow browser tests are skipped`);

// Scripts run by the server: a value's bytes in hexadecimal, and keys filled
// with many elements in one request.
const HEX = "return (redis.call('GET', KEYS[1]) or ''):gsub('.', function(c) return string.format('%02x', c:byte()) end)";
const FILL = `
local n = tonumber(ARGV[1])
for i = 1, n, 1000 do
  local list, hash, set, zset = {}, {}, {}, {}
  for j = i, math.min(i + 999, n) do
    list[#list + 1] = 'element ' .. j
    hash[#hash + 1] = 'field:' .. j; hash[#hash + 1] = 'value ' .. j
    set[#set + 1] = 'member:' .. j
    zset[#zset + 1] = j; zset[#zset + 1] = 'm:' .. j
  end
  redis.call('RPUSH', 'big:list', unpack(list))
  redis.call('HSET', 'big:hash', unpack(hash))
  redis.call('SADD', 'big:set', unpack(set))
  redis.call('ZADD', 'big:zset', unpack(zset))
end
for i = 1, n do redis.call('XADD', 'big:stream', '*', 'n', i) end
redis.call('SET', 'big:string', string.rep('0123456789abcdef', 262144))
return n`;
const BIG = 100_000;
// A list's elements in hexadecimal, as the server holds them.
const LIST_HEX =
  "local out = {} for i, v in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) do " +
  "out[i] = v:gsub('.', function(c) return string.format('%02x', c:byte()) end) end return out";

/** What the user does to the key shown: a new text for the value cell of a
 *  row, ✕ on a row (by position, or by the text of its first cell), an add
 *  with the fields filled by label, or a string's text typed at its end and
 *  saved; or, with no key shown, New key with the type and fields given. */
type ElementAction =
  | { edit: number; to: string }
  | { remove: number | string }
  | { add: Record<string, string>; button: string }
  | { save: string }
  | { create: "hash" | "list"; fields: string[] };

/** An edit with another client's change in between. */
interface RaceCase {
  /** The edit (an in-place one) is begun while the key's reload after
   *  "Set (s)" is held on its way, the other client's change is made, the
   *  reload is let go and arrives, and only then is the edit committed. */
  held?: true;
  /** With `held`: the reload takes the edit away (the key made another type,
   *  the value grown too long for its cell), which says so. */
  closed?: true;
  name: string;
  key: string;
  /** The pattern that lists only this key, and its row's text, when the name is not that text. */
  pattern?: string;
  binaryName?: string;
  seed: string[][];
  /** Another client's change, after the key is shown and before the action. */
  between: string[][];
  action: ElementAction;
  /** The notice, or null for none (the change done). */
  notice: string | null;
  /** The key's rows afterwards (the texts of a row's cells but its position
   *  and ✕, joined by a blank), "gone" when it leaves the page, or null when
   *  the page shows no such key (a new key refused). */
  shown: string[] | "gone" | null;
  /** The string shown afterwards, when it is one. */
  text?: string;
  /** A refused save: the value now stored, shown beside the text kept; Save
   *  pressed again then stores the text, and the second client reads `after`. */
  kept?: { stored: string; after: Resp[] };
  /** What a second client reads afterwards. */
  read: string[][];
  expected: Resp[];
}

// The header's time to live once a reload read the key after "Set (s)" with
// 600: the key counts down from the set to the read, which a loaded machine
// may stretch past half a second (the server rounds to whole seconds).
const TTL_ABOUT_600 = /^TTL (59\d|600)s$/;
const listChanged = (key: string) => outcomeNotice("changed", "list", key);
const valueChanged = (key: string) => outcomeNotice("value", "string", key);
const RACES: RaceCase[] = [
  {
    name: "a list element, another element pushed in front",
    key: "race:list:pushed",
    seed: [["RPUSH", "race:list:pushed", "a", "b", "c"]],
    between: [["LPUSH", "race:list:pushed", "x"]],
    action: { edit: 1, to: "B" },
    notice: listChanged("race:list:pushed"),
    shown: ["x", "a", "b", "c"],
    read: [["LRANGE", "race:list:pushed", "0", "-1"]],
    expected: [["x", "a", "b", "c"]],
  },
  {
    name: "a list element, the list unchanged",
    key: "race:list:kept",
    seed: [["RPUSH", "race:list:kept", "a", "b", "c"]],
    between: [],
    action: { edit: 1, to: "B" },
    notice: null,
    shown: ["a", "B", "c"],
    read: [["LRANGE", "race:list:kept", "0", "-1"]],
    expected: [["a", "B", "c"]],
  },
  {
    name: "a list element set by another client to bytes that look the same (U+FFFD as text, then the byte FF)",
    key: "race:list:lookalike",
    seed: [["EVAL", "redis.call('RPUSH', KEYS[1], 'a', '\\239\\191\\189', 'c') return 1", "1", "race:list:lookalike"]],
    between: [["EVAL", "redis.call('LSET', KEYS[1], 1, '\\255') return 1", "1", "race:list:lookalike"]],
    action: { edit: 1, to: "B" },
    notice: listChanged("race:list:lookalike"),
    shown: ["a", "binary · 1 byte", "c"],
    read: [["EVAL", LIST_HEX, "1", "race:list:lookalike"]],
    expected: [["61", "ff", "63"]],
  },
  {
    name: "a list element under a name that is not UTF-8, the list unchanged; the bytes of its other elements kept",
    key: "race:\\255bin",
    pattern: "race:?bin",
    binaryName: "race:\uFFFDbin",
    seed: [["EVAL", "redis.call('RPUSH', 'race:\\255bin', 'a', '\\255\\254', 'b') return 1", "0"]],
    between: [],
    action: { edit: 2, to: "B" },
    notice: null,
    shown: ["a", "binary · 2 bytes", "B"],
    read: [["EVAL", LIST_HEX.replace("KEYS[1]", "'race:\\255bin'"), "0"]],
    expected: [["61", "fffe", "42"]],
  },
  {
    name: "the third of a, b, a removed: that element, not the first equal one",
    key: "race:list:third",
    seed: [["RPUSH", "race:list:third", "a", "b", "a"]],
    between: [],
    action: { remove: 2 },
    notice: null,
    shown: ["a", "b"],
    read: [["LRANGE", "race:list:third", "0", "-1"]],
    expected: [["a", "b"]],
  },
  {
    name: "a list element removed after another client popped the one before it",
    key: "race:list:popped",
    seed: [["RPUSH", "race:list:popped", "a", "b", "c"]],
    between: [["LPOP", "race:list:popped"]],
    action: { remove: 1 },
    notice: listChanged("race:list:popped"),
    shown: ["b", "c"],
    read: [["LRANGE", "race:list:popped", "0", "-1"]],
    expected: [["b", "c"]],
  },
  {
    name: "a list element of a key another client deleted",
    key: "race:list:deleted",
    seed: [["RPUSH", "race:list:deleted", "a", "b"]],
    between: [["DEL", "race:list:deleted"]],
    action: { edit: 0, to: "A" },
    notice: keyGoneNotice("race:list:deleted"),
    shown: "gone",
    read: [["EXISTS", "race:list:deleted"]],
    expected: [0],
  },
  {
    name: "a push onto a list that another client made a string",
    key: "race:list:retyped",
    seed: [["RPUSH", "race:list:retyped", "a"]],
    between: [["DEL", "race:list:retyped"], ["SET", "race:list:retyped", "now a string"]],
    action: { add: { "New element": "z" }, button: "Push back" },
    notice: outcomeNotice("type", "list", "race:list:retyped"),
    shown: [],
    read: [["TYPE", "race:list:retyped"], ["GET", "race:list:retyped"]],
    expected: ["string", "now a string"],
  },
  {
    name: "a hash value whose field another client deleted",
    key: "race:hash:field",
    seed: [["HSET", "race:hash:field", "f", "1", "g", "2"]],
    between: [["HDEL", "race:hash:field", "f"]],
    action: { edit: 0, to: "9" },
    notice: outcomeNotice("changed", "hash", "race:hash:field"),
    shown: ["g 2"],
    read: [["HGETALL", "race:hash:field"]],
    expected: [["g", "2"]],
  },
  {
    name: "a hash value another client changed",
    key: "race:hash:value",
    seed: [["HSET", "race:hash:value", "f", "1"]],
    between: [["HSET", "race:hash:value", "f", "theirs"]],
    action: { edit: 0, to: "9" },
    notice: valueChanged("race:hash:value"),
    shown: ["f theirs"],
    read: [["HGETALL", "race:hash:value"]],
    expected: [["f", "theirs"]],
  },
  {
    name: "a hash value of a key another client deleted",
    key: "race:hash:deleted",
    seed: [["HSET", "race:hash:deleted", "f", "1"]],
    between: [["DEL", "race:hash:deleted"]],
    action: { edit: 0, to: "9" },
    notice: keyGoneNotice("race:hash:deleted"),
    shown: "gone",
    read: [["EXISTS", "race:hash:deleted"]],
    expected: [0],
  },
  {
    name: "a hash value of a key another client made a string",
    key: "race:hash:retyped",
    seed: [["HSET", "race:hash:retyped", "f", "1"]],
    between: [["DEL", "race:hash:retyped"], ["SET", "race:hash:retyped", "theirs"]],
    action: { edit: 0, to: "9" },
    notice: outcomeNotice("type", "hash", "race:hash:retyped"),
    shown: [],
    text: "theirs",
    read: [["TYPE", "race:hash:retyped"], ["GET", "race:hash:retyped"]],
    expected: ["string", "theirs"],
  },
  {
    name: "a hash value, the hash unchanged",
    key: "race:hash:kept",
    seed: [["HSET", "race:hash:kept", "f", "1", "g", "2"]],
    between: [],
    action: { edit: 0, to: "9" },
    notice: null,
    shown: ["f 9", "g 2"],
    read: [["HGETALL", "race:hash:kept"]],
    expected: [["f", "9", "g", "2"]],
  },
  {
    name: "a string saved after another client deleted it",
    key: "race:string:deleted",
    seed: [["SET", "race:string:deleted", "v", "EX", "3600"]],
    between: [["DEL", "race:string:deleted"]],
    action: { save: "!" },
    notice: keyGoneNotice("race:string:deleted"),
    shown: "gone",
    read: [["EXISTS", "race:string:deleted"]],
    expected: [0],
  },
  {
    name: "a string saved after another client made it a list",
    key: "race:string:retyped",
    seed: [["SET", "race:string:retyped", "v"]],
    between: [["DEL", "race:string:retyped"], ["RPUSH", "race:string:retyped", "keep1", "keep2"]],
    action: { save: "!" },
    notice: outcomeNotice("type", "string", "race:string:retyped"),
    shown: ["keep1", "keep2"],
    read: [["TYPE", "race:string:retyped"], ["LRANGE", "race:string:retyped", "0", "-1"]],
    expected: ["list", ["keep1", "keep2"]],
  },
  {
    name: "a string saved after another client changed it: the text typed kept, then saved again over the value now shown",
    key: "race:string:value",
    seed: [["SET", "race:string:value", "v"]],
    between: [["SET", "race:string:value", "other"]],
    action: { save: "!" },
    notice: valueChanged("race:string:value"),
    shown: [],
    text: "v!",
    kept: { stored: "other", after: ["v!"] },
    read: [["GET", "race:string:value"]],
    expected: ["other"],
  },
  {
    name: "a score another client changed",
    key: "race:zset:value",
    seed: [["ZADD", "race:zset:value", "1", "m"]],
    between: [["ZADD", "race:zset:value", "50", "m"]],
    action: { edit: 0, to: "5" },
    notice: valueChanged("race:zset:value"),
    shown: ["m 50"],
    read: [["ZRANGE", "race:zset:value", "0", "-1", "WITHSCORES"]],
    expected: [["m", "50"]],
  },
  {
    name: "a score of a key another client deleted",
    key: "race:zset:deleted",
    seed: [["ZADD", "race:zset:deleted", "1", "m"]],
    between: [["DEL", "race:zset:deleted"]],
    action: { edit: 0, to: "5" },
    notice: keyGoneNotice("race:zset:deleted"),
    shown: "gone",
    read: [["EXISTS", "race:zset:deleted"]],
    expected: [0],
  },
  {
    name: "a score of a key another client made a set",
    key: "race:zset:retyped",
    seed: [["ZADD", "race:zset:retyped", "1", "m"]],
    between: [["DEL", "race:zset:retyped"], ["SADD", "race:zset:retyped", "m"]],
    action: { edit: 0, to: "5" },
    notice: outcomeNotice("type", "zset", "race:zset:retyped"),
    shown: ["m"],
    read: [["TYPE", "race:zset:retyped"], ["SMEMBERS", "race:zset:retyped"]],
    expected: ["set", ["m"]],
  },
  {
    name: "a score, the sorted set unchanged",
    key: "race:zset:kept",
    seed: [["ZADD", "race:zset:kept", "1.5", "m"]],
    between: [],
    action: { edit: 0, to: "5" },
    notice: null,
    shown: ["m 5"],
    read: [["ZRANGE", "race:zset:kept", "0", "-1", "WITHSCORES"]],
    expected: [["m", "5"]],
  },
  {
    name: "a new hash under a name another client took for a hash meanwhile",
    key: "race:new:hash",
    seed: [],
    between: [["HSET", "race:new:hash", "theirs", "x"]],
    action: { create: "hash", fields: ["mine", "1"] },
    notice: 'Create key race:new:hash failed: Key "race:new:hash" already exists',
    shown: null,
    read: [["HGETALL", "race:new:hash"]],
    expected: [["theirs", "x"]],
  },
  {
    name: "a new list under a name another client took for a string meanwhile",
    key: "race:new:list",
    seed: [],
    between: [["SET", "race:new:list", "theirs"]],
    action: { create: "list", fields: ["mine"] },
    notice: 'Create key race:new:list failed: Key "race:new:list" already exists',
    shown: null,
    read: [["TYPE", "race:new:list"], ["GET", "race:new:list"]],
    expected: ["string", "theirs"],
  },
  {
    name: "a new hash under a free name",
    key: "race:new:free",
    seed: [],
    between: [],
    action: { create: "hash", fields: ["mine", "1"] },
    notice: "Key race:new:free created",
    shown: ["mine 1"],
    read: [["HGETALL", "race:new:free"]],
    expected: [["mine", "1"]],
  },
  {
    name: "a hash field removed after another client removed it",
    key: "race:hash:removed",
    seed: [["HSET", "race:hash:removed", "f", "1", "g", "2"]],
    between: [["HDEL", "race:hash:removed", "g"]],
    action: { remove: "g" },
    notice: outcomeNotice("changed", "hash", "race:hash:removed"),
    shown: ["f 1"],
    read: [["HGETALL", "race:hash:removed"]],
    expected: [["f", "1"]],
  },
  {
    name: "a score whose member another client removed",
    key: "race:zset:score",
    seed: [["ZADD", "race:zset:score", "1", "m", "2", "n"]],
    between: [["ZREM", "race:zset:score", "m"]],
    action: { edit: 0, to: "5" },
    notice: outcomeNotice("changed", "zset", "race:zset:score"),
    shown: ["n 2"],
    read: [["ZRANGE", "race:zset:score", "0", "-1", "WITHSCORES"]],
    expected: [["n", "2"]],
  },
  {
    name: "a sorted-set member removed after another client removed it",
    key: "race:zset:removed",
    seed: [["ZADD", "race:zset:removed", "1", "m", "2", "n"]],
    between: [["ZREM", "race:zset:removed", "n"]],
    action: { remove: "n" },
    notice: outcomeNotice("changed", "zset", "race:zset:removed"),
    shown: ["m 1"],
    read: [["ZRANGE", "race:zset:removed", "0", "-1", "WITHSCORES"]],
    expected: [["m", "1"]],
  },
  {
    name: "a set member removed after another client removed it",
    key: "race:set:removed",
    seed: [["SADD", "race:set:removed", "p", "q"]],
    between: [["SREM", "race:set:removed", "p"]],
    action: { remove: "p" },
    notice: outcomeNotice("changed", "set", "race:set:removed"),
    shown: ["q"],
    read: [["SMEMBERS", "race:set:removed"]],
    expected: [["q"]],
  },
  {
    name: "a hash value edited during a reload that brings another client's value for it",
    key: "race:held:hash",
    held: true,
    seed: [["HSET", "race:held:hash", "f", "1", "g", "2"]],
    between: [["HSET", "race:held:hash", "f", "theirs"]],
    action: { edit: 0, to: "10" },
    notice: valueChanged("race:held:hash"),
    shown: ["f theirs", "g 2"],
    read: [["HGETALL", "race:held:hash"]],
    expected: [["f", "theirs", "g", "2"]],
  },
  {
    name: "a list element edited during a reload that brings an element pushed in front by another client",
    key: "race:held:list",
    held: true,
    seed: [["RPUSH", "race:held:list", "a", "b", "c"]],
    between: [["LPUSH", "race:held:list", "x"]],
    action: { edit: 1, to: "b!" },
    notice: listChanged("race:held:list"),
    shown: ["x", "a", "b", "c"],
    read: [["LRANGE", "race:held:list", "0", "-1"]],
    expected: [["x", "a", "b", "c"]],
  },
  {
    name: "a score edited during a reload that brings another client's score",
    key: "race:held:zset",
    held: true,
    seed: [["ZADD", "race:held:zset", "1", "m"]],
    between: [["ZADD", "race:held:zset", "1.5", "m"]],
    action: { edit: 0, to: "5" },
    notice: valueChanged("race:held:zset"),
    shown: ["m 1.5"],
    read: [["ZRANGE", "race:held:zset", "0", "-1", "WITHSCORES"]],
    expected: [["m", "1.5"]],
  },
  {
    // The time to live set again, so that the page can tell when the reload
    // has arrived (a time to live of about 600 s).
    name: "a hash value edited during a reload that brings a sorted set another client made under the name, with the member",
    key: "race:held:hash-zset",
    held: true,
    seed: [["HSET", "race:held:hash-zset", "m", "1"]],
    between: [["DEL", "race:held:hash-zset"], ["ZADD", "race:held:hash-zset", "1", "m"], ["EXPIRE", "race:held:hash-zset", "600"]],
    action: { edit: 0, to: "5" },
    notice: outcomeNotice("type", "hash", "race:held:hash-zset"),
    shown: ["m 1"],
    read: [["TYPE", "race:held:hash-zset"], ["ZRANGE", "race:held:hash-zset", "0", "-1", "WITHSCORES"]],
    expected: ["zset", ["m", "1"]],
  },
  {
    name: "a score edited during a reload that brings a hash another client made under the name, with the field",
    key: "race:held:zset-hash",
    held: true,
    seed: [["ZADD", "race:held:zset-hash", "1", "m"]],
    between: [["DEL", "race:held:zset-hash"], ["HSET", "race:held:zset-hash", "m", "1"], ["EXPIRE", "race:held:zset-hash", "600"]],
    action: { edit: 0, to: "5" },
    notice: outcomeNotice("type", "zset", "race:held:zset-hash"),
    shown: ["m 1"],
    read: [["TYPE", "race:held:zset-hash"], ["HGETALL", "race:held:zset-hash"]],
    expected: ["hash", ["m", "1"]],
  },
  {
    name: "the first of job, job, other removed after another client popped it: an equal element moved into its place",
    key: "race:list:shifted",
    seed: [["RPUSH", "race:list:shifted", "job", "job", "other"]],
    between: [["LPOP", "race:list:shifted"]],
    action: { remove: 0 },
    notice: listChanged("race:list:shifted"),
    shown: ["job", "other"],
    read: [["LRANGE", "race:list:shifted", "0", "-1"]],
    expected: [["job", "other"]],
  },
  {
    name: "the second a of a, b, a, b removed after another client pushed two elements in front: the first a moved into its place",
    key: "race:list:pushed-two",
    seed: [["RPUSH", "race:list:pushed-two", "a", "b", "a", "b"]],
    between: [["LPUSH", "race:list:pushed-two", "x", "y"]],
    action: { remove: 2 },
    notice: listChanged("race:list:pushed-two"),
    shown: ["y", "x", "a", "b", "a", "b"],
    read: [["LRANGE", "race:list:pushed-two", "0", "-1"]],
    expected: [["y", "x", "a", "b", "a", "b"]],
  },
  {
    name: "the second a of a, b, a, b edited after another client pushed two elements in front",
    key: "race:list:pushed-edit",
    seed: [["RPUSH", "race:list:pushed-edit", "a", "b", "a", "b"]],
    between: [["LPUSH", "race:list:pushed-edit", "x", "y"]],
    action: { edit: 2, to: "A" },
    notice: listChanged("race:list:pushed-edit"),
    shown: ["y", "x", "a", "b", "a", "b"],
    read: [["LRANGE", "race:list:pushed-edit", "0", "-1"]],
    expected: [["y", "x", "a", "b", "a", "b"]],
  },
  {
    name: "a hash field removed after another client changed its value",
    key: "race:hash:removed-changed",
    seed: [["HSET", "race:hash:removed-changed", "f", "1", "g", "2"]],
    between: [["HSET", "race:hash:removed-changed", "f", "theirs"]],
    action: { remove: "f" },
    notice: valueChanged("race:hash:removed-changed"),
    shown: ["f theirs", "g 2"],
    read: [["HGETALL", "race:hash:removed-changed"]],
    expected: [["f", "theirs", "g", "2"]],
  },
  {
    name: "a sorted-set member removed after another client changed its score",
    key: "race:zset:removed-changed",
    seed: [["ZADD", "race:zset:removed-changed", "1", "m", "2", "n"]],
    between: [["ZADD", "race:zset:removed-changed", "1.5", "m"]],
    action: { remove: "m" },
    notice: valueChanged("race:zset:removed-changed"),
    shown: ["m 1.5", "n 2"],
    read: [["ZRANGE", "race:zset:removed-changed", "0", "-1", "WITHSCORES"]],
    expected: [["m", "1.5", "n", "2"]],
  },
  // Rotations keep the length, and here the element at the position too:
  // the rows shown around it are what tell them.
  {
    name: "a list rotated by LMOVE q q LEFT RIGHT under an open edit of its third row",
    key: "race:rot:left-right",
    seed: [["RPUSH", "race:rot:left-right", "a", "b", "a"]],
    between: [["LMOVE", "race:rot:left-right", "race:rot:left-right", "LEFT", "RIGHT"]],
    action: { edit: 2, to: "Z" },
    notice: listChanged("race:rot:left-right"),
    shown: ["b", "a", "a"],
    read: [["LRANGE", "race:rot:left-right", "0", "-1"]],
    expected: [["b", "a", "a"]],
  },
  {
    name: "a list rotated by LMOVE q q RIGHT LEFT under an open edit of its first row",
    key: "race:rot:right-left",
    seed: [["RPUSH", "race:rot:right-left", "a", "b", "a"]],
    between: [["LMOVE", "race:rot:right-left", "race:rot:right-left", "RIGHT", "LEFT"]],
    action: { edit: 0, to: "Z" },
    notice: listChanged("race:rot:right-left"),
    shown: ["a", "a", "b"],
    read: [["LRANGE", "race:rot:right-left", "0", "-1"]],
    expected: [["a", "a", "b"]],
  },
  {
    name: "a list rotated by LPUSH then RPOP under an open edit of its first row",
    key: "race:rot:push-pop",
    seed: [["RPUSH", "race:rot:push-pop", "a", "b", "a"]],
    between: [["LPUSH", "race:rot:push-pop", "a"], ["RPOP", "race:rot:push-pop"]],
    action: { edit: 0, to: "Z" },
    notice: listChanged("race:rot:push-pop"),
    shown: ["a", "a", "b"],
    read: [["LRANGE", "race:rot:push-pop", "0", "-1"]],
    expected: [["a", "a", "b"]],
  },
  {
    name: "the first row of a, a, b removed after another client rotated the list",
    key: "race:rot:removed",
    seed: [["RPUSH", "race:rot:removed", "a", "a", "b"]],
    between: [["LMOVE", "race:rot:removed", "race:rot:removed", "LEFT", "RIGHT"]],
    action: { remove: 0 },
    notice: listChanged("race:rot:removed"),
    shown: ["a", "b", "a"],
    read: [["LRANGE", "race:rot:removed", "0", "-1"]],
    expected: [["a", "b", "a"]],
  },
  // A reload that takes an open edit away says so, and writes nothing.
  {
    name: "a list element edited during a reload that brings a string another client made under the name",
    key: "race:held:list-string",
    held: true,
    closed: true,
    seed: [["RPUSH", "race:held:list-string", "a"]],
    between: [["DEL", "race:held:list-string"], ["SET", "race:held:list-string", "theirs"], ["EXPIRE", "race:held:list-string", "600"]],
    action: { edit: 0, to: "mine" },
    notice: editClosed("mine", "race:held:list-string"),
    shown: [],
    text: "theirs",
    read: [["GET", "race:held:list-string"]],
    expected: ["theirs"],
  },
  {
    name: "a hash value edited during a reload that brings the value another client grew past 256 KiB",
    key: "race:held:grown",
    held: true,
    closed: true,
    seed: [["HSET", "race:held:grown", "f", "1"]],
    between: [["HSET", "race:held:grown", "f", "x".repeat(300_000)]],
    action: { edit: 0, to: "mine" },
    notice: editClosed("mine", "race:held:grown"),
    shown: [`f start of 300,000 bytes · ${"x".repeat(256 * 1024)}`],
    read: [["HSTRLEN", "race:held:grown", "f"]],
    expected: [300_000],
  },
  {
    name: "a member added to a set another client deleted",
    key: "race:set:deleted",
    seed: [["SADD", "race:set:deleted", "p"]],
    between: [["DEL", "race:set:deleted"]],
    action: { add: { "New member": "m" }, button: "Add" },
    notice: keyGoneNotice("race:set:deleted"),
    shown: "gone",
    read: [["EXISTS", "race:set:deleted"]],
    expected: [0],
  },
];

/** Milliseconds, in the page, from a click on `selector` (the first match
 *  whose text is `label`, when given) to the first change of the document
 *  after which `done` holds. */
function clickToChange(page: Page, selector: string, done: string, label?: string): Promise<number> {
  return page.evaluate(
    ([sel, doneBody, text]) =>
      new Promise<number>((resolve) => {
        const ready = new Function(doneBody) as () => boolean;
        const target = Array.from(document.querySelectorAll<HTMLElement>(sel)).find((e) => text === undefined || e.textContent === text)!;
        const start = performance.now();
        const observer = new MutationObserver(() => {
          if (ready()) {
            observer.disconnect();
            resolve(performance.now() - start);
          }
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        target.click();
      }),
    [selector, done, label] as const,
  );
}

describe.skipIf(missing !== null)("the Marrow browser: exact bytes, kept expiry, big values", () => {
  let host: Host;
  let browser: Browser;
  let page: Page;
  let redis: Redis;
  let dataDir: string;
  const view = () => new MarrowPage(page);
  const layout = () => new LayoutPage(page);
  const toast = (text: string) => layout().toast(text).last().waitFor();
  const hex = async (key: string) => (await redis.send(["EVAL", HEX, "1", key]))[0];
  const timings: string[] = [];

  beforeAll(async () => {
    host = await startHost(hostBinary!);
    dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    redis = await startRedis();
    ({ browser, page } = await openEmbedded(host, dataDir));
    await layout().open("Marrow");
    await view().connect("127.0.0.1", redis.port);
    await view().noKeys().waitFor();
  });

  afterAll(async () => {
    if (timings.length > 0) console.log(timings.join("\n"));
    await browser?.close();
    await host?.stop();
    await redis?.stop();
  });

  it("keeps binary values and binary key names exact through every action it allows", async () => {
    // "ab", FF FE 00, "cd"; a hyperloglog; a bitmap (80); a hash under a
    // name with the byte FF, and a text key named as that name is shown.
    await redis.send(
      ["EVAL", "redis.call('SET', 'bin:val', 'ab\\255\\254\\0cd') return 1", "0"],
      ["PFADD", "bin:hll", "a", "b", "c"],
      ["SETBIT", "bin:bitmap", "0", "1"],
      ["EVAL", "redis.call('HSET', 'bin:\\255name', 'f', 'v') return 1", "0"],
    );
    const before = { val: await hex("bin:val"), hll: await hex("bin:hll"), bitmap: await hex("bin:bitmap") };
    expect(before.val).toBe("6162fffe006364");
    expect(before.bitmap).toBe("80");

    await view().filter("bin:*");
    await view().waitKeyCount("4 keys");
    for (const key of ["bin:val", "bin:hll", "bin:bitmap"]) {
      await view().choose(key);
      await page.getByText(/^binary · \d+ bytes?$/).waitFor();
      await view().notes().filter({ hasText: /^Binary value of/ }).waitFor();
      expect(await view().button("Save", true).isDisabled()).toBe(true);
      // What the page still offers on such a key: a time to live, set and removed.
      await view().field("TTL seconds").fill("600");
      await view().button("Set (s)").click();
      await toast(`TTL of ${key} set to 600s`);
      await view().button("Persist").click();
      await view().header().getByText(/^TTL/).waitFor({ state: "detached" });
    }
    await screenshotBoth("marrow-binary-value");
    expect({ val: await hex("bin:val"), hll: await hex("bin:hll"), bitmap: await hex("bin:bitmap") }).toEqual(before);

    // The key named with FF: listed with U+FFFD and a tag; read by its bytes;
    // Rename is off with a note; a field added lands in that key.
    await view().binaryKeyRow("bin:\uFFFDname").click();
    await view().waitKeyName("bin:\uFFFDname");
    await view().waitKvRows(1);
    expect(await view().button("Rename").isDisabled()).toBe(true);
    await view().notes().filter({ hasText: /^This key's name is not valid UTF-8/ }).waitFor();
    await view().field("New field").fill("g");
    await view().field("New value").fill("w");
    await view().button("Add", true).click();
    await view().waitKvRows(2);
    await screenshotBoth("marrow-binary-key");
    expect(await redis.send(["EVAL", "return redis.call('HGETALL', 'bin:\\255name')", "0"])).toEqual([["f", "v", "g", "w"]]);
    expect(await redis.send(["EXISTS", "bin:\uFFFDname"])).toEqual([0]);
    // Delete acts on that key too, and only on it.
    await redis.send(["SET", "bin:\uFFFDname", "a text key"]);
    await view().button("Delete key").click();
    await toast("Deleted");
    expect(await redis.send(["EVAL", "return redis.call('EXISTS', 'bin:\\255name')", "0"], ["GET", "bin:\uFFFDname"])).toEqual([0, "a text key"]);
    expect({ val: await hex("bin:val"), hll: await hex("bin:hll"), bitmap: await hex("bin:bitmap") }).toEqual(before);
  });

  it("a value that is not UTF-8 and longer than the page reads is labelled with its whole size", async () => {
    await redis.send(["EVAL", "redis.call('SET', KEYS[1], string.rep('\\255', 300000)) return 1", "1", "bin:long"]);
    await view().filter("bin:long");
    await view().choose("bin:long");
    await view().notes().filter({ hasText: /^Binary value of 300,000 bytes:/ }).waitFor();
    expect(await view().field("String value").textContent()).toBe("binary · 300,000 bytes");
    expect(await view().button("Save", true).isDisabled()).toBe(true);
  });

  it("saving a string keeps its time to live, and a string with carriage returns is read-only", async () => {
    await redis.send(["SET", "ttl:key", "v", "EX", "3600"], ["SET", "ttl:crlf", "a\r\nb"]);
    await view().filter("ttl:*");
    await view().choose("ttl:key");
    await view().field("String value").press("End");
    await view().field("String value").pressSequentially("!");
    await view().button("Save", true).click();
    await view().waitSaved();
    const [value, ttl] = (await redis.send(["GET", "ttl:key"], ["TTL", "ttl:key"])) as [string, number];
    expect(value).toBe("v!");
    expect(ttl).toBeGreaterThan(3500);
    // The save for a server without KEEPTTL (which refuses the option as a
    // syntax error, as this server refuses an unknown one) keeps it too.
    const save = edits.stringSave({ text: "ttl:key" }, "v!", "v?");
    save[1] = String(save[1]).replace(KEEP_TTL, "'NO-SUCH-OPTION'");
    expect(save[1]).not.toContain("KEEPTTL");
    expect(await host.invoke("marrow_exec", commandArgs(save))).toBe("done");
    const [again, left] = (await redis.send(["GET", "ttl:key"], ["TTL", "ttl:key"])) as [string, number];
    expect(again).toBe("v?");
    expect(left).toBeGreaterThan(3500);

    await view().choose("ttl:crlf");
    await view().notes().filter({ hasText: /carriage returns/ }).waitFor();
    expect(await view().button("Save", true).isDisabled()).toBe(true);
    expect(await hex("ttl:crlf")).toBe("610d0a62");
  });

  it("sets the time to live typed: 1e3 as 1000 s, 2.9 as 2900 ms; a finer fraction is refused", async () => {
    await redis.send(["SET", "expire:thousand", "v"], ["SET", "expire:fraction", "v"], ["SET", "expire:fine", "v"]);
    await view().filter("expire:*");
    await view().waitKeyCount("3 keys");
    // The server's clock in milliseconds, and a key's expiry on it.
    const now = async () => {
      const [[s, us]] = (await redis.send(["TIME"])) as [[string, string]];
      return Number(s) * 1000 + Math.floor(Number(us) / 1000);
    };
    // The key's expiry lies the time typed after some moment between `before`
    // and `after`, whatever the time between them; its time left is read too.
    const expiry = async (key: string, typed: string, notice: string) => {
      await view().choose(key);
      await view().field("TTL seconds").fill("");
      await view().field("TTL seconds").pressSequentially(typed);
      const before = await now();
      await view().button("Set (s)").click();
      await toast(notice);
      const [at, pttl, ttl] = (await redis.send(["PEXPIRETIME", key], ["PTTL", key], ["TTL", key])) as number[];
      const after = await now();
      return { at, before, after, pttl, ttl };
    };

    const seconds = await expiry("expire:thousand", "1e3", "TTL of expire:thousand set to 1000s");
    expect(seconds.at).toBeGreaterThanOrEqual(seconds.before + 1_000_000);
    expect(seconds.at).toBeLessThanOrEqual(seconds.after + 1_000_000);
    const fraction = await expiry("expire:fraction", "2.9", "TTL of expire:fraction set to 2.9s");
    expect(fraction.at).toBeGreaterThanOrEqual(fraction.before + 2_900);
    expect(fraction.at).toBeLessThanOrEqual(fraction.after + 2_900);
    console.log(
      `TTL "1e3": PTTL ${seconds.pttl} ms, TTL ${seconds.ttl} s; "2.9": PTTL ${fraction.pttl} ms, TTL ${fraction.ttl} s; ` +
        `set within ${seconds.after - seconds.before} and ${fraction.after - fraction.before} ms`,
    );

    await view().choose("expire:fine");
    await view().field("TTL seconds").fill("");
    await view().field("TTL seconds").pressSequentially("2.0005");
    await view().button("Set (s)").click();
    await toast("TTL must be a whole number of milliseconds");
    expect(await view().field("TTL seconds").inputValue()).toBe("2.0005");
    await screenshotSettled("marrow-ttl-refused");
    expect(await redis.send(["PTTL", "expire:fine"])).toEqual([-1]);
  });

  it("an expiry on a key another client deleted says the key no longer exists and drops it from the page", async () => {
    // [key, the text typed (none: Persist), whether another client deletes it first, the notice]
    const cases: [string, string | null, boolean, string][] = [
      ["gone:expire", "60", true, keyGoneNotice("gone:expire")],
      ["gone:pexpire", "2.9", true, keyGoneNotice("gone:pexpire")],
      ["gone:persist", null, true, keyGoneNotice("gone:persist")],
      ["kept:persist", null, false, "TTL of kept:persist removed"],
    ];
    await redis.send(...cases.map(([key]) => ["SET", key, "v"]));
    await view().filter("gone:*");
    await view().waitKeyCount("3 keys");
    for (const [key, typed, deleted, notice] of cases) {
      if (!deleted) {
        await view().filter("kept:*");
        await view().waitKeyCount("1 key");
      }
      await view().choose(key);
      await waitCount(page, "[data-testid=toast]", 0);
      if (deleted) expect(await redis.send(["DEL", key])).toEqual([1]);
      if (typed === null) {
        await view().button("Persist").click();
      } else {
        await view().field("TTL seconds").fill(typed);
        await view().button("Set (s)").click();
      }
      await toast(notice);
      expect(await layout().toasts().allTextContents()).toEqual([notice]);
      if (deleted) {
        if (key === "gone:expire") await screenshotSettled("marrow-expire-gone");
        await view().keyRow(key).waitFor({ state: "detached" });
        await view().noKey().waitFor();
        // EXPIRE, PEXPIRE and PERSIST created nothing: the key is still gone.
        expect(await redis.send(["EXISTS", key], ["PTTL", key])).toEqual([0, -2]);
      } else {
        await view().waitKeyName(key);
        expect(await redis.send(["EXISTS", key], ["PTTL", key])).toEqual([1, -1]);
      }
    }
  });

  it("a time to live set or removed keeps the string's unsaved text, which Save then stores; a time to live of 0 removes the key", async () => {
    await redis.send(["SET", "unsaved:s", "v"], ["SET", "unsaved:zero", "v"]);
    await view().filter("unsaved:*");
    await view().waitKeyCount("2 keys");
    await view().choose("unsaved:s");
    await view().field("String value").press("End");
    await view().field("String value").pressSequentially(" typed");
    await view().field("TTL seconds").fill("600");
    await view().button("Set (s)").click();
    await toast("TTL of unsaved:s set to 600s");
    await view().header().getByText(TTL_ABOUT_600).waitFor();
    expect(await view().field("String value").inputValue()).toBe("v typed");
    await view().button("Persist").click();
    await toast("TTL of unsaved:s removed");
    await view().header().getByText(/^TTL/).waitFor({ state: "detached" });
    expect(await view().field("String value").inputValue()).toBe("v typed");
    await view().button("Save", true).click();
    await view().waitSaved();
    expect(await redis.send(["GET", "unsaved:s"], ["PTTL", "unsaved:s"])).toEqual(["v typed", -1]);

    await view().choose("unsaved:zero");
    await waitCount(page, "[data-testid=toast]", 0);
    await view().field("TTL seconds").fill("0");
    await view().button("Set (s)").click();
    await toast(ttlZeroRemoved("unsaved:zero"));
    await view().keyRow("unsaved:zero").waitFor({ state: "detached" });
    await view().noKey().waitFor();
    await screenshotSettled("marrow-ttl-zero");
    expect(await layout().toasts().allTextContents()).toEqual([ttlZeroRemoved("unsaved:zero")]);
    expect(await view().keyList().getByRole("listitem").allTextContents()).toEqual(["unsaved:s"]);
    expect(await redis.send(["EXISTS", "unsaved:zero"])).toEqual([0]);
  });

  it("a server that refuses scripts: each value edit and a new hash say so in one plain line and change nothing", async () => {
    const seed = [
      ["SET", "ns:s", "v"],
      ["HSET", "ns:h", "f", "1"],
      ["ZADD", "ns:z", "1", "m"],
      ["RPUSH", "ns:l", "a"],
    ];
    const read = [["GET", "ns:s"], ["HGETALL", "ns:h"], ["ZRANGE", "ns:z", "0", "-1", "WITHSCORES"], ["LRANGE", "ns:l", "0", "-1"], ["EXISTS", "ns:new"]];
    const unchanged = ["v", ["f", "1"], ["m", "1"], ["a"], 0];
    // Edits on the key named, or New key when none is.
    const tries: [string | null, () => Promise<void>][] = [
      ["ns:s", () => view().field("String value").fill("v!").then(() => view().button("Save", true).click())],
      ["ns:h", () => view().kv().getByText("1", { exact: true }).dblclick().then(() => view().editValue("9"))],
      ["ns:z", () => view().kv().getByText("1", { exact: true }).dblclick().then(() => view().editValue("5"))],
      ["ns:l", () => view().kv().getByText("a", { exact: true }).dblclick().then(() => view().editValue("A"))],
      [
        null,
        async () => {
          const dialog = view().newKeyDialog();
          await view().openNewKey();
          await dialog.type("hash");
          await dialog.field("Key").fill("ns:new");
          await dialog.root().locator("#new-key-first").fill("f");
          await dialog.click("Create");
        },
      ],
    ];
    const tryAll = async (server: Redis, shot: string) => {
      await server.send(...seed);
      await view().filter("ns:*");
      await view().waitKeyCount("4 keys");
      for (const [key, act] of tries) {
        await waitCount(page, "[data-testid=toast]", 0);
        if (key !== null) await view().choose(key);
        await act();
        const refused = `${key === null ? "Create key ns:new" : `Change of key ${key}`} failed: ${SCRIPTS_REFUSED}`;
        await toast(refused);
        if (key === "ns:h") await screenshotSettled(shot);
        expect(await layout().toasts().allTextContents()).toEqual([refused]);
        if (key === null) {
          await view().newKeyDialog().click("Cancel");
          await view().newKeyDialog().waitClosed();
        }
      }
      expect(await server.send(...read)).toEqual(unchanged);
    };

    // A user without the scripting commands.
    expect(await redis.send(["ACL", "SETUSER", "default", "-@scripting"])).toEqual(["OK"]);
    try {
      await tryAll(redis, "marrow-scripts-refused-acl");
    } finally {
      await redis.send(["ACL", "SETUSER", "default", "+@all"]);
    }

    // A server with EVAL renamed away.
    const bare = await startRedis(["--rename-command", "EVAL", ""]);
    try {
      await view().disconnect();
      await view().connect("127.0.0.1", bare.port);
      await view().noKeys().waitFor();
      await tryAll(bare, "marrow-scripts-refused-renamed");
    } finally {
      await view().disconnect();
      await view().connect("127.0.0.1", redis.port);
      await view().noKeys().waitFor();
      await bare.stop();
    }
  });

  it.each(RACES.map((c) => [c.name, c] as const))("an edit reaches the value or element shown, or nothing: %s", async (_, c) => {
    if (c.seed.length > 0) await redis.send(...c.seed);
    await view().filter(c.pattern ?? c.key);
    await view().waitKeyCount(c.seed.length > 0 ? "1 key" : "0 keys");
    const { action } = c;
    const newKey = view().newKeyDialog();
    if ("create" in action) {
      await waitCount(page, "[data-testid=toast]", 0);
      await view().openNewKey();
      await newKey.type(action.create);
      await newKey.field("Key").fill(c.key);
      for (const [i, text] of action.fields.entries()) await newKey.root().locator(i === 0 ? "#new-key-first" : "#new-key-second").fill(text);
    } else if (c.binaryName === undefined) {
      await view().choose(c.key);
    } else {
      await view().binaryKeyRow(c.binaryName).click();
      await view().waitKeyName(c.binaryName);
    }
    await waitCount(page, "[data-testid=toast]", 0);
    const row = (at: number | string) =>
      typeof at === "number" ? view().kvRows().nth(at) : view().kvRows().filter({ has: page.locator("td:first-child", { hasText: new RegExp(`^${at}$`) }) });
    // The notice of the time to live set first, when the reload is held.
    const TTL_SET = /^TTL of .* set to 600s$/;
    if (c.held && "edit" in action) {
      // The reload after "Set (s)" is held on its way to the application:
      // the edit begins while it is, and the other client's change is made
      // before the reload reads the key.
      let release: (() => void) | undefined;
      await page.route("**/invoke", async (route) => {
        if (release === undefined && route.request().postData()?.includes('"cmd":"marrow_get"')) await new Promise<void>((r) => (release = r));
        await route.continue();
      });
      try {
        await view().field("TTL seconds").fill("600");
        await view().button("Set (s)").click();
        await expect.poll(() => release !== undefined).toBe(true);
        await row(action.edit).getByTitle("Double-click to edit").dblclick();
        await view().field("Edit value").fill(action.to);
        await redis.send(...c.between);
        release!();
        await view().header().getByText(TTL_ABOUT_600).waitFor();
      } finally {
        await page.unroute("**/invoke");
      }
      if (c.closed) await view().field("Edit value").waitFor({ state: "detached" });
      else {
        expect(await view().field("Edit value").inputValue()).toBe(action.to);
        await view().field("Edit value").press("Enter");
      }
    } else if (c.between.length > 0) await redis.send(...c.between);

    if (c.held) {
      // Done above.
    } else if ("edit" in action) {
      await row(action.edit).getByTitle("Double-click to edit").dblclick();
      await view().editValue(action.to);
    } else if ("remove" in action) {
      await row(action.remove).locator(".btn-icon").click();
    } else if ("save" in action) {
      await view().field("String value").press("End");
      await view().field("String value").pressSequentially(action.save);
      await view().button("Save", true).click();
    } else if ("create" in action) {
      await newKey.click("Create");
    } else {
      for (const [label, text] of Object.entries(action.add)) await view().field(label).fill(text);
      await view().button(action.button, true).click();
    }

    if (c.notice !== null) {
      await toast(c.notice);
      const shots: Record<string, string> = {
        "race:list:pushed": "marrow-list-changed",
        "race:string:value": "marrow-string-changed",
        "race:string:retyped": "marrow-string-retyped",
        "race:zset:value": "marrow-score-changed",
        "race:new:hash": "marrow-new-key-taken",
        "race:rot:left-right": "marrow-list-rotated",
        "race:held:list-string": "marrow-edit-closed",
      };
      if (shots[c.key] !== undefined) await screenshotSettled(shots[c.key]);
    }
    if ("create" in action && (await newKey.root().count()) > 0) {
      await newKey.click("Cancel");
      await newKey.waitClosed();
    }
    if (c.shown === "gone") {
      await view().noKey().waitFor();
      expect(await view().keyList().getByRole("listitem").count()).toBe(0);
    } else if (c.shown === null) {
      expect(await view().keyList().getByRole("listitem").count()).toBe(0);
      expect(await page.locator(".key-name").allTextContents()).not.toContain(c.key);
    } else {
      // Until the page shows the key as the server now holds it.
      await page.waitForFunction(
        (rows) =>
          JSON.stringify(
            Array.from(document.querySelectorAll(".kv-table tbody tr"), (tr) =>
              Array.from(tr.querySelectorAll("td:not(.pos-col):not(.x-col)"), (td) => td.textContent).join(" "),
            ),
          ) === rows,
        JSON.stringify(c.shown),
      );
    }
    if (c.text !== undefined) await page.waitForFunction((t) => document.querySelector("textarea")?.value === t, c.text);
    const toasts = (await layout().toasts().allTextContents()).filter((t) => !(c.held && TTL_SET.test(t)));
    expect(toasts).toEqual(c.notice === null ? [] : [c.notice]);
    expect(await redis.send(...c.read)).toEqual(c.expected);
    if (c.kept !== undefined) {
      await page.waitForFunction((t) => (document.querySelector("textarea[aria-label='Value stored now']") as HTMLTextAreaElement | null)?.value === t, c.kept.stored);
      expect(await view().field("String value").inputValue()).toBe(c.text);
      await view().button("Save", true).click();
      await view().field("Value stored now").waitFor({ state: "detached" });
      expect(await redis.send(...c.read)).toEqual(c.kept.after);
      await page.waitForFunction((t) => document.querySelector("textarea")?.value === t, c.text);
    }
  });

  it("a save again after a refusal writes over the value shown beside the text then, or nothing; a time to live set meanwhile changes nothing of that", async () => {
    await redis.send(["SET", "rs:b", "v"]);
    await view().filter("rs:b");
    await view().waitKeyCount("1 key");
    await view().choose("rs:b");
    await waitCount(page, "[data-testid=toast]", 0);
    const stored = () => view().field("Value stored now");
    const waitStored = (text: string) =>
      page.waitForFunction((t) => (document.querySelector("textarea[aria-label='Value stored now']") as HTMLTextAreaElement | null)?.value === t, text);
    await view().field("String value").press("End");
    await view().field("String value").pressSequentially("!");
    await redis.send(["SET", "rs:b", "second"]);
    await view().button("Save", true).click();
    await toast(valueChanged("rs:b"));
    await waitStored("second");
    await waitCount(page, "[data-testid=toast]", 0);

    // Another client sets "third"; the user sets a time to live, which reads
    // the key again.
    await redis.send(["SET", "rs:b", "third"]);
    await view().field("TTL seconds").fill("600");
    await view().button("Set (s)").click();
    await toast("TTL of rs:b set to 600s");
    await view().header().getByText(TTL_ABOUT_600).waitFor();
    expect(await stored().inputValue()).toBe("second");
    expect(await view().field("String value").inputValue()).toBe("v!");
    await waitCount(page, "[data-testid=toast]", 0);

    // Save compares "second": refused, and "third" shown beside the text.
    await view().button("Save", true).click();
    await toast(valueChanged("rs:b"));
    await waitStored("third");
    expect(await layout().toasts().allTextContents()).toEqual([valueChanged("rs:b")]);
    expect(await view().field("String value").inputValue()).toBe("v!");
    expect(await redis.send(["GET", "rs:b"])).toEqual(["third"]);

    // Saved again over "third", as shown.
    await view().button("Save", true).click();
    await stored().waitFor({ state: "detached" });
    expect(await redis.send(["GET", "rs:b"], ["TTL", "rs:b"])).toEqual(["v!", expect.any(Number)]);
    expect(await view().field("String value").inputValue()).toBe("v!");
  });

  it("a delete or rename of a key another client deleted says the key no longer exists and drops it from the page", async () => {
    for (const action of ["Delete key", "Rename"] as const) {
      const key = `gone:${action === "Rename" ? "rename" : "delete"}`;
      await redis.send(["SET", key, "v"]);
      await view().filter(key);
      await view().waitKeyCount("1 key");
      await view().choose(key);
      await waitCount(page, "[data-testid=toast]", 0);
      expect(await redis.send(["DEL", key])).toEqual([1]);
      await view().button(action, true).click();
      if (action === "Rename") {
        await view().dialog().field("New key name").fill("gone:renamed");
        await view().dialog().click("Rename");
      }
      await toast(keyGoneNotice(key));
      if (action === "Delete key") await screenshotSettled("marrow-delete-gone");
      expect(await layout().toasts().allTextContents()).toEqual([keyGoneNotice(key)]);
      await view().keyRow(key).waitFor({ state: "detached" });
      await view().noKey().waitFor();
      expect(await redis.send(["EXISTS", key], ["EXISTS", "gone:renamed"])).toEqual([0, 0]);
    }
  });

  it("a rename onto an existing key replaces it, and the key list shows each key once", async () => {
    await redis.send(["SET", "onto:a", "A"], ["SET", "onto:b", "B"], ["SET", "onto:c", "C"]);
    await view().filter("onto:*");
    await view().waitKeyCount("3 keys");
    await view().choose("onto:a");
    await waitCount(page, "[data-testid=toast]", 0);
    await view().button("Rename").click();
    await view().dialog().field("New key name").fill("onto:b");
    await view().dialog().click("Rename");
    await toast("Renamed");
    await view().waitKeyName("onto:b");
    await view().waitKeyCount("2 keys");
    const names = await view().keyList().getByRole("listitem").allTextContents();
    expect([...names].sort()).toEqual(["onto:b", "onto:c"]);
    expect(await view().field("String value").inputValue()).toBe("A");
    await screenshotSettled("marrow-renamed-onto");
    expect(await redis.send(["EXISTS", "onto:a"], ["GET", "onto:b"], ["GET", "onto:c"])).toEqual([0, "A", "C"]);
  });

  it("New key over a key in use changes nothing and says so, the dialog kept open", async () => {
    await redis.send(
      ["HSET", "victim:h", "f1", "v1", "f2", "v2"],
      ["RPUSH", "victim:l", "a", "b"],
      ["SET", "victim:s", "kept"],
    );
    const contents = () =>
      redis.send(
        ["TYPE", "victim:h"],
        ["HGETALL", "victim:h"],
        ["TYPE", "victim:l"],
        ["LRANGE", "victim:l", "0", "-1"],
        ["TYPE", "victim:s"],
        ["GET", "victim:s"],
      );
    const before = await contents();
    expect(before).toEqual(["hash", ["f1", "v1", "f2", "v2"], "list", ["a", "b"], "string", "kept"]);
    await view().filter("victim:*");
    await view().waitKeyCount("3 keys");

    const newKey = view().newKeyDialog();
    // A string (SET … NX) over each, and a key of each one's own type, which
    // would otherwise be added to.
    for (const [key, type] of [
      ["victim:h", "string"],
      ["victim:l", "string"],
      ["victim:s", "string"],
      ["victim:h", "hash"],
      ["victim:l", "list"],
      ["victim:s", "set"],
    ] as const) {
      // The refusal awaited below is this attempt's, not an earlier one's.
      await layout().toast(`Key "${key}" already exists`).first().waitFor({ state: "detached" });
      await view().openNewKey();
      await newKey.type(type);
      await newKey.field("Key").fill(key);
      await newKey.root().locator("#new-key-first").fill("x");
      await newKey.click("Create");
      await toast(`Key "${key}" already exists`);
      expect(await newKey.root().count()).toBe(1);
      if (key === "victim:h" && type === "hash") await screenshotSettled("marrow-new-key-refused");
      await newKey.click("Cancel");
      await newKey.waitClosed();
    }
    expect(await layout().toast(/^Key .+ created$/).count()).toBe(0);
    expect(await contents()).toEqual(before);
  });

  it("shows and acts on the key chosen in the list when an edit of another key ends with the click that chose it", async () => {
    await redis.send(["HSET", "r:A", "f", "a1"], ["HSET", "r:B", "f", "b1"]);
    await view().filter("r:*");
    await view().waitKeyCount("2 keys");
    await view().choose("r:A");
    await view().kv().getByText("a1").dblclick();
    await view().field("Edit value").fill("a2");
    // No Enter: the click on "r:B" ends the edit, which saves to "r:A".
    await view().keyRow("r:B").click();
    await view().waitKeyName("r:B");
    await view().kv().getByText("b1").waitFor();
    expect(await redis.send(["HGET", "r:A", "f"])).toEqual(["a2"]);
    // Another client changes "r:A" meanwhile.
    await redis.send(["HSET", "r:A", "g", "set elsewhere"]);
    // A scan sent now is answered after every request the page sent before
    // it (the backend answers in order), a reload of "r:A" included.
    await view().filter("r:B");
    await view().waitKeyCount("1 key");
    expect(await page.locator(".key-row.active").textContent()).toBe("r:B");
    expect(await page.locator(".key-name").textContent()).toBe("r:B");
    expect(await view().kv().textContent()).toContain("b1");
    await waitCount(page, "[data-testid=toast]", 0);
    await screenshotThemes(page, "marrow-key-switched");

    await view().button("Delete key").click();
    await toast("Deleted");
    await view().noKey().waitFor();
    expect(await redis.send(["EXISTS", "r:B"], ["TYPE", "r:A"], ["HGETALL", "r:A"])).toEqual([0, "hash", ["f", "a2", "g", "set elsewhere"]]);
  });

  it("renames to the name exactly as typed; the unchanged name sends nothing", async () => {
    await redis.send(["SET", "rn:a ", "the spaced one"], ["HSET", "rn:a", "f", "v"]);
    await view().filter("rn:*");
    await view().waitKeyCount("2 keys");
    await (await view().keyRowExactly("rn:a ")).click();
    await view().waitKeyNameExactly("rn:a ");
    expect(await view().field("String value").inputValue()).toBe("the spaced one");

    // Enter with the name unchanged, trailing blank included.
    const dialog = () => view().dialog();
    await view().button("Rename").click();
    expect(await dialog().field("New key name").inputValue()).toBe("rn:a ");
    await waitCount(page, "[data-testid=toast]", 0);
    await screenshotThemes(page, "marrow-rename-dialog");
    await dialog().field("New key name").press("Enter");
    await dialog().waitClosed();
    expect(await layout().toasts().filter({ hasText: "Renamed" }).count()).toBe(0);
    expect(await redis.send(["TYPE", "rn:a"], ["HGET", "rn:a", "f"], ["GET", "rn:a "])).toEqual(["hash", "v", "the spaced one"]);

    // A name with blanks at both ends is kept as typed.
    await view().button("Rename").click();
    await dialog().field("New key name").fill(" rn:b ");
    await dialog().click("Rename");
    await toast("Renamed");
    await view().waitKeyNameExactly(" rn:b ");
    await screenshotThemes(page, "marrow-renamed-spaced");
    expect(await layout().toasts().filter({ hasText: "Renamed" }).count()).toBe(1);
    expect(await redis.send(["EXISTS", "rn:a "], ["GET", " rn:b "], ["TYPE", "rn:a"], ["HGET", "rn:a", "f"])).toEqual([
      0,
      "the spaced one",
      "hash",
      "v",
    ]);
  });

  it(`opens values of ${BIG.toLocaleString("en-US")} elements of every type a page at a time, and reports how fast it answers input`, async () => {
    expect(await redis.send(["EVAL", FILL, "0", String(BIG)])).toEqual([BIG]);
    await view().filter("big:*");
    await view().waitKeyCount("6 keys");

    for (const [key, total] of [
      ["big:list", BIG],
      ["big:hash", BIG],
      ["big:set", BIG],
      ["big:zset", BIG],
    ] as const) {
      const rowsShown = await clickToChange(
        page,
        ".key-row",
        `return document.querySelector(".key-name")?.textContent === ${JSON.stringify(key)} && document.querySelectorAll(".kv-table tbody tr").length === 100`,
        key,
      );
      await view().pagePosition().filter({ hasText: `1–100 of ${total.toLocaleString("en-US")}` }).waitFor();
      // A click on "Next" shows the next page.
      const next = await clickToChange(
        page,
        ".key-editor .pager button[title=Next]",
        `return document.querySelector(".key-editor .pager-position")?.textContent === "101–200 of ${total.toLocaleString("en-US")}"`,
      );
      // A key typed into a field of the editor shows at once.
      const typed = await typeAndTime("New " + (key === "big:list" ? "element" : key === "big:set" || key === "big:zset" ? "member" : "field"));
      timings.push(`${key}: rows ${rowsShown.toFixed(0)} ms, next page ${next.toFixed(0)} ms, one key typed ${typed.toFixed(0)} ms`);
    }
    await view().choose("big:list");
    await view().pagePosition().filter({ hasText: "1–100 of 100,000" }).waitFor();
    await screenshotBoth("marrow-big-list");

    // A stream is shown without its entries; a 4 MiB string by its start,
    // read-only.
    await view().choose("big:stream");
    await view().unsupported().waitFor();
    const stringShown = await clickToChange(page, ".key-row", `return document.querySelector(".key-name")?.textContent === "big:string" && document.querySelector("textarea") !== null`, "big:string");
    await view().notes().filter({ hasText: "Showing the start of a value of 4,194,304 bytes" }).waitFor();
    expect(await view().button("Save", true).isDisabled()).toBe(true);
    const typed = await typeAndTime("TTL seconds");
    timings.push(`big:string: shown ${stringShown.toFixed(0)} ms, one key typed ${typed.toFixed(0)} ms`);
    await screenshotBoth("marrow-big-string");
  });

  /** Milliseconds from a key pressed in the field labelled `label` to its
   *  character in the field, measured in the page. */
  async function typeAndTime(label: string): Promise<number> {
    const field = view().field(label);
    await field.fill("");
    await field.focus();
    await page.evaluate(() => {
      const input = document.activeElement as HTMLInputElement;
      (window as unknown as { __typed: Promise<number> }).__typed = new Promise((resolve) => {
        let start = 0;
        input.addEventListener("keydown", () => (start = performance.now()), { once: true });
        const check = () => (input.value !== "" ? resolve(performance.now() - start) : requestAnimationFrame(check));
        input.addEventListener("input", () => requestAnimationFrame(check), { once: true });
      });
    });
    await page.keyboard.press("7");
    const ms = await page.evaluate(() => (window as unknown as { __typed: Promise<number> }).__typed);
    await field.fill("");
    return ms;
  }

  /** A screenshot with the notices shown, once they have finished moving in. */
  async function screenshotSettled(name: string) {
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
    await screenshot(page, name);
  }

  /** Screenshots of the view as it stands, in the dark and the light theme. */
  async function screenshotBoth(name: string) {
    await waitCount(page, "[data-testid=toast]", 0);
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await screenshot(page, `${name}-${theme}`);
    }
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  }
});

// A server that does not answer in time: the test host waits 500 ms for a
// reply, and the server sleeps longer (DEBUG SLEEP, sent by another client
// while the save is held on its way to the application).
describe.skipIf(missing !== null)("the Marrow browser: a command the server does not answer in time", () => {
  const READ_TIMEOUT_MS = 500;
  let host: Host;
  let browser: Browser;
  let page: Page;
  let redis: Redis;
  const view = () => new MarrowPage(page);
  const layout = () => new LayoutPage(page);

  let dataDir: string;

  beforeAll(async () => {
    host = await startHost(hostBinary!, ["--marrow-read-timeout-ms", String(READ_TIMEOUT_MS)]);
    dataDir = path.join(host.dataRoot, "data");
    await host.invoke("open_embedded", { path: dataDir });
    redis = await startRedis(["--enable-debug-command", "local"]);
    ({ browser, page } = await openEmbedded(host, dataDir));
    await layout().open("Marrow");
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    await redis?.stop();
  });

  it("a save that times out says its outcome is unknown and shows the view disconnected; the server carries it out when it wakes", async () => {
    await redis.send(["SET", "slow:s", "v"]);
    await view().connect("127.0.0.1", redis.port);
    await view().filter("slow:*");
    await view().choose("slow:s");
    await view().field("String value").press("End");
    await view().field("String value").pressSequentially("!");
    // The save goes on once the server is known to sleep, so that the save
    // is what it does not answer.
    let release: (() => void) | undefined;
    let gone!: () => void;
    const passed = new Promise<void>((r) => (gone = r));
    await page.route("**/invoke", async (route) => {
      if (release !== undefined || !route.request().postData()?.includes('"cmd":"marrow_exec"')) return route.continue();
      await new Promise<void>((r) => (release = r));
      await route.continue();
      gone();
    });
    let awake: Promise<Resp[]>;
    try {
      await view().button("Save", true).click();
      await expect.poll(() => release !== undefined).toBe(true);
      awake = redis.send(["DEBUG", "SLEEP", "1.5"]);
      await vi.waitFor(() => expect(redis.sleeping()).toBe(true), { timeout: 10_000 });
      release!();
      await passed;
    } finally {
      await page.unroute("**/invoke");
    }

    const lost = `no reply within ${READ_TIMEOUT_MS} ms: the command's outcome is unknown (the server may have carried it out, or may still); the connection was closed`;
    await layout().toast(lost).waitFor();
    await view().connectHint().waitFor();
    expect(await page.getByRole("alert").textContent()).toBe(`Disconnected from 127.0.0.1:${redis.port}: ${lost}`);
    expect(await page.locator(".marrow-main").count()).toBe(0);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
    await screenshot(page, "marrow-timed-out");

    // After a reload of the page (which leads back to the connection
    // screen), the view names the reason again, which the application keeps.
    await page.reload();
    await new ConnectionPage(page).connectEmbedded(dataDir);
    await layout().open("Marrow");
    await view().connectHint().waitFor();
    expect(await page.getByRole("alert").textContent()).toBe(`Disconnected: ${lost}`);
    await screenshot(page, "marrow-lost-after-reload");

    // The server woke and ran the save it had been sent. It may answer this
    // client before it reads the closed connection's request: that is read
    // first.
    expect(await awake).toEqual(["OK"]);
    await vi.waitFor(() => expect(redis.unread()).toBe(0), { timeout: 10_000 });
    expect(await redis.send(["GET", "slow:s"])).toEqual(["v!"]);
    await view().connect("127.0.0.1", redis.port);
    await view().noKeys().waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);
    await view().filter("slow:*");
    await view().choose("slow:s");
    expect(await view().field("String value").inputValue()).toBe("v!");
  });

  // A request bigger than the buffers between (a few MiB) cannot be written
  // whole to a stopped server. The 16 MiB save goes through the test host's
  // own call, as the page sends it (a text box takes tens of seconds to lay
  // out that much text in Chromium); the page's Save of a small edit waits
  // behind it and finds the connection closed.
  it("a save the stopped server cannot take fails within the time-out, not carried out; database commands answer meanwhile, and the view names that failure", async () => {
    await redis.send(["SET", "slow:big", "v"]);
    if ((await page.locator(".marrow-main").count()) > 0) await view().disconnect();
    await view().connect("127.0.0.1", redis.port);
    await view().filter("slow:big");
    await view().choose("slow:big");
    await view().field("String value").press("End");
    await view().field("String value").pressSequentially("!");
    redis.pause();
    try {
      const big = host.invoke("marrow_set_string", { key: "slow:big", value: "x".repeat(16 << 20) }).then(
        () => "saved",
        (e: Error) => e.message,
      );
      // Being written: bytes wait at the server, which reads none.
      await vi.waitFor(() => expect(redis.unread()).toBeGreaterThan(0), { timeout: 10_000 });
      await view().button("Save", true).click();
      const listed = await Promise.race([
        host.invoke<string[]>("list_collections"),
        new Promise<string>((resolve) => setTimeout(() => resolve("no answer within 10 s"), 10_000)),
      ]);
      expect(listed).toEqual([]);

      const lost = `the request could not be written within ${READ_TIMEOUT_MS} ms: the command did not reach the server whole and was not carried out; the connection was closed`;
      expect(await big).toBe(`marrow_set_string: ${lost}`);
      await view().connectHint().waitFor();
      expect(await page.getByRole("alert").textContent()).toBe(`Disconnected from 127.0.0.1:${redis.port}: ${lost}`);
    } finally {
      redis.resume();
    }
  });
});
