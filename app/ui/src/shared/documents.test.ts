import { describe, expect, it } from "vitest";
import { JsonNumber, writeJson, type Json, type JsonObject } from "../api";
import {
  LONG_STRING,
  deleteDocument,
  documentEdit,
  editTextOf,
  identityQuery,
  replyCount,
  saveDocument,
  unaddressableKeys,
  type DocumentAccess,
} from "./documents";

/** A document store of one document, as a view reaches it: what each read
 *  answers in turn (the last one again and again), what was sent, and the
 *  count each send answers. */
function store(stored: (JsonObject | null)[], counts: (number | null)[]) {
  const sent: string[] = [];
  const answers = [...counts];
  let reads = 0;
  const access: DocumentAccess = {
    read: async () => stored[Math.min(reads++, stored.length - 1)],
    send: async (query, update) => {
      sent.push(writeJson(update === undefined ? { query } : { query, update }));
      return answers.shift() ?? null;
    },
  };
  return { access, sent, reads: () => reads };
}

describe("the document editor's text", () => {
  it("shows a row without _id and _version, numbers with their texts", () => {
    const row = { _id: 7, _version: 3, a: 1, b: { c: 2 }, gone: true };
    expect(JSON.parse(editTextOf(row))).toEqual({ a: 1, b: { c: 2 }, gone: true });
    expect(editTextOf({ _id: 1, a: 1 })).toBe('{\n  "a": 1\n}');
    expect(editTextOf({ _id: 9007199254740993n, a: [-9007199254740993n] })).toBe('{\n  "a": [\n    -9007199254740993\n  ]\n}');
    expect(editTextOf({ _id: new JsonNumber("1E2"), f: new JsonNumber("2.0") })).toBe('{\n  "f": 2.0\n}');
  });
});

describe("documentEdit", () => {
  const row = { _id: 7, _version: 3, a: 1, b: { c: 2 }, f: new JsonNumber("2.0"), gone: true };
  const same = { a: 1, b: { c: 2 }, f: new JsonNumber("2.0"), gone: true };

  it("sets the changed and new members and unsets the removed ones, for the row's _id and _version", () => {
    const edit = documentEdit(row, { a: 2, b: { c: 2 }, f: new JsonNumber("2.0"), _id: 99, _version: 0, added: null });
    expect(writeJson(edit)).toBe(
      '{"query":{"_id":7,"_version":3,"a":{"$eq":1,"$type":"int"},"f":{"$eq":2.0,"$type":"double"},"gone":true},"update":{"$set":{"a":2,"added":null},"$unset":{"gone":""}},"touched":["a","added","gone"]}',
    );
  });

  it.each<[string, JsonObject, JsonObject | null]>([
    ["nothing changed", same, null],
    ["members in another order", { gone: true, f: new JsonNumber("2.0"), b: { c: 2 }, a: 1 }, null],
    ["2 in place of 2.0", { ...same, f: 2 }, { $set: { f: 2 } }],
    ["a nested member's order", { ...same, b: { d: 1, c: 2 } }, { $set: { b: { d: 1, c: 2 } } }],
    ["only _id and _version typed", { ...same, _id: 7, _version: 9 }, null],
    ["a removed member", { a: 1, b: { c: 2 }, f: new JsonNumber("2.0") }, { $unset: { gone: "" } }],
  ])("%s", (_, edited, update) => {
    expect(documentEdit(row, edited)?.update ?? null).toEqual(update);
  });

  it("refuses a changed, added or removed key that an update cannot address, naming every one", () => {
    const doc = { _id: 1, _version: 1, name: "d2", a: 5, "a.b": "literal", "x.y": "drop me" };
    const without = Object.fromEntries(Object.entries(doc).filter(([k]) => k !== "x.y"));
    expect(() => documentEdit(doc, without)).toThrow(unaddressableKeys(["x.y"]));
    expect(() => documentEdit({ _id: 2, arr: [1, 2] }, { arr: [1, 2], "arr.0": "new key" })).toThrow(unaddressableKeys(["arr.0"]));
    expect(() => documentEdit(doc, { ...doc, $x: 1, "a.b": "other" })).toThrow(unaddressableKeys(["a.b", "$x"]));
    expect(unaddressableKeys(["x.y"])).toBe(
      'The field "x.y" cannot be changed here: an update reads "." in a field name as a path and a leading "$" as an operator. Nothing was saved.',
    );
    // Such keys left as they are do not stop a change of another member.
    expect(documentEdit(doc, { ...doc, a: 6 })?.update).toEqual({ $set: { a: 6 } });
  });

  it("treats inherited and prototype names as ordinary members", () => {
    const edit = documentEdit({ _id: 1, toString: 1, x: 1 }, JSON.parse('{"__proto__": {"p": 1}}'));
    expect(Object.keys(edit!.update.$set as object)).toEqual(["__proto__"]);
    expect(edit!.update.$unset).toEqual({ toString: "", x: "" });
  });

  it("sends a value that is not an object as it is, for the engine to refuse", () => {
    expect(documentEdit(row, [1])?.update).toEqual({ $set: [1] });
  });
});

