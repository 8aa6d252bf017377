import { describe, expect, it } from "vitest";
import { normalizeScale, readStoredScale } from "../providers/FontScaleProvider";
import { chooseDatabase } from "../providers/DatabaseProvider";
import { JsonNumber } from "../api";
import { cellText, tableColumns } from "./documentTable";
import { pagerState, positionText } from "./pager";

describe("font scale", () => {
  it.each([
    ["5", 1.8],
    ["0.1", 0.7],
    ["abc", 1],
    [null, 1],
    ["1.255", 1.26],
    ["Infinity", 1],
  ])("stored %s starts at %s", (text, scale) => {
    expect(readStoredScale(text)).toBe(scale);
  });

  it("steps of 0.1 land on exact hundredths and stop at the bounds", () => {
    let s = 1;
    for (let i = 0; i < 5; i++) s = normalizeScale(s + 0.1);
    expect(s).toBe(1.5);
    expect(normalizeScale(0.7 + 0.1)).toBe(0.8);
    expect(normalizeScale(1.8 + 0.1)).toBe(1.8);
    expect(normalizeScale(0.7 - 0.1)).toBe(0.7);
  });
});

describe("chooseDatabase", () => {
  it.each([
    ["sales", ["a", "halden", "sales"], "sales"],
    ["gone", ["a", "halden"], "halden"],
    ["", ["b", "a"], "b"],
    ["x", [], ""],
  ] as [string, string[], string][])("previous %s in %j gives %s", (prev, list, expected) => {
    expect(chooseDatabase(prev, list)).toBe(expected);
  });
});

describe("DocumentTable columns and cells", () => {
  it("orders _id, _version, then the rest by locale", () => {
    expect(tableColumns([{ b: 1, _a: 2, _version: 1 }, { _id: 1, B: 2, a: 3 }, null, [1]])).toEqual([
      "_id",
      "_version",
      "_a",
      "a",
      "b",
      "B",
    ]);
  });

  it("takes columns from the first 50 values only", () => {
    const data: unknown[] = Array.from({ length: 50 }, () => ({ a: 1 }));
    data.push({ late: 1 });
    expect(tableColumns(data)).toEqual(["a"]);
  });

  it("has no columns for scalars", () => {
    expect(tableColumns([1, 2, 3])).toEqual([]);
  });

  it.each([
    [{ a: null }, "a", ""],
    [{}, "a", ""],
    [{ a: { x: [1, 2] } }, "a", '{"x":[1,2]}'],
    [{ a: true }, "a", "true"],
    [{ a: 1.5 }, "a", "1.5"],
    ["text", "a", ""],
  ])("cell of %j at %s is %j", (row, col, text) => expect(cellText(row, col)).toBe(text));

  it("shows long integers with all their digits and kept numbers with their texts, nested ones too", () => {
    expect(cellText({ a: -9007199254740993n }, "a")).toBe("-9007199254740993");
    expect(cellText({ a: { x: [9007199254740993n] } }, "a")).toBe('{"x":[9007199254740993]}');
    expect(cellText({ a: new JsonNumber("2.0") }, "a")).toBe("2.0");
    expect(cellText({ a: { x: [new JsonNumber("1.50"), new JsonNumber("-0")] } }, "a")).toBe('{"x":[1.50,-0]}');
    expect(cellText(new JsonNumber("2.0"), "value")).toBe("");
  });
});

describe("pager", () => {
  it("an empty total: 0–0 of 0, at the end", () => {
    const s = pagerState(0, 50, 0, 0);
    expect(positionText(s, 0)).toBe("0–0 of 0");
    expect(s.lastPage).toBe(0);
    expect(s.atEnd).toBe(true);
  });

  it("without a total a full page is not the end and there is no last page", () => {
    const s = pagerState(0, 50, undefined, 50);
    expect(s.lastPage).toBeNull();
    expect(s.atEnd).toBe(false);
    expect(positionText(s, undefined)).toBe("1–50");
  });

  it("51 rows: the second page shows 51–51 of 51", () => {
    expect(positionText(pagerState(0, 50, 51, 50), 51)).toBe("1–50 of 51");
    const s = pagerState(1, 50, 51, 1);
    expect(positionText(s, 51)).toBe("51–51 of 51");
    expect(s.atEnd).toBe(true);
    expect(positionText(pagerState(0, 50, 1234, 50), 1234)).toBe("1–50 of 1,234");
  });
});
