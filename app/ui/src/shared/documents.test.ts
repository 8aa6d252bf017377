import { describe, expect, it } from "vitest";
import { JsonNumber, writeJson, type JsonObject } from "../api";
import {
  deleteDocument,
  documentEdit,
  editTextOf,
  replyCount,
  saveDocument,
  unaddressableKeys,
  type DocumentAccess,
} from "./documents";

/** A document store of one document, as a view reaches it: what was sent,
 *  and the count each send answers. */
function store(current: JsonObject | null, counts: (number | null)[]) {
  const sent: string[] = [];
  let reads = 0;
  const access: DocumentAccess = {
    read: async () => {
      reads++;
      return current;
    },
    send: async (query, update) => {
      sent.push(writeJson(update === undefined ? { query } : { query, update }));
      return counts.shift() ?? null;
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
      '{"query":{"_id":7,"_version":3},"update":{"$set":{"a":2,"added":null},"$unset":{"gone":""}},"touched":["a","added","gone"]}',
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

describe("saveDocument and deleteDocument", () => {
  const row = { _id: 7, _version: 3, a: 1, b: 1 };

  it.each<[string, JsonObject | null, (number | null)[], string]>([
    ["one document changed", row, [1], "saved"],
    ["a reply without a count", row, [null], "saved"],
    ["none changed, the document gone", null, [0], "gone"],
    ["none changed, the document changed", { ...row, _version: 4, b: 999 }, [0], "changed"],
  ])("with a version: %s", async (_, current, counts, outcome) => {
    const s = store(current, counts);
    expect(await saveDocument(row, { a: 5, b: 1 }, s.access)).toBe(outcome);
    expect(s.sent).toEqual(['{"query":{"_id":7,"_version":3},"update":{"$set":{"a":5}}}']);
  });

  it("without a version, reads the document first and stops when a changed member moved", async () => {
    const unversioned = { _id: 7, a: 1, b: 1 };
    const moved = store({ _id: 7, a: 2, b: 1 }, []);
    expect(await saveDocument(unversioned, { a: 5, b: 1 }, moved.access)).toBe("changed");
    expect(moved.sent).toEqual([]);
    const gone = store(null, []);
    expect(await saveDocument(unversioned, { a: 5, b: 1 }, gone.access)).toBe("gone");
    expect(gone.sent).toEqual([]);
    // Another member moved: the one changed here is sent alone.
    const other = store({ _id: 7, a: 1, b: 999 }, [1]);
    expect(await saveDocument(unversioned, { a: 5, b: 1 }, other.access)).toBe("saved");
    expect(other.sent).toEqual(['{"query":{"_id":7},"update":{"$set":{"a":5}}}']);
  });

  it("sends nothing when nothing changed", async () => {
    const s = store(row, []);
    expect(await saveDocument(row, { a: 1, b: 1 }, s.access)).toBe("unchanged");
    expect(s.sent).toEqual([]);
    expect(s.reads()).toBe(0);
  });

  it.each<[string, JsonObject | null, number, string]>([
    ["deleted", null, 1, "deleted"],
    ["gone", null, 0, "gone"],
    ["changed", { ...row, _version: 4 }, 0, "changed"],
  ])("delete: %s", async (_, current, count, outcome) => {
    const s = store(current, [count]);
    expect(await deleteDocument(row, s.access)).toBe(outcome);
    expect(s.sent).toEqual(['{"query":{"_id":7,"_version":3}}']);
  });

  it("reads the count of a reply", () => {
    expect(replyCount({ modified: 0 }, "modified")).toBe(0);
    expect(replyCount({ deleted: 2 }, "deleted")).toBe(2);
    expect(replyCount({ ok: true }, "modified")).toBeNull();
    expect(replyCount(null, "modified")).toBeNull();
  });
});
