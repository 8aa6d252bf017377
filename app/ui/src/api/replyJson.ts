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
//   fraction, no exponent) reads as a `JsonNumber` holding its exact decimal
//   text, which the grids show as digits, an export writes as that number and
//   the statement builders send as decimal text (runSql); every other number
//   is read as "bigint" reads it below, so a DECIMAL
//   such as 12345678901234567.89 or 0.30000000000000001 stays a `JsonNumber`
//   with the server's text, shown as that text and sent back as it. A JSON
//   cell (an object or array inside a row: an element of an array that is an
//   element of an array) reads as a `JsonText` holding the server's text of
//   it, so that its numbers and the order of its members (a JavaScript object
//   puts integer-like names first) are shown, edited and written back as the
//   server wrote them.
// - "bigint" (documents): such an integer reads as a BigInt with the same
//   digits, and every other number whose text differs from the one
//   JSON.stringify writes for its value ("2.0", "1.50", "1E2", "-0", "1e400",
//   "0.30000000000000001") reads as a `JsonNumber` holding that text. Both
//   stay numbers: `writeJson` writes them back with their texts, String()
//   shows the texts, and `<`/`>` compare them with numbers by value.
//   `readJson` reads typed text the same way, so a number typed in an editor
//   keeps its text.
//
// The reading stays close to JSON.parse's speed: JSON.parse reads the text,
// one pass over the text outside its strings finds the values to keep
// (numbers, and JSON cells in "text"), and a walk of what JSON.parse read
// puts them in place (see readKeeping). Every other value reads as
// JSON.parse reads it, and text that is not JSON is refused with
// JSON.parse's own SyntaxError.

import type { JsonObject } from "./commands";

/** A JSON number kept with the text it was read with, because JavaScript's
 *  number would write that text differently: its value is Number(text), and
 *  it converts to it wherever a number is expected (`<`, `>`, arithmetic,
 *  Number()); String() and template strings give the text; writeJson writes
 *  the text as a JSON number (JSON.stringify writes the value). Immutable:
 *  its text is read-only to the type checker, and the object is not frozen
 *  at run time, since a reply may hold hundreds of thousands of them and
 *  freezing each costs about as much as parsing the whole reply. Compare two
 *  with `sameNumber` (by value), not `===`. */
export class JsonNumber {
  constructor(readonly text: string) {}
  /** Number(text), read when asked: a reply may hold many such numbers, and
   *  most are only shown and written back. */
  get value(): number {
    return Number(this.text);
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

/** A JSON value kept as the text it was read with: a JSON cell of an SQL
 *  reply, whose numbers and member order a JavaScript value would change.
 *  String() gives the text and writeJson writes it as it is (laid out anew
 *  when indenting); JSON.stringify writes the value JSON.parse reads from it.
 *  Immutable. */
export class JsonText {
  constructor(readonly text: string) {
    Object.freeze(this);
  }
  toString(): string {
    return this.text;
  }
  toJSON(): unknown {
    return JSON.parse(this.text);
  }
}

/** A number as JSON holds it: a JavaScript number, a long integer's BigInt or
 *  a number kept with its text. */
export const isJsonNumeric = (v: unknown): v is number | bigint | JsonNumber =>
  typeof v === "number" || typeof v === "bigint" || v instanceof JsonNumber;

/** A JSON object: an object that is neither an array nor a number or value
 *  kept with its text. */
export const isJsonObject = (v: unknown): v is JsonObject =>
  typeof v === "object" && v !== null && !Array.isArray(v) && !isJsonNumeric(v) && !(v instanceof JsonText);

/** Whether two numbers have the same value (1, 1.0 and 1E0 alike; a BigInt
 *  compared exactly). */
export function sameNumber(a: number | bigint | JsonNumber, b: number | bigint | JsonNumber): boolean {
  const value = (v: number | bigint | JsonNumber) => (v instanceof JsonNumber ? v.value : v);
  // == compares a BigInt and a number by their exact values.
  return value(a) == value(b);
}

export type LongIntegers = "text" | "bigint";

const SAFE_DIGITS = String(Number.MAX_SAFE_INTEGER); // 16 digits

const QUOTE = 0x22;
const PLUS = 0x2b;
const COMMA = 0x2c;
const MINUS = 0x2d;
const DOT = 0x2e;
const ZERO = 0x30;
const COLON = 0x3a;
const UPPER_E = 0x45;
const OPEN_ARRAY = 0x5b;
const BACKSLASH = 0x5c;
const CLOSE_ARRAY = 0x5d;
const LOWER_E = 0x65;
const LOWER_F = 0x66;
const LOWER_N = 0x6e;
const LOWER_T = 0x74;
const OPEN_OBJECT = 0x7b;
const CLOSE_OBJECT = 0x7d;

const isDigit = (c: number) => c >= 0x30 && c <= 0x39;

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

/** The index after the array or object opening at `open`, strings skipped;
 *  -1 when it is not closed. */
function containerEnd(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      i = closingQuote(text, i);
      if (i < 0) return -1;
    } else if (c === OPEN_ARRAY || c === OPEN_OBJECT) depth++;
    else if ((c === CLOSE_ARRAY || c === CLOSE_OBJECT) && --depth === 0) return i + 1;
  }
  return -1;
}