describe("identityQuery", () => {
  it("names _id, _version and each top-level string, number or boolean under a key a query reads as that member", () => {
    const row = JSON.parse('{"_id": 7, "_version": 3, "s": "x", "t": true, "o": {"a": 1}, "l": [1], "z": null, "a.b": 1, "$x": 1, "": 1, "__proto__": "p"}');
    expect(writeJson(identityQuery(row))).toBe(
      '{"_id":7,"_version":3,"s":{"$eq":"x","$type":"string"},"t":true,"__proto__":{"$eq":"p","$type":"string"}}',
    );
    expect(identityQuery({ _id: "k", _version: -1 })).toEqual({ _id: "k" });
  });

  // A query compares as the engine orders values: a date-like text equals
  // every text naming that moment, 1 equals 1.0, and an array equals the
  // string of its text. Each member asks for its kind as well (and a date-like
  // text for its very characters); a long string is left to the read before
  // the write.
  it.each<[string, Json, string | undefined]>([
    ["a string", "x", '{"$eq":"x","$type":"string"}'],
    ["a string holding an array's text", "[1,2]", '{"$eq":"[1,2]","$type":"string"}'],
    ["a date", "2024-01-01", '{"$eq":"2024-01-01","$type":"string","$regex":"^2024-01-01$"}'],
    [
      "a date-time with a fraction and an offset",
      "2024-01-01T00:00:00.5+01:00",
      '{"$eq":"2024-01-01T00:00:00.5+01:00","$type":"string","$regex":"^2024-01-01T00:00:00\\\\.5\\\\+01:00$"}',
    ],
    ["text after a date", "2024-01-01 (a*b)?", '{"$eq":"2024-01-01 (a*b)?","$type":"string","$regex":"^2024-01-01 \\\\(a\\\\*b\\\\)\\\\?$"}'],
    ["a string of LONG_STRING characters", "s".repeat(LONG_STRING), `{"$eq":"${"s".repeat(LONG_STRING)}","$type":"string"}`],
    ["a longer string", "s".repeat(LONG_STRING + 1), undefined],
    ["1", 1, '{"$eq":1,"$type":"int"}'],
    ["1.0", new JsonNumber("1.0"), '{"$eq":1.0,"$type":"double"}'],
    ["1.5", 1.5, '{"$eq":1.5,"$type":"double"}'],
    ["1E2", new JsonNumber("1E2"), '{"$eq":1E2,"$type":"double"}'],
    ["-0", new JsonNumber("-0"), '{"$eq":-0,"$type":"int"}'],
    ["the largest 64-bit integer", 18446744073709551615n, '{"$eq":18446744073709551615,"$type":"int"}'],
    ["the smallest", -9223372036854775808n, '{"$eq":-9223372036854775808,"$type":"int"}'],
    ["an integer beyond 64 bits", 18446744073709551616n, "18446744073709551616"],
    ["below", -9223372036854775809n, "-9223372036854775809"],
    ["a number beyond a double", new JsonNumber("1e400"), "1e400"],
    ["a boolean", false, "false"],
    ["null", null, undefined],
    ["an array", [1], undefined],
    ["an object", { a: 1 }, undefined],
  ])("%s", (_, value, guard) => {
    const query = identityQuery({ _id: 1, v: value });
    expect(query.v === undefined ? undefined : writeJson(query.v)).toBe(guard);
  });
});

