import { describe, expect, it } from "vitest";
import { parseReplyText } from "./replyJson";

describe("parseReplyText", () => {
  // Each case: the text, and what it reads as with exact integers.
  const cases: [string, string, unknown][] = [
    ["integers past the safe range", "[9007199254740993,-9007199254740993,12345678901234567890,-0]", ["9007199254740993", "-9007199254740993", "12345678901234567890", -0]],
    ["the safe range's ends stay numbers", "[9007199254740991,-9007199254740991,1000000000000000]", [9007199254740991, -9007199254740991, 1000000000000000]],
    ["fractions and exponents stay numbers", "[9007199254740993.5,90071992547409930e2,1.12345678901234567,2E-12345678901234567]", [9007199254740993.5, 9007199254740993000, 1.12345678901234567, 0]],
    [
      "strings and keys are never changed",
      '{"9007199254740993":"9007199254740993","a\\"b":"x\\\\","c":"\\" 12345678901234567890"}',
      { "9007199254740993": "9007199254740993", 'a"b': "x\\", c: '" 12345678901234567890' },
    ],
    ["after any white space, in rows", '{"rows" :\n\t[[ 9007199254740993 ,\r\n"n"],[9007199254740992]]}', { rows: [["9007199254740993", "n"], ["9007199254740992"]] }],
  ];

  it.each(cases)("%s", (_label, text, expected) => {
    expect(parseReplyText(text, true)).toEqual(expected);
  });

  it("reads as JSON.parse does without exact integers, and refuses what is not JSON", () => {
    for (const [, text] of cases) expect(parseReplyText(text, false)).toEqual(JSON.parse(text));
    expect(() => parseReplyText("[9007199254740993", true)).toThrow(SyntaxError);
    expect(() => parseReplyText("[01234567890123456]", true)).toThrow(SyntaxError);
    expect(() => parseReplyText("{not json", false)).toThrow(SyntaxError);
  });

  it("gives back every integer of a random reply exactly", () => {
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (let round = 0; round < 200; round++) {
      const values: bigint[] = [];
      for (let i = 0; i < 20; i++) {
        const digits = String(next()) + String(next()) + String(next());
        values.push(BigInt(digits.slice(0, 1 + (next() % 24))) * (next() % 2 ? -1n : 1n));
      }
      const text = `{"rows":[${values.map((v) => `[${v},"${v}",${v}.5]`).join(",")}]}`;
      const rows = (parseReplyText(text, true) as { rows: unknown[][] }).rows;
      rows.forEach(([exact, asText], i) => {
        expect(String(exact)).toBe(String(values[i]));
        expect(typeof exact === "number" ? Number.isSafeInteger(exact) : BigInt(exact as string) === values[i]).toBe(true);
        expect(asText).toBe(String(values[i]));
      });
    }
  });
});