// What a value put in place of the one JSON.parse read is: a JsonNumber
// (JavaScript writes the number otherwise for sure: "-0", a fraction ending
// in 0, one below 1e-6, or more significant digits than the 17 it writes at
// most), a long integer as a JsonNumber ("text") or a BigInt ("bigint"), the
// number or a JsonNumber as its text compares with JavaScript's text of its
// value, or a JsonText (a JSON cell).
const KEEP = 1;
const DIGITS = 2;
const BIG = 3;
const CHECK = 4;
const CELL = 5;

/** The end of the number starting at `start`: its digits, signs, points
 *  and exponent marks. */
function numberEnd(text: string, start: number): number {
  let i = start + 1;
  for (;;) {
    const d = text.charCodeAt(i);
    if (isDigit(d) || d === DOT || d === LOWER_E || d === UPPER_E || d === PLUS || d === MINUS) i++;
    else return i;
  }
}

/** How the number text[start, end) of a JSON text reads: 0 when JSON.parse
 *  gives it back, else one of the kinds above. */
function numberKind(text: string, start: number, end: number, longIntegers: LongIntegers): number {
  const first = text.charCodeAt(start) === MINUS ? start + 1 : start;
  const length = end - first;
  let fraction = false;
  for (let i = first; i < end; i++) {
    const c = text.charCodeAt(i);
    if (c === DOT) fraction = true;
    else if (!isDigit(c)) return CHECK; // an exponent
  }
  if (fraction) {
    if (text.charCodeAt(end - 1) === ZERO || text.startsWith("0.000000", first)) return KEEP;
    if (length <= 15) return 0;
    let significant = 0;
    for (let i = first; i < end; i++) {
      const c = text.charCodeAt(i);
      if (isDigit(c) && (significant > 0 || c !== ZERO)) significant++;
    }
    return significant > 17 ? KEEP : CHECK;
  }
  if (length === 1) return first > start && text.charCodeAt(first) === ZERO ? KEEP : 0; // "-0"
  if (length < SAFE_DIGITS.length || (length === SAFE_DIGITS.length && text.slice(first, end) <= SAFE_DIGITS)) return 0;
  return longIntegers === "text" ? DIGITS : BIG;
}

/** The value of kind `kind` for the text `token`. */
function keptValue(kind: number, token: string): unknown {
  switch (kind) {
    case KEEP:
      return new JsonNumber(token);
    case DIGITS:
      return new JsonNumber(token);
    case BIG:
      return BigInt(token);
    case CHECK: {
      const value = Number(token);
      return String(value) === token ? value : new JsonNumber(token);
    }
    default:
      return new JsonText(token);
  }
}

/** A member of an object as the text writes it: its name, the ordinal (see
 *  Found) after its value's own, and the count of objects opened up to its
 *  end. */
interface Member {
  name: string;
  end: number;
  objectsEnd: number;
}

/** The values a walk of what JSON.parse reads from a text puts in place,
 *  found by their ordinal: the count of values (members' names not
 *  counted) that start before them in the text. `values` holds four numbers
 *  for each: its ordinal, its start and end in the text, and its kind (in
 *  `foundTable`: a reply may hold a hundred thousand); `objects` the members
 *  of every object (JSON cells not entered), in the order the objects open. */
