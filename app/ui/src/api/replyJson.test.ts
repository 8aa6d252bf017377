import { describe, expect, it } from "vitest";
import { JsonNumber, JsonText, parseReplyText, readJson, sameNumber, writeJson } from "./replyJson";

const kept = (text: string) => new JsonNumber(text);

/** 200 rounds of 20 integers of 1 to 24 digits and either sign, from a
 *  seeded generator. */
function* randomRounds(seed: number): Generator<bigint[]> {
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let round = 0; round < 200; round++) {
    const values: bigint[] = [];
    for (let i = 0; i < 20; i++) {
      const digits = String(next()) + String(next()) + String(next());
      values.push(BigInt(digits.slice(0, 1 + (next() % 24))) * (next() % 2 ? -1n : 1n));
    }
    yield values;
  }
}

describe("parseReplyText", () => {
  // Each case: the text, and what it reads as with exact integers.
  const cases: [string, string, unknown][] = [
    ["integers past the safe range", "[9007199254740993,-9007199254740993,12345678901234567890,-0]", ["9007199254740993", "-9007199254740993", "12345678901234567890", "-0"].map(kept)],
    ["the safe range's ends stay numbers", "[9007199254740991,-9007199254740991,1000000000000000]", [9007199254740991, -9007199254740991, 1000000000000000]],
    [
      "decimals a double does not hold keep their texts",
      "[12345678901234567.89,12345678901234568.00,0.30000000000000001,9007199254740993.5,90071992547409930e2,2E-12345678901234567]",
      ["12345678901234567.89", "12345678901234568.00", "0.30000000000000001", "9007199254740993.5", "90071992547409930e2", "2E-12345678901234567"].map(kept),
    ],
    ["numbers a double writes alike stay numbers", "[1.5,-0.25,0.1,123456789012345,2.0]", [1.5, -0.25, 0.1, 123456789012345, kept("2.0")]],
    [
      "strings and keys are never changed",
      '{"9007199254740993":"9007199254740993","a\\"b":"x\\\\","c":"\\" 12345678901234567890"}',
      { "9007199254740993": "9007199254740993", 'a"b': "x\\", c: '" 12345678901234567890' },
    ],
    ["after any white space, in rows", '{"rows" :\n\t[[ 9007199254740993 ,\r\n"n"],[9007199254740992]]}', { rows: [[kept("9007199254740993"), "n"], [kept("9007199254740992")]] }],
  ];

  it.each(cases)("%s", (_label, text, expected) => {
    const read = parseReplyText(text, "text");
    expect(read).toEqual(expected);
    // Written back, every number has the text it came with.
    if (Array.isArray(read)) expect(writeJson(read)).toBe(text);
  });

  it("reads as JSON.parse does without exact integers, and refuses what is not JSON", () => {
    for (const [, text] of cases) expect(parseReplyText(text)).toEqual(JSON.parse(text));
    expect(() => parseReplyText("[9007199254740993", "text")).toThrow(SyntaxError);
    expect(() => parseReplyText("[01234567890123456]", "text")).toThrow(SyntaxError);
    expect(() => parseReplyText("{not json")).toThrow(SyntaxError);
  });

  it("gives back every integer of a random reply exactly", () => {
    for (const values of randomRounds(7)) {
      const text = `{"rows":[${values.map((v) => `[${v},"${v}",${v}.5]`).join(",")}]}`;
      const rows = (parseReplyText(text, "text") as { rows: unknown[][] }).rows;
      rows.forEach(([exact, asText], i) => {
        expect(String(exact)).toBe(String(values[i]));
        expect(typeof exact === "number" ? Number.isSafeInteger(exact) : exact instanceof JsonNumber && BigInt(exact.text) === values[i]).toBe(true);
        expect(asText).toBe(String(values[i]));
      });
    }
  });
});

