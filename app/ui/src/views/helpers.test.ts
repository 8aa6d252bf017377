import { describe, expect, it } from "vitest";
import { INITIAL_FORM } from "./ConnectionScreen/ConnectionScreen";
import { JsonNumber } from "../api";
import { visibleCollections } from "../shared/documents";
import { docCountLabel, readFilter } from "./CollectionsView/collections";
import { formatSize } from "./DashboardView/formatSize";
import {
  connectionDetail,
  connectionFromForm,
  CONNECTIONS_KEY,
  defaultName,
  newConnectionId,
  readSavedConnections,
  type ConnectionForm,
} from "./ConnectionScreen/savedConnections";

const form = (patch: Partial<ConnectionForm>): ConnectionForm => ({ ...INITIAL_FORM, ...patch });

describe("saved connections", () => {
  it.each([
    [form({ host: "db1" }), "db1:4444"],
    [form({ mode: "embedded", path: "/data/shop/" }), "embedded"],
    [form({ mode: "embedded", path: "/data/shop" }), "shop"],
    [form({ saveAs: "  Mine " }), "Mine"],
  ])("names %j %s", (f, name) => expect(defaultName(f)).toBe(name));

  it("ids made in the same millisecond differ", () => {
    const a = newConnectionId(1000);
    const b = newConnectionId(1000);
    expect(a).not.toBe(b);
    expect(a.startsWith(`c${(1000).toString(36)}`)).toBe(true);
  });

  it("stores 4444 when the port gives no number or 0, and never a password", () => {
    expect(connectionFromForm(form({ port: "" }), "x").port).toBe(4444);
    expect(connectionFromForm(form({ port: "0" }), "x").port).toBe(4444);
    expect(Object.keys(connectionFromForm(form({}), "x"))).toEqual(["id", "name", "mode", "host", "port", "username", "path"]);
  });

  it("reads unreadable or non-array values as an empty list, and ignores stored passwords", () => {
    localStorage.setItem(CONNECTIONS_KEY, "{oops");
    expect(readSavedConnections()).toEqual([]);
    localStorage.setItem(CONNECTIONS_KEY, '{"a":1}');
    expect(readSavedConnections()).toEqual([]);
    localStorage.setItem(
      CONNECTIONS_KEY,
      JSON.stringify([{ id: "c1", name: "n", mode: "client", host: "h", port: 1, username: "u", password: "p", path: "" }]),
    );
    const [entry] = readSavedConnections();
    expect(entry).not.toHaveProperty("password");
    expect(connectionDetail(entry)).toBe("u@h:1");
  });
});

describe("collections helpers", () => {
  it("lists visible collections in character-code order", () => {
    expect(visibleCollections(["b", "_meta", "A", "a", ""])).toEqual(["A", "a", "b"]);
  });

  it("reads the filter", () => {
    expect(readFilter("  ")).toEqual({ query: {} });
    expect(readFilter('{"age": {"$gt": 30}}')).toEqual({ query: { age: { $gt: 30 } } });
    expect(readFilter('{"n": {"$in": [9007199254740993]}}')).toEqual({ query: { n: { $in: [9007199254740993n] } } });
    expect(readFilter('{"f": {"$in": [2.0, 1.50]}}')).toEqual({ query: { f: { $in: [new JsonNumber("2.0"), new JsonNumber("1.50")] } } });
    const bad = readFilter("{age: 1}");
    expect("error" in bad && bad.error.startsWith("SyntaxError: ")).toBe(true);
  });

  it("counts docs", () => {
    expect(docCountLabel(1)).toBe("1 doc");
    expect(docCountLabel(1234)).toBe("1,234 docs");
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1, "1.0 B"],
    [1023, "1023.0 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [5368709120, "5.0 GB"],
    [2 * 1024 ** 4, "2048.0 GB"],
  ])("%d gives %s", (n, text) => expect(formatSize(n)).toBe(text));
});