describe("saveDocument and deleteDocument", () => {
  const row = { _id: 7, _version: 3, a: 1, n: new JsonNumber("2.0"), o: { c: 1 } };
  const query = '{"_id":7,"_version":3,"a":{"$eq":1,"$type":"int"},"n":{"$eq":2.0,"$type":"double"}}';
  const sends = {
    save: [`{"query":${query},"update":{"$set":{"a":5}}}`],
    delete: [`{"query":${query}}`],
  };
  const run = (op: "save" | "delete", access: DocumentAccess) =>
    op === "save" ? saveDocument(row, { a: 5, n: new JsonNumber("2.0"), o: { c: 1 } }, access) : deleteDocument(row, access);
  const done = { save: "saved", delete: "deleted" };

  // What the reads answer (before the write, and after a reply that counts
  // 0), the counts the writes answer, the outcome, and whether the write was
  // sent.
  const cases: [string, (JsonObject | null)[], (number | null)[], string | null, boolean][] = [
    ["the stored document is the one shown", [row], [1], null, true],
    ["a reply without a count", [row], [null], null, true],
    ["the document is gone", [null], [], "gone", false],
    ["another document with the same _id and _version", [{ ...row, a: 2 }], [], "changed", false],
    ["a number with another text", [{ ...row, n: 2 }], [], "changed", false],
    ["a nested member changed", [{ ...row, o: { c: 2 } }], [], "changed", false],
    ["a nested member's order", [{ ...row, o: { d: 1, c: 1 } }], [], "changed", false],
    ["1.0 in place of 1", [{ ...row, a: new JsonNumber("1.0") }], [], "changed", false],
    ["a string of its text in place of an object", [{ ...row, o: '{"c":1}' }], [], "changed", false],
    ["a member added", [{ ...row, extra: null }], [], "changed", false],
    ["a member removed", [{ _id: 7, _version: 3, a: 1, n: new JsonNumber("2.0") }], [], "changed", false],
    ["gone before the write arrived", [row, null], [0], "gone", true],
    ["changed before the write arrived", [row, { ...row, _version: 4 }], [0], "changed", true],
  ];
  it.each(cases.flatMap(([name, ...rest]) => (["save", "delete"] as const).map((op) => [`${op}: ${name}`, op, ...rest] as const)))(
    "%s",
    async (_, op, reads, counts, outcome, sent) => {
      const s = store(reads, counts);
      expect(await run(op, s.access)).toBe(outcome ?? done[op]);
      expect(s.sent).toEqual(sent ? sends[op] : []);
    },
  );

  it("leaves a long string out of the query; the read before the write compares it", async () => {
    const long = "x".repeat(LONG_STRING + 1);
    const doc = { _id: 7, _version: 3, long, a: 1 };
    const same = store([doc], [1]);
    expect(await saveDocument(doc, { long, a: 2 }, same.access)).toBe("saved");
    expect(same.sent).toEqual(['{"query":{"_id":7,"_version":3,"a":{"$eq":1,"$type":"int"}},"update":{"$set":{"a":2}}}']);
    const changed = store([{ ...doc, long: `${long.slice(1)}y` }], []);
    expect(await deleteDocument(doc, changed.access)).toBe("changed");
    expect(changed.sent).toEqual([]);
  });

  it("sends nothing and reads nothing when nothing changed", async () => {
    const s = store([row], []);
    expect(await saveDocument(row, { a: 1, n: new JsonNumber("2.0"), o: { c: 1 } }, s.access)).toBe("unchanged");
    expect(s.sent).toEqual([]);
    expect(s.reads()).toBe(0);
  });

  it("reads the count of a reply", () => {
    expect(replyCount({ modified: 0 }, "modified")).toBe(0);
    expect(replyCount({ deleted: 2 }, "deleted")).toBe(2);
    expect(replyCount({ ok: true }, "modified")).toBeNull();
    expect(replyCount(null, "modified")).toBeNull();
  });
});