describe("JSON cells of an SQL reply", () => {
  // [case, the cell as the server writes it]: each is read as its text,
  // shown as it and written back byte for byte, whatever JavaScript would
  // make of its numbers and member names.
  const cells: [string, string][] = [
    ["a long integer beside a text", '{"n":12345678901234567890,"s":"x"}'],
    ["integer-like member names after another", '{"b":"x","10":2,"2":3}'],
    ["nested deeper, with kept numbers", '{"a":[1,{"n":-9007199254740993,"f":2.0}],"d":{"e":[12345678901234567.89,1E2,-0]}}'],
    ["an array, white space as written", '[ 1 , {"2":"]","1":"\\\\"} ,\n[] ]'],
    ["a string holding brackets, quotes and a marker-like text", '{"s":"[{\\"}]","t":"\\u007f#0","u":"\u007fK1"}'],
    ["empty ones", "{}"],
  ];

  it.each(cells)("%s", (_label, cell) => {
    const text = `{"ok":true,"data":[{"columns":["id","doc"],"rows":[[9007199254740993,${cell}],[2.0,${cell}]]}]}`;
    const read = parseReplyText(text, "text") as { data: { rows: unknown[][] }[] };
    const [[id, first], [two, second]] = read.data[0].rows;
    expect(first).toEqual(new JsonText(cell));
    expect(second).toEqual(new JsonText(cell));
    expect(String(first)).toBe(cell);
    expect([id, two]).toEqual([kept("9007199254740993"), kept("2.0")]);
    expect(writeJson(read.data[0].rows[0])).toBe(`[9007199254740993,${cell}]`);
  });

  it("lays a cell out anew in indented JSON, keeping its numbers and member order", () => {
    const cell = new JsonText('{"b":"x","10":[12345678901234567890,{}],"2":{"c":[]}}');
    expect(writeJson({ doc: cell }, 2)).toBe(
      '{\n  "doc": {\n    "b": "x",\n    "10": [\n      12345678901234567890,\n      {}\n    ],\n    "2": {\n      "c": []\n    }\n  }\n}',
    );
  });

  it("keeps values outside rows as JSON.parse reads them, and refuses a cell that is not JSON", () => {
    const read = parseReplyText('{"ok":true,"data":[{"columns":["a"],"rows":[],"notices":["x"],"meta":{"k":[{"v":1}]}}]}', "text");
    expect(read).toEqual({ ok: true, data: [{ columns: ["a"], rows: [], notices: ["x"], meta: { k: [{ v: 1 }] } }] });
    for (const text of ['{"rows":[[{"a":}]]}', '{"rows":[[{"a":1]]]}', '{"rows":[[[1,]]]}', '{"rows":[[{"a":1}x]]}']) {
      expect(() => parseReplyText(text, "text"), text).toThrow(SyntaxError);
    }
  });
});