class Found {
  constructor(
    readonly values: Int32Array,
    readonly count: number,
    readonly objects: Member[][],
  ) {}
}

/** The table `find` fills, kept from one read to the next: a typed array
 *  of a reply's size, made anew for every read, weighs on the collector as
 *  memory outside its heap and sets off a full collection about every read.
 *  It doubles when full; one grown past KEPT_TABLE_LENGTH (4 MiB, a quarter
 *  of a million values) is let go after its read. */
let foundTable: Int32Array = new Int32Array(4 * 1024);
const KEPT_TABLE_LENGTH = 1 << 20;

/** `foundTable` doubled, its values kept. */
function grownTable(): Int32Array {
  const grown = new Int32Array(2 * foundTable.length);
  grown.set(foundTable);
  return (foundTable = grown);
}

/** One pass over `text` outside its strings: each number JSON.parse may not
 *  give back and, with `cells`, each object or array inside a row (an
 *  element of an array that is an element of an array). It ends on any
 *  text; what it finds in a text that is not JSON is not used. */
function find(text: string, longIntegers: LongIntegers, cells: boolean): Found {
  let values = foundTable;
  let count = 0;
  const objects: Member[][] = [];
  // The containers open where the pass stands: an object's members, or null
  // for an array; the innermost one (null outside any); and whether a
  // member's name comes next.
  const open: (Member[] | null)[] = [];
  let members: Member[] | null = null;
  let naming = false;
  let name = "";
  let ordinal = 0;
  const n = text.length;
  for (let i = 0; i < n; ) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      const q = closingQuote(text, i);
      if (q < 0) break;
      if (naming) {
        const raw = text.slice(i + 1, q);
        name = raw.includes("\\") ? (JSON.parse(text.slice(i, q + 1)) as string) : raw;
      } else ordinal++;
      i = q + 1;
    } else if (c === MINUS || isDigit(c)) {
      // The most common numbers are known from the scan alone: an integer
      // of up to 15 digits but "-0" and a fraction of up to 15 characters
      // that starts with no 0 are JSON.parse's, and a fraction ending in 0
      // is kept.
      let end = i + 1;
      while (isDigit(text.charCodeAt(end))) end++;
      let kind = 0;
      let d = text.charCodeAt(end);
      if (d === DOT) {
        do d = text.charCodeAt(++end);
        while (isDigit(d));
        if (d === LOWER_E || d === UPPER_E) kind = numberKind(text, i, (end = numberEnd(text, end)), longIntegers);
        else if (text.charCodeAt(end - 1) === ZERO) kind = KEEP;
        else if (end - i > 15 || text.charCodeAt(c === MINUS ? i + 1 : i) === ZERO) kind = numberKind(text, i, end, longIntegers);
      } else if (d === LOWER_E || d === UPPER_E || d === PLUS || d === MINUS) kind = numberKind(text, i, (end = numberEnd(text, end)), longIntegers);
      else if (end - i > 15 || (c === MINUS && end - i === 2 && text.charCodeAt(i + 1) === ZERO)) kind = numberKind(text, i, end, longIntegers);
      if (kind !== 0) {
        const at = 4 * count++;
        if (at === values.length) values = grownTable();
        values[at] = ordinal;
        values[at + 1] = i;
        values[at + 2] = end;
        values[at + 3] = kind;
      }
      ordinal++;
      i = end;
    } else if (c === COMMA) {
      if (members !== null && members.length > 0) {
        const last = members[members.length - 1];
        last.end = ordinal;
        last.objectsEnd = objects.length;
        naming = true;
      }
      i++;
    } else if (c === OPEN_ARRAY || c === OPEN_OBJECT) {
      const depth = open.length;
      if (cells && depth >= 2 && members === null && open[depth - 2] === null) {
        const end = containerEnd(text, i);
        if (end < 0) break;
        const at = 4 * count++;
        if (at === values.length) values = grownTable();
        values[at] = ordinal++;
        values[at + 1] = i;
        values[at + 2] = end;
        values[at + 3] = CELL;
        i = end;
        continue;
      }
      ordinal++;
      if (c === OPEN_OBJECT) {
        members = [];
        objects.push(members);
        naming = true;
      } else members = null;
      open.push(members);
      i++;
    } else if (c === COLON) {
      members?.push({ name, end: ordinal, objectsEnd: objects.length });
      naming = false;
      i++;
    } else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      if (members !== null && members.length > 0) {
        const last = members[members.length - 1];
        last.end = ordinal;
        last.objectsEnd = objects.length;
      }
      open.pop();
      members = open.length > 0 ? open[open.length - 1] : null;
      // What follows a value is a comma or a close, never a name: an empty
      // object leaves `naming` set, and the next string of the array it is
      // an element of is a value.
      naming = false;
      i++;
    } else if (c === LOWER_T || c === LOWER_N || c === LOWER_F) {
      ordinal++;
      i += c === LOWER_F ? 5 : 4;
    } else i++;
  }
  if (values.length > KEPT_TABLE_LENGTH) foundTable = new Int32Array(4 * 1024);
  return new Found(values, count, objects);
}

