// Reading and writing JSON text without changing its numbers.
//
// JSON.parse turns every number into a JavaScript number, which holds an
// integer exactly only within ±(2^53−1) and writes back the shortest text of
// its value. The engine keeps 64-bit integers exactly, tells a float from an
// integer by its text ("2.0" is a float, "2" an integer) and writes numbers
// in forms JavaScript writes otherwise ("1e-07", "-0.0"); typed text may hold
// "1.50", "1E2" or "-0". Two forms keep what a reply or a typed text carries:
//
// - "text" (the SQL views): every integer outside that range (digits only: no
//   fraction, no exponent) reads as a string holding its exact decimal text,
//   which the grids show as digits and the statement builders send as decimal
//   text; every other number is read as "bigint" reads it below, so a DECIMAL
//   such as 12345678901234567.89 or 0.30000000000000001 stays a `JsonNumber`
//   with the server's text, shown as that text and sent back as it.
// - "bigint" (documents): such an integer reads as a BigInt with the same
//   digits, and every other number whose text differs from the one
//   JSON.stringify writes for its value ("2.0", "1.50", "1E2", "-0", "1e400",
//   "0.30000000000000001") reads as a `JsonNumber` holding that text. Both
//   stay numbers: `writeJson` writes them back with their texts, String()
//   shows the texts, and `<`/`>` compare them with numbers by value.
//   `readJson` reads typed text the same way, so a number typed in an editor
//   keeps its text. A text in which no number can need keeping (see
//   `MAY_KEEP`) goes to JSON.parse; otherwise a reader of our own builds the
//   value (strings are decoded by JSON.parse).
//
// Every other value reads as JSON.parse reads it, and text that is not JSON is
// refused with JSON.parse's own SyntaxError.

import type { JsonObject } from "./commands";

/** A JSON number kept with the text it was read with, because JavaScript's
 *  number would write that text differently: its value is Number(text), and
 *  it converts to it wherever a number is expected (`<`, `>`, arithmetic,
 *  Number()); String() and template strings give the text; writeJson writes
 *  the text as a JSON number (JSON.stringify writes the value). Immutable;
 *  compare two with `sameNumber` (by value), not `===`. */
export class JsonNumber {
  readonly value: number;
  constructor(readonly text: string) {
    this.value = Number(text);
    Object.freeze(this);
  }
  valueOf(): number {
    return this.value;
  }
  toString(): string {
    return this.text;
  }
  toJSON(): number {
    return this.value;
  }
}

/** A number as JSON holds it: a JavaScript number, a long integer's BigInt or
 *  a number kept with its text. */
export const isJsonNumeric = (v: unknown): v is number | bigint | JsonNumber =>
  typeof v === "number" || typeof v === "bigint" || v instanceof JsonNumber;

/** A JSON object: an object that is neither an array nor a number kept with
 *  its text. */
export const isJsonObject = (v: unknown): v is JsonObject =>
  typeof v === "object" && v !== null && !Array.isArray(v) && !isJsonNumeric(v);

/** Whether two numbers have the same value (1, 1.0 and 1E0 alike; a BigInt
 *  compared exactly). */
export function sameNumber(a: number | bigint | JsonNumber, b: number | bigint | JsonNumber): boolean {
  const value = (v: number | bigint | JsonNumber) => (v instanceof JsonNumber ? v.value : v);
  // == compares a BigInt and a number by their exact values.
  return value(a) == value(b);
}

export type LongIntegers = "text" | "bigint";

