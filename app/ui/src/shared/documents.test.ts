import { describe, expect, it } from "vitest";
import { JsonNumber, writeJson, type JsonObject } from "../api";
import {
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
      '{"query":{"_id":7,"_version":3,"a":1,"f":2.0,"gone":true},"update":{"$set":{"a":2,"added":null},"$unset":{"gone":""}},"touched":["a","added","gone"]}',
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
    expect(writeJson(identityQuery({ ...row, n: new JsonNumber("2.0"), big: 9007199254740993n }))).toBe(
      '{"_id":7,"_version":3,"s":"x","t":true,"__proto__":"p","n":2.0,"big":9007199254740993}',
    );
    expect(identityQuery({ _id: "k", _version: -1 })).toEqual({ _id: "k" });
  });
});

describe("saveDocument and deleteDocument", () => {
  const row = { _id: 7, _version: 3, a: 1, n: new JsonNumber("2.0"), o: { c: 1 } };
  const query = '{"_id":7,"_version":3,"a":1,"n":2.0}';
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