describe("readJson and writeJson (long integers as BigInts, other numbers with their texts)", () => {
  // Each case: the text, what it reads as, and the compact text it writes.
  const cases: [string, string, unknown, string?][] = [
    ["the safe range's ends stay numbers", "[9007199254740991,-9007199254740991]", [9007199254740991, -9007199254740991]],
    ["just past the ends", "[9007199254740992,-9007199254740992]", [9007199254740992n, -9007199254740992n]],
    ["64-bit ends and beyond", "[9223372036854775807,-9223372036854775808,18446744073709551615,123456789012345678901234567890]", [9223372036854775807n, -9223372036854775808n, 18446744073709551615n, 123456789012345678901234567890n]],
    [
      "inside arrays and nested objects, after any white space",
      '{"a" : [ 1, {"b":\n\t9007199254740993 } ],\r\n"c":{"d":[[-9007199254740993]]}}',
      { a: [1, { b: 9007199254740993n }], c: { d: [[-9007199254740993n]] } },
      '{"a":[1,{"b":9007199254740993}],"c":{"d":[[-9007199254740993]]}}',
    ],
    [
      "strings and keys holding digits are untouched",
      '{"9007199254740993":"9007199254740993","s":"a\\"b 12345678901234567890","t":"\\\\","n":12345678901234567890}',
      { "9007199254740993": "9007199254740993", s: 'a"b 12345678901234567890', t: "\\", n: 12345678901234567890n },
    ],
    [
      "numbers JSON.stringify would write otherwise keep their texts",
      "[2.0,1.50,1E2,1e+2,-0,-0.0,0.0,1e400,-1e400,2E-12345678901234567,0.0000001,1e21,0.30000000000000001,9007199254740993.5,90071992547409930e2,1.12345678901234567]",
      ["2.0", "1.50", "1E2", "1e+2", "-0", "-0.0", "0.0", "1e400", "-1e400", "2E-12345678901234567", "0.0000001", "1e21", "0.30000000000000001", "9007199254740993.5", "90071992547409930e2", "1.12345678901234567"].map(kept),
    ],
    ["numbers JSON.stringify writes alike stay numbers, beside one that is kept", "[0,-1,1.5,-0.25,0.000001,0.0000012,123456789012345,0.1,1e-7,2.0]", [0, -1, 1.5, -0.25, 0.000001, 0.0000012, 123456789012345, 0.1, 1e-7, kept("2.0")], "[0,-1,1.5,-0.25,0.000001,0.0000012,123456789012345,0.1,1e-7,2.0]"],
    [
      "kept texts inside arrays and nested objects, strings and keys untouched",
      '{"a" : [ 1, {"b":\n\t2.0 } ],\r\n"c":{"d":[[-0, 1.50]]},"2.0":"1.50","s":"1E2 -0 v2.0"}',
      { a: [1, { b: kept("2.0") }], c: { d: [[kept("-0"), kept("1.50")]] }, "2.0": "1.50", s: "1E2 -0 v2.0" },
      '{"a":[1,{"b":2.0}],"c":{"d":[[-0,1.50]]},"2.0":"1.50","s":"1E2 -0 v2.0"}',
    ],
    [
      "integer-like names, which a JavaScript object puts first, and names written twice",
      '{"b":2.0,"10":{"x":[1.50,{"2":-0,"1":1E2}]},"2":9007199254740993,"b":{"c":2.0,"c":3.0},"z":[{"k":1.0,"k":4.0},0.10]}',
      { "2": 9007199254740993n, "10": { x: [kept("1.50"), { "1": kept("1E2"), "2": kept("-0") }] }, b: { c: kept("3.0") }, z: [{ k: kept("4.0") }, kept("0.10")] },
      '{"2":9007199254740993,"10":{"x":[1.50,{"1":1E2,"2":-0}]},"b":{"c":3.0},"z":[{"k":4.0},0.10]}',
    ],
    ["literals, empty containers, a duplicate key", '{"t":true,"f":false,"n":null,"a":[],"o":{},"k":1,"k":9007199254740993}', { t: true, f: false, n: null, a: [], o: {}, k: 9007199254740993n }, '{"t":true,"f":false,"n":null,"a":[],"o":{},"k":9007199254740993}'],
  ];

  it.each(cases)("%s", (_label, text, expected, written = text) => {
    const read = readJson(text);
    expect(read).toEqual(expected);
    expect(parseReplyText(text, "bigint")).toEqual(expected);
    expect(writeJson(read)).toBe(written);
  });

  it("reads a text without a number to keep as JSON.parse does", () => {
    for (const text of ['{"a":[1,-2,3.25,"2.0 1E2 -0"],"b":{"c":0.5}}', "[1.5,-0.125,123456789012345]", '"1.50"', "-1"]) {
      expect(readJson(text), text).toEqual(JSON.parse(text));
    }
  });

  // Each case: a kept number, a number or BigInt of the same value, and one
  // of another value.
  const values: [JsonNumber, number | bigint | JsonNumber, number | bigint | JsonNumber][] = [
    [kept("2.0"), 2, 2.5],
    [kept("1.50"), kept("1.5E0"), kept("1.500001")],
    [kept("1E2"), 100n, 101n],
    [kept("-0"), 0, kept("1e-300")],
    [kept("1e400"), Infinity, Number.MAX_VALUE],
    [kept("9007199254740993.0"), 9007199254740992, 9007199254740993n],
  ];

  it.each(values)("compares %s by value, shows its text, writes it as a number", (a, same, other) => {
    expect(sameNumber(a, same)).toBe(true);
    expect(sameNumber(same, a)).toBe(true);
    expect(sameNumber(a, other)).toBe(false);
    // < and > take the value of a kept number (a BigInt exactly).
    const [x, s, o] = [a, same, other] as unknown as number[];
    expect(x < s || x > s).toBe(false);
    expect(x < o || x > o).toBe(true);
    expect(String(a)).toBe(a.text);
    expect(`${a}`).toBe(a.text);
    expect(writeJson({ a: [a] })).toBe(`{"a":[${a.text}]}`);
    expect(JSON.stringify(a)).toBe(JSON.stringify(a.value));
    // The text is read-only to the type checker (the object is not frozen).
    // @ts-expect-error assigning the text of a kept number does not compile
    void (() => (a.text = "2"));
  });

  it("gives back the text of every number of a random document, whatever its form", () => {
    let seed = 5;
    const next = (n: number) => Math.floor(((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * n);
    const digits = (n: number) => Array.from({ length: n }, () => next(10)).join("");
    const forms = [
      () => `${1 + next(9)}${digits(next(24))}`, // an integer, up to 24 digits
      () => `${next(10)}.${digits(1 + next(6))}`, // a short fraction, maybe ending in 0
      () => `${1 + next(9)}${digits(next(12))}.${digits(1 + next(12))}`, // up to 25 digits
      () => `0.${"0".repeat(next(9))}${1 + next(9)}`, // small: an exponent in JavaScript below 1e-6
      () => `${1 + next(9)}${next(2) ? "." + digits(1 + next(3)) : ""}${["e", "E"][next(2)]}${["", "+", "-"][next(3)]}${1 + next(400)}`,
      () => ["0", "0.0", "0e0", "0.5"][next(4)],
    ];
    for (let round = 0; round < 300; round++) {
      const numbers = Array.from({ length: 1 + next(4) }, () => `${next(2) ? "-" : ""}${forms[next(forms.length)]()}`);
      const text = `{"a":[${numbers.join(",")}],"b":{"c":${numbers[0]}},"s":"${numbers[0]}"}`;
      const read = readJson(text) as { a: unknown[] };
      expect(writeJson(read), text).toBe(text);
      read.a.forEach((n, i) => expect(n instanceof JsonNumber || typeof n === "bigint" ? String(n) : writeJson(n)).toBe(numbers[i]));
      expect(writeJson(readJson(` \n${numbers[0]}`))).toBe(numbers[0]);
    }
  });

  it("puts every number in place in random documents with integer-like and repeated member names", () => {
    let seed = 9;
    const next = (n: number) => Math.floor(((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * n);
    const numbers = ["1", "-0", "2.0", "1.50", "0.5", "1E2", "9007199254740993", "-12345678901234567890", "0.30000000000000001", "42"];
    const names = ["a", "b", "0", "1", "10", "2", "__proto__", "x y"];
    // A random value: its text, and the value JSON.parse's rules give it
    // with each number as readJson reads it (members assigned in order, so
    // integer-like names come first and a repeated name keeps its first
    // place and its last value).
    const value = (depth: number): [string, unknown] => {
      const pick = next(depth > 3 ? 3 : 6);
      if (pick < 2) {
        const t = numbers[next(numbers.length)];
        const read = /^-?\d+$/.test(t) && t !== "-0" ? (Number.isSafeInteger(Number(t)) ? Number(t) : BigInt(t)) : String(Number(t)) === t ? Number(t) : kept(t);
        return [t, read];
      }
      if (pick === 2) return ['"s"', "s"];
      if (pick === 3) {
        const items = Array.from({ length: next(4) }, () => value(depth + 1));
        return [`[${items.map(([t]) => t).join(",")}]`, items.map(([, v]) => v)];
      }
      const members = Array.from({ length: next(5) }, () => [names[next(names.length)], ...value(depth + 1)] as const);
      const read: Record<string, unknown> = {};
      for (const [name, , v] of members) Object.defineProperty(read, name, { value: v, writable: true, enumerable: true, configurable: true });
      return [`{${members.map(([name, t]) => `${JSON.stringify(name)}:${t}`).join(",")}}`, read];
    };
    for (let round = 0; round < 300; round++) {
      const [text, expected] = value(0);
      const read = readJson(`{"k":2.0,"v":${text}}`) as { v: unknown };
      expect(read.v, text).toEqual(expected);
      expect(writeJson(read.v), text).toBe(writeJson(expected));
    }
  });

  it("keeps __proto__ a member, as JSON.parse does", () => {
    const read = readJson('{"__proto__":{"x":9007199254740993},"y":1}') as Record<string, unknown>;
    expect(Object.getPrototypeOf(read)).toBe(Object.prototype);
    expect(Object.keys(read)).toEqual(["__proto__", "y"]);
    expect(writeJson(read)).toBe('{"__proto__":{"x":9007199254740993},"y":1}');
  });

  it("refuses what is not JSON with JSON.parse's own error", () => {
    for (const text of ["[9007199254740993", "[01234567890123456]", "{9007199254740993:1}", "[9007199254740993,]", '["1234567890123456\u0001"]', "[-]", "[9007199254740993] x", "nul"]) {
      let expected: unknown;
      try {
        JSON.parse(text);
      } catch (e) {
        expected = e;
      }
      expect(expected, text).toBeInstanceOf(SyntaxError);
      expect(() => readJson(text), text).toThrow((expected as Error).message);
    }
  });

  it("writes what JSON.stringify writes, indented too, with BigInts as their digits", () => {
    const value = { a: [1, "x", null, { b: [], c: {} }], d: undefined, e: -9007199254740993n, f: [undefined, () => 1] };
    expect(writeJson({ ...value, e: 0 })).toBe(JSON.stringify({ ...value, e: 0 }));
    expect(writeJson({ ...value, e: 0 }, 2)).toBe(JSON.stringify({ ...value, e: 0 }, null, 2));
    expect(writeJson(value, 2)).toBe(JSON.stringify({ ...value, e: 0 }, null, 2).replace('"e": 0', '"e": -9007199254740993'));
    expect(writeJson(12345678901234567890n)).toBe("12345678901234567890");
  });

  it("gives back every number of a random document exactly", () => {
    for (const values of randomRounds(11)) {
      const text = `{"rows":[${values.map((v) => `{"n":${v},"s":"${v}","f":${v}.5,"g":${v}.0}`).join(",")}]}`;
      const read = readJson(text) as { rows: { n: unknown; s: unknown }[] };
      read.rows.forEach(({ n, s }, i) => {
        expect(typeof n === "number" ? Number.isSafeInteger(n) : typeof n === "bigint").toBe(true);
        expect(BigInt(n as number | bigint)).toBe(values[i]);
        expect(s).toBe(String(values[i]));
      });
      expect(writeJson(read)).toBe(text);
    }
  });
});

describe("numbers outside strings, beside strings that look like them", () => {
  // Each case: the text; what readJson reads (long integers as BigInts, no
  // JSON cells); what an SQL reply's reader reads (long integers as their
  // digits, JSON cells as their texts).
  const cases: [string, string, unknown, unknown][] = [
    [
      "number-like strings and keys, nothing to keep",
      String.raw`{"a":"costs: 1.50, 2.0 or -0","1E2":"[1.50]","c":[1,2.5,-3,"x, 9007199254740993"],"d":{"e":":2.0"}}`,
      { a: "costs: 1.50, 2.0 or -0", "1E2": "[1.50]", c: [1, 2.5, -3, "x, 9007199254740993"], d: { e: ":2.0" } },
      { a: "costs: 1.50, 2.0 or -0", "1E2": "[1.50]", c: [1, 2.5, -3, "x, 9007199254740993"], d: { e: ":2.0" } },
    ],
    [
      "escaped quotes and backslashes before a string's end",
      String.raw`["a\" x", 1.50, "b\\", 2.0, "\\\"1.50", "x\\\\", -0, "\", 1.50"]`,
      ['a" x', kept("1.50"), "b\\", kept("2.0"), '\\"1.50', "x\\\\", kept("-0"), '", 1.50'],
      ['a" x', kept("1.50"), "b\\", kept("2.0"), '\\"1.50', "x\\\\", kept("-0"), '", 1.50'],
    ],
    ["the only kept number after a string holding an escaped quote", String.raw`["a\" x", 1.50]`, ['a" x', kept("1.50")], ['a" x', kept("1.50")]],
    ["the only kept number after a string ending in a backslash", String.raw`["b\\", 2.0, "c"]`, ["b\\", kept("2.0"), "c"], ["b\\", kept("2.0"), "c"]],
    [
      "surrogate pairs, as they are and escaped, in strings and names",
      String.raw`["😀 1.50", "\ud83d\ude00, 2.0", 1.50, {"😀":2.0,"\ud83d\ude00 x":-1.0,"y":"😀"}]`,
      ["😀 1.50", "😀, 2.0", kept("1.50"), { "😀": kept("2.0"), "😀 x": kept("-1.0"), y: "😀" }],
      ["😀 1.50", "😀, 2.0", kept("1.50"), { "😀": kept("2.0"), "😀 x": kept("-1.0"), y: "😀" }],
    ],
    [
      "negative numbers and exponents",
      "[-1.50,-0.0,-9007199254740993,-1e2,1E+2,2.5e-3,-1e-7,-0,-1,-0.5,1e21,1.5E300,-123456789012345]",
      [kept("-1.50"), kept("-0.0"), -9007199254740993n, kept("-1e2"), kept("1E+2"), kept("2.5e-3"), -1e-7, kept("-0"), -1, -0.5, kept("1e21"), kept("1.5E300"), -123456789012345],
      [kept("-1.50"), kept("-0.0"), kept("-9007199254740993"), kept("-1e2"), kept("1E+2"), kept("2.5e-3"), -1e-7, kept("-0"), -1, -0.5, kept("1e21"), kept("1.5E300"), -123456789012345],
    ],
    [
      "nested cells holding brackets and quotes in strings, beside kept numbers",
      String.raw`{"rows":[[1,{"a":[2.0,"]"]},[3,{"b":"\"}"}]],[[{}],-0,"[1.50]"]]}`,
      { rows: [[1, { a: [kept("2.0"), "]"] }, [3, { b: '"}' }]], [[{}], kept("-0"), "[1.50]"]] },
      { rows: [[1, new JsonText(String.raw`{"a":[2.0,"]"]}`), new JsonText(String.raw`[3,{"b":"\"}"}]`)], [new JsonText("[{}]"), kept("-0"), "[1.50]"]] },
    ],
    [
      "arrays whose every element is kept, beside ones with some, and empty ones",
      "[[1.50,2.0],[],[1.50,3],[-0],[[2.0,1E2]],[]]",
      [[kept("1.50"), kept("2.0")], [], [kept("1.50"), 3], [kept("-0")], [[kept("2.0"), kept("1E2")]], []],
      [[kept("1.50"), kept("2.0")], [], [kept("1.50"), 3], [kept("-0")], [new JsonText("[2.0,1E2]")], []],
    ],
    [
      "white space around values, commas and colons",
      ' { "a" :\t[ 1.50 ,\n"x, 2.0" ,\r2.0 ] , "b" : -0 , "c" : [ ] } ',
      { a: [kept("1.50"), "x, 2.0", kept("2.0")], b: kept("-0"), c: [] },
      { a: [kept("1.50"), "x, 2.0", kept("2.0")], b: kept("-0"), c: [] },
    ],
    [
      "a string after an empty object in an array, then kept numbers",
      '{"tags":[{},"red"],"price":2.50,"n":-9007199254740993}',
      { tags: [{}, "red"], price: kept("2.50"), n: -9007199254740993n },
      { tags: [{}, "red"], price: kept("2.50"), n: kept("-9007199254740993") },
    ],
    [
      "a string after an object whose last member is an empty object",
      '{"list":[{"k":{}},"keep_me"],"n":12345678901234567890}',
      { list: [{ k: {} }, "keep_me"], n: 12345678901234567890n },
      { list: [{ k: {} }, "keep_me"], n: kept("12345678901234567890") },
    ],
    [
      "strings after empty objects in rows and deeper",
      '[[{}],"x",2.0,{"a":{"b":{}}},"y",-0,[{"c":[]},{}],"z",1E2]',
      [[{}], "x", kept("2.0"), { a: { b: {} } }, "y", kept("-0"), [{ c: [] }, {}], "z", kept("1E2")],
      [[new JsonText("{}")], "x", kept("2.0"), { a: { b: {} } }, "y", kept("-0"), [new JsonText('{"c":[]}'), new JsonText("{}")], "z", kept("1E2")],
    ],
  ];

  it.each(cases)("%s", (_label, text, asDocument, asReply) => {
    expect(readJson(text)).toEqual(asDocument);
    expect(parseReplyText(text, "text")).toEqual(asReply);
  });

  it("reads replies of a few and of 300,000 kept values, then small ones, each exactly", () => {
    for (const count of [5000, 100_000]) {
      const many = `[${Array.from({ length: count }, (_, i) => `[${i}.50,${i},"${i}.50",-0,${i}.0]`).join(",")}]`;
      const { rows } = parseReplyText(`{"rows":${many}}`, "text") as { rows: unknown[][] };
      expect(rows[count - 1]).toEqual([kept(`${count - 1}.50`), count - 1, `${count - 1}.50`, kept("-0"), kept(`${count - 1}.0`)]);
      expect(rows.every(([n, i, , , z]) => String(n) === `${i}.50` && String(z) === `${i}.0`)).toBe(true);
      expect(readJson("[1,[2.0],3]")).toEqual([1, [kept("2.0")], 3]);
      expect(parseReplyText('{"rows":[[1,"2.0"],[2.0,2]]}', "text")).toEqual({ rows: [[1, "2.0"], [kept("2.0"), 2]] });
    }
  });
});

describe("the reader against a plain reference", () => {
  const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

  /** What `text` reads as by the rules the reader keeps, parsed token by
   *  token: an integer outside ±(2^53−1) as a BigInt ("bigint") or a
   *  JsonNumber of its digits ("text"), any other number whose text
   *  JavaScript writes otherwise as a JsonNumber, and with "text" an object
   *  or array that is an element of an array inside an array as a JsonText
   *  of its text. Members are set in order, as JSON.parse sets them. */
  function reference(text: string, longIntegers: "text" | "bigint"): unknown {
    let i = 0;
    const blank = () => {
      while (" \t\n\r".includes(text[i] ?? "x")) i++;
    };
    const string = (): string => {
      const start = i++;
      while (text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
      return JSON.parse(text.slice(start, ++i)) as string;
    };
    // `inRow`: the value is an element of an array that is itself an
    // element of an array.
    const value = (inArray: boolean, inRow: boolean): unknown => {
      blank();
      const start = i;
      const c = text[i];
      if (c === "{" || c === "[") {
        i++;
        let read: unknown;
        if (c === "[") {
          const items: unknown[] = [];
          blank();
          if (text[i] === "]") i++;
          else
            for (;;) {
              items.push(value(true, inArray));
              blank();
              if (text[i++] === "]") break;
            }
          read = items;
        } else {
          const members: Record<string, unknown> = {};
          blank();
          if (text[i] === "}") i++;
          else
            for (;;) {
              blank();
              const name = string();
              blank();
              i++; // the colon
              Object.defineProperty(members, name, { value: value(false, false), writable: true, enumerable: true, configurable: true });
              blank();
              if (text[i++] === "}") break;
            }
          read = members;
        }
        return longIntegers === "text" && inRow ? new JsonText(text.slice(start, i)) : read;
      }
      if (c === '"') return string();
      for (const [word, literal] of [["true", true], ["false", false], ["null", null]] as const) {
        if (text.startsWith(word, i)) {
          i += word.length;
          return literal;
        }
      }
      while (i < text.length && "+-.0123456789eE".includes(text[i])) i++;
      const token = text.slice(start, i);
      if (/^-?\d+$/.test(token) && token !== "-0") {
        const n = BigInt(token);
        if (n <= MAX_SAFE && n >= -MAX_SAFE) return Number(token);
        return longIntegers === "text" ? new JsonNumber(token) : n;
      }
      return String(Number(token)) === token ? Number(token) : new JsonNumber(token);
    };
    return value(false, false);
  }

  /** Random JSON texts from a seeded generator: empty objects and arrays at
   *  every depth, strings that look like numbers or hold quotes, brackets
   *  and escapes, escaped names and every form of number the reader keeps.
   *  A canonical text has no white space and no name twice or integer-like
   *  (a JavaScript object puts those first), so it is written back as it
   *  is. */
  function* randomTexts(seed: number, count: number, canonical: boolean): Generator<string> {
    const next = (n: number) => Math.floor(((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * n);
    const pick = <T,>(list: readonly T[]) => list[next(list.length)];
    const numbers = [
      "0", "-1", "42", "1.5", "-0.25", "0.1", "1e-7", "123456789012345", "9007199254740991", "-9007199254740991",
      "9007199254740992", "-9007199254740993", "12345678901234567890", "-123456789012345678901234567890",
      "-0", "2.0", "2.50", "-0.0", "0.0000001", "1E2", "1e+2", "-1e-2", "1e21", "1e400", "0.30000000000000001",
      "12345678901234567.89", "9007199254740993.5", "90071992547409930e2",
    ];
    const strings = ["", "red", "2.50", "-9007199254740993", "1E2 -0", "a\\\"b", "x\\\\", "[{\\\"k\\\":1}]", ":,", "\\u0041\\n", "😀 1.50", "}", "]"];
    const names = canonical ? ["a", "b", "k", "a\\\"b", "\\u00e9", "x y", "1.50", "\\\\", "}:"] : ["a", "k", "0", "10", "2", "__proto__", "a\\\"b", "\\u00e9", "\\\\"];
    const space = () => (canonical ? "" : pick(["", "", " ", "\n\t", "\r\n "]));
    // A canonical string escapes as JSON.stringify does ("é", not "\u00e9").
    const quoted = (s: string) => (canonical ? JSON.stringify(JSON.parse(`"${s}"`)) : `"${s}"`);
    const value = (depth: number): string => {
      const kind = next(depth > 4 ? 4 : 8);
      if (kind < 2) return pick(numbers);
      if (kind === 2) return quoted(pick(strings));
      if (kind === 3) return pick(["true", "false", "null", "{}", "[]", '{"a":{}}', "[{}]", "[[]]"]);
      if (kind < 6) {
        const items = Array.from({ length: next(5) }, () => space() + value(depth + 1) + space());
        return `[${items.join(",")}]`;
      }
      const used = new Set<string>();
      const members: string[] = [];
      for (let m = next(5); m > 0; m--) {
        const name = pick(names);
        if (canonical && used.has(name)) continue;
        used.add(name);
        members.push(`${space()}${quoted(name)}${space()}:${space()}${value(depth + 1)}${space()}`);
      }
      return `{${members.join(",")}}`;
    };
    for (let n = 0; n < count; n++) yield value(0);
  }

  // [the texts, whether each is written back as it is]
  it.each([
    ["canonical", true],
    ["with white space, repeated and integer-like names", false],
  ] as const)("reads random %s texts as the reference does", (_label, canonical) => {
    for (const text of randomTexts(canonical ? 66 : 67, 2000, canonical)) {
      const document = readJson(text);
      const expected = reference(text, "bigint");
      expect(document, text).toStrictEqual(expected);
      // Written back, members come in the reference's order.
      expect(writeJson(document), text).toBe(writeJson(expected));
      if (canonical) expect(writeJson(document), text).toBe(text);
      const reply = parseReplyText(text, "text");
      expect(reply, text).toStrictEqual(reference(text, "text"));
      if (canonical) expect(writeJson(reply), text).toBe(text);
    }
  });
});