/** Whether a number of `text`, outside its strings, may read otherwise
 *  than JSON.parse reads it: a text without one is JSON.parse's alone,
 *  whatever its strings hold ("costs: 1.50"). It stops at the first. */
function mayKeep(text: string): boolean {
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      i = closingQuote(text, i);
      if (i < 0) return false; // not JSON: JSON.parse's error
    } else if (c === MINUS || isDigit(c)) {
      let end = i + 1;
      while (isDigit(text.charCodeAt(end))) end++;
      const d = text.charCodeAt(end);
      if (d === DOT || d === LOWER_E || d === UPPER_E || d === PLUS || d === MINUS || end - i > 15 || (c === MINUS && end - i === 2 && text.charCodeAt(i + 1) === ZERO)) {
        if (numberKind(text, i, (end = numberEnd(text, end)), "bigint") !== 0) return true;
      }
      i = end - 1;
    }
  }
  return false;
}

/** Reads `text` as described at the top: `find` finds the values to keep
 *  (first, while the value JSON.parse reads does not yet fill the heap),
 *  JSON.parse reads the text (and refuses it when it is not JSON), and a
 *  walk of the value puts each value kept in place. The walk counts the
 *  values in the order of the text: elements by index, members as the text
 *  writes them, a member whose name comes again later skipped (JSON.parse
 *  keeps the last). */
function readKeeping(text: string, longIntegers: LongIntegers, cells: boolean): unknown {
  let found: Found;
  try {
    found = find(text, longIntegers, cells);
  } catch (e) {
    JSON.parse(text); // not JSON: JSON.parse's own error
    throw e;
  }
  const value: unknown = JSON.parse(text);
  const { values, count, objects } = found;
  if (count === 0) return value;
  if (values[0] === 0) return keptAt(text, values, 0);

  let k = 0;
  let next = 1; // the ordinal of the next value the walk meets
  let objectIndex = 0;
  /** Puts the values kept in `v` in place; gives back `v`, or a new array
   *  in its place when every element of `v` is kept (a store into an array
   *  of numbers turns all of them into objects first). */
  const walk = (v: object): object => {
    if (Array.isArray(v)) {
      const length = v.length;
      // The ordinals of the values kept rise one by one along an array of
      // kept elements: any other element would leave a gap.
      if (values[4 * k] === next && k + length <= count && values[4 * (k + length - 1)] === next + length - 1) {
        const kept = new Array<unknown>(length);
        for (let i = 0; i < length; i++) kept[i] = keptAt(text, values, k++);
        next += length;
        return kept;
      }
      // The ordinal of the next value to put, while there is one, and of
      // the element at hand.
      let wanted = values[4 * k];
      let ordinal = next;
      for (let i = 0; i < length; i++) {
        if (wanted === ordinal++) {
          v[i] = keptAt(text, values, k++);
          if (k === count) return v;
          wanted = values[4 * k];
        } else {
          const e: unknown = v[i];
          if (typeof e === "object" && e !== null) {
            next = ordinal;
            const w = walk(e);
            if (w !== e) v[i] = w;
            if (k === count) return v;
            ordinal = next;
            wanted = values[4 * k];
          }
        }
      }
      next = ordinal;
      return v;
    }
    const o = v as Record<string, unknown>;
    const members = objects[objectIndex++];
    const dropped = Object.keys(o).length === members.length ? null : laterNamed(members);
    for (let m = 0; m < members.length && k < count; m++) {
      const member = members[m];
      let kept: unknown;
      if (dropped?.[m]) {
        next = member.end;
        objectIndex = member.objectsEnd;
        while (k < count && values[4 * k] < next) k++;
        continue;
      } else if (values[4 * k] === next++) kept = keptAt(text, values, k++);
      else {
        const e = o[member.name];
        if (typeof e !== "object" || e === null || (kept = walk(e)) === e) continue;
      }
      // "__proto__" is an own member, as JSON.parse makes it.
      if (member.name === "__proto__") Object.defineProperty(o, member.name, { value: kept, writable: true, enumerable: true, configurable: true });
      else o[member.name] = kept;
    }
    return o;
  };
  return walk(value as object);
}