// Where a number may read as something JSON.stringify writes otherwise: at
// the start of a value (the text's start, or after ':', ',' or '[' and white
// space), "-0"; 16 digits and points (a long integer, or more digits than a
// double keeps); an exponent; a fraction ending in 0 ("2.0", "1.50"); six
// zeros after "0." (below 1e-6 JavaScript writes an exponent). A number that
// matches none of these has at most 15 significant digits and no exponent,
// and JSON.stringify writes it as it is. Looking only at the start of values
// keeps the scan about as cheap as a search for 16 digits; a match inside a
// string only costs the slower reader.
const MAY_KEEP = /(?:^|[:,[])[ \t\n\r]*(?:-0(?![.\d])|-?(?:[\d.]{16}|\d+(?:\.\d+)?[eE]|\d+\.\d*0(?!\d)|0\.0{6}))/;
const SAFE_DIGITS = String(Number.MAX_SAFE_INTEGER); // 16 digits
const NUMBER_TOKEN = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
const WHITE_SPACE = /[ \t\n\r]*/y;
const CONTROL_CHARACTER = /[\u0000-\u001f]/;

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const MINUS = 0x2d;
const COMMA = 0x2c;
const COLON = 0x3a;

const isDigit = (c: number) => c >= 0x30 && c <= 0x39;

function isSafeDigits(digits: string): boolean {
  return digits.length < SAFE_DIGITS.length || (digits.length === SAFE_DIGITS.length && digits <= SAFE_DIGITS);
}

/** The index of the quote that closes the string opening at `open`: the next
 *  quote preceded by an even number of backslashes; -1 when there is none. */
function closingQuote(text: string, open: number): number {
  let q = text.indexOf('"', open + 1);
  while (q > 0) {
    let b = q - 1;
    while (text.charCodeAt(b) === BACKSLASH) b--;
    if ((q - 1 - b) % 2 === 0) return q;
    q = text.indexOf('"', q + 1);
  }
  return -1;
}

const LITERALS: [string, unknown][] = [
  ["true", true],
  ["false", false],
  ["null", null],
];

/** A JSON reader that reads integers outside ±(2^53−1) as BigInts (or, with
 *  `longIntegers` "text", as strings of their digits) and other numbers that
 *  JSON.stringify would write differently as JsonNumbers. Objects
 *  are built as JSON.parse builds them: a later duplicate key replaces the
 *  value, and "__proto__" is an own member, not the prototype. */
class ExactReader {
  private i = 0;
  constructor(
    private readonly text: string,
    private readonly longIntegers: LongIntegers = "bigint",
  ) {}

  read(): unknown {
    const value = this.value();
    this.space();
    if (this.i !== this.text.length) this.fail();
    return value;
  }

  private fail(): never {
    throw new SyntaxError(`invalid JSON at position ${this.i}`);
  }

  private space(): number {
    WHITE_SPACE.lastIndex = this.i;
    WHITE_SPACE.test(this.text);
    this.i = WHITE_SPACE.lastIndex;
    return this.text.charCodeAt(this.i);
  }

  private value(): unknown {
    const c = this.space();
    if (c === QUOTE) return this.string();
    if (c === 0x7b) return this.object();
    if (c === 0x5b) return this.array();
    if (c === MINUS || isDigit(c)) return this.number();
    for (const [word, value] of LITERALS) {
      if (this.text.startsWith(word, this.i)) {
        this.i += word.length;
        return value;
      }
    }
    this.fail();
  }

  private string(): string {
    const q = closingQuote(this.text, this.i);
    if (q < 0) this.fail();
    // Without escapes or raw control characters the text is the value;
    // otherwise JSON.parse decodes the escapes and refuses control characters.
    const raw = this.text.slice(this.i + 1, q);
    const value = raw.includes("\\") || CONTROL_CHARACTER.test(raw) ? (JSON.parse(this.text.slice(this.i, q + 1)) as string) : raw;
    this.i = q + 1;
    return value;
  }

  private number(): number | bigint | string | JsonNumber {
    NUMBER_TOKEN.lastIndex = this.i;
    const match = NUMBER_TOKEN.exec(this.text);
    if (match === null) this.fail();
    const token = match[0];
    this.i += token.length;
    if (match[1] === undefined && match[2] === undefined) {
      if (!isSafeDigits(token.replace("-", ""))) return this.longIntegers === "text" ? token : BigInt(token);
      return token === "-0" ? new JsonNumber(token) : Number(token);
    }
    const value = Number(token);
    return String(value) === token ? value : new JsonNumber(token);
  }

  /** After a member or element: true at `close`, false at a comma. */
  private next(close: number): boolean {
    const c = this.space();
    this.i++;
    if (c === close) return true;
    if (c !== COMMA) {
      this.i--;
      this.fail();
    }
    return false;
  }

  private array(): unknown[] {
    this.i++;
    const out: unknown[] = [];
    if (this.space() === 0x5d) {
      this.i++;
      return out;
    }
    do out.push(this.value());
    while (!this.next(0x5d));
    return out;
  }

  private object(): Record<string, unknown> {
    this.i++;
    const out: Record<string, unknown> = {};
    if (this.space() === 0x7d) {
      this.i++;
      return out;
    }
    do {
      if (this.space() !== QUOTE) this.fail();
      const key = this.string();
      if (this.space() !== COLON) this.fail();
      this.i++;
      const value = this.value();
      if (key === "__proto__") Object.defineProperty(out, key, { value, writable: true, enumerable: true, configurable: true });
      else out[key] = value;
    } while (!this.next(0x7d));
    return out;
  }
}

/** Parses `text` like JSON.parse, integers outside ±(2^53−1) as BigInts (as
 *  strings of their digits with `longIntegers` "text") and
 *  other numbers that JSON.stringify would write differently as JsonNumbers.
 *  Throws JSON.parse's SyntaxError on text that is not JSON. */
export function readJson(text: string, longIntegers: LongIntegers = "bigint"): unknown {
  if (!MAY_KEEP.test(text)) return JSON.parse(text);
  try {
    return new ExactReader(text, longIntegers).read();
  } catch (e) {
    JSON.parse(text); // not JSON: JSON.parse's own message
    throw e;
  }
}

/** Parses a reply's `text` like JSON.parse; with `longIntegers`, as
 *  `readJson` reads it, integers outside ±(2^53−1) as strings holding their
 *  decimal text ("text") or as BigInts ("bigint"). Throws a SyntaxError on
 *  text that is not JSON. */
export function parseReplyText(text: string, longIntegers?: LongIntegers): unknown {
  return longIntegers === undefined ? JSON.parse(text) : readJson(text, longIntegers);
}

/** JSON text of `value` as JSON.stringify(value, null, space) writes it,
 *  except that a BigInt is written as a JSON number with its digits and a
 *  JsonNumber as its text. */
export function writeJson(value: unknown, space = 0): string {
  const gap = " ".repeat(space);
  const write = (v: unknown, key: string, indent: string): string | undefined => {
    if (typeof v === "bigint" || v instanceof JsonNumber) return v.toString();
    if (typeof v === "object" && v !== null && typeof (v as { toJSON?: unknown }).toJSON === "function") {
      v = (v as { toJSON(key: string): unknown }).toJSON(key);
    }
    if (typeof v !== "object" || v === null) return typeof v === "bigint" ? v.toString() : JSON.stringify(v);
    const inner = indent + gap;
    const open = gap ? `\n${inner}` : "";
    const close = gap ? `\n${indent}` : "";
    const separator = gap ? `,\n${inner}` : ",";
    if (Array.isArray(v)) {
      if (v.length === 0) return "[]";
      const items = v.map((item, i) => write(item, String(i), inner) ?? "null");
      return `[${open}${items.join(separator)}${close}]`;
    }
    const members: string[] = [];
    for (const [k, item] of Object.entries(v)) {
      const text = write(item, k, inner);
      if (text !== undefined) members.push(`${JSON.stringify(k)}:${gap ? " " : ""}${text}`);
    }
    return members.length === 0 ? "{}" : `{${open}${members.join(separator)}${close}}`;
  };
  return write(value, "", "") as string;
}