/** The value kept for the found value `k` of `text`. */
function keptAt(text: string, values: Int32Array, k: number): unknown {
  const kind = values[4 * k + 3];
  const token = text.slice(values[4 * k + 1], values[4 * k + 2]);
  return kind === KEEP ? new JsonNumber(token) : keptValue(kind, token);
}

/** Which members a later member of the same name replaces. */
function laterNamed(members: Member[]): boolean[] {
  const seen = new Set<string>();
  const dropped: boolean[] = [];
  for (let m = members.length - 1; m >= 0; m--) {
    dropped[m] = seen.has(members[m].name);
    seen.add(members[m].name);
  }
  return dropped;
}

/** Parses `text` like JSON.parse, integers outside ±(2^53−1) as BigInts (as
 *  JsonNumbers of their digits with `longIntegers` "text") and
 *  other numbers that JSON.stringify would write differently as JsonNumbers.
 *  Throws JSON.parse's SyntaxError on text that is not JSON. */
export function readJson(text: string, longIntegers: LongIntegers = "bigint"): unknown {
  if (!mayKeep(text)) return JSON.parse(text);
  return readKeeping(text, longIntegers, false);
}

/** Parses a reply's `text` like JSON.parse; with `longIntegers`, as
 *  `readJson` reads it, integers outside ±(2^53−1) as JsonNumbers holding
 *  their decimal text ("text") or as BigInts ("bigint"), and with "text" (an SQL
 *  reply) its JSON cells as JsonTexts. Throws a SyntaxError on text that is
 *  not JSON. */
export function parseReplyText(text: string, longIntegers?: LongIntegers): unknown {
  if (longIntegers === undefined) return JSON.parse(text);
  return longIntegers === "text" ? readKeeping(text, longIntegers, true) : readJson(text, longIntegers);
}

/** The JSON text `text` laid out as JSON.stringify lays out a value with
 *  `gap` (white space between tokens dropped; with a gap, a line per member
 *  or element, indented by `indent` and a gap per level); strings and
 *  numbers stay as they are written. */
function layOut(text: string, gap: string, indent: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      const q = closingQuote(text, i);
      out += text.slice(i, q + 1);
      i = q;
    } else if (c === "{" || c === "[") {
      let k = i + 1;
      while (/[ \t\n\r]/.test(text[k] ?? "")) k++;
      if (text[k] === "}" || text[k] === "]") {
        out += c + text[k];
        i = k;
      } else {
        indent += gap;
        out += gap ? `${c}\n${indent}` : c;
      }
    } else if (c === "}" || c === "]") {
      indent = indent.slice(gap.length);
      out += gap ? `\n${indent}${c}` : c;
    } else if (c === ",") out += gap ? `,\n${indent}` : ",";
    else if (c === ":") out += gap ? ": " : ":";
    else if (c !== " " && c !== "\t" && c !== "\n" && c !== "\r") out += c;
  }
  return out;
}

/** JSON text of `value` as JSON.stringify(value, null, space) writes it,
 *  except that a BigInt is written as a JSON number with its digits, a
 *  JsonNumber as its text and a JsonText as its text (laid out anew when
 *  indenting). */
export function writeJson(value: unknown, space = 0): string {
  const gap = " ".repeat(space);
  const write = (v: unknown, key: string, indent: string): string | undefined => {
    if (typeof v === "bigint" || v instanceof JsonNumber) return v.toString();
    if (v instanceof JsonText) return gap ? layOut(v.text, gap, indent) : v.text;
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
