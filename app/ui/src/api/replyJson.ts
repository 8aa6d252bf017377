// Reading a reply's JSON text without rounding long integers.
//
// JSON.parse turns every number into a JavaScript number, which holds an
// integer exactly only within ±(2^53−1); a reply may carry larger ones (a
// BIGINT key in a SQL row), and a rounded key would make an edit's WHERE
// clause name a different row. `parseReplyText` with `exactIntegers` reads
// every integer outside that range (digits only: no fraction, no exponent) as
// a string holding its exact decimal text, which the grids show as digits and
// the statement builders send as decimal text; every other value reads as
// JSON.parse reads it.
//
// Such an integer has at least 16 digits, so a text without a run of 16
// digits goes straight to JSON.parse (the check costs a fraction of the
// parse). Otherwise one pass over the text, stepping over strings whole,
// wraps each long integer token in quotes before JSON.parse; text that is not
// JSON is left for JSON.parse to refuse.

const SIXTEEN_DIGITS = new RegExp("\\d".repeat(16));
const SAFE_DIGITS = String(Number.MAX_SAFE_INTEGER); // 16 digits
const INTEGER_TOKEN = /^-?[1-9]\d*$/;

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const MINUS = 0x2d;

const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
/** A character that may follow the first one of a number token. */
const inNumber = (c: number) => isDigit(c) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === MINUS;

function isSafeDigits(digits: string): boolean {
  return digits.length < SAFE_DIGITS.length || (digits.length === SAFE_DIGITS.length && digits <= SAFE_DIGITS);
}

/** `text` with every integer token outside ±(2^53−1) put between quotes. */
function quoteLongIntegers(text: string): string {
  const n = text.length;
  let out = "";
  let copied = 0;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      // To the closing quote: the next quote preceded by an even number of
      // backslashes.
      let q = text.indexOf('"', i + 1);
      while (q > 0) {
        let b = q - 1;
        while (text.charCodeAt(b) === BACKSLASH) b--;
        if ((q - 1 - b) % 2 === 0) break;
        q = text.indexOf('"', q + 1);
      }
      i = q < 0 ? n : q + 1;
    } else if (isDigit(c) || c === MINUS) {
      const start = i;
      for (i++; i < n && inNumber(text.charCodeAt(i)); i++);
      const sign = c === MINUS ? 1 : 0;
      if (i - start - sign >= SAFE_DIGITS.length) {
        const token = text.slice(start, i);
        if (INTEGER_TOKEN.test(token) && !isSafeDigits(token.slice(sign))) {
          out += `${text.slice(copied, start)}"${token}"`;
          copied = i;
        }
      }
    } else {
      i++;
    }
  }
  return copied === 0 ? text : out + text.slice(copied);
}

/** Parses `text` like JSON.parse; with `exactIntegers`, integers outside
 *  ±(2^53−1) become strings holding their decimal text. Throws a SyntaxError
 *  on text that is not JSON. */
export function parseReplyText(text: string, exactIntegers: boolean): unknown {
  if (!exactIntegers || !SIXTEEN_DIGITS.test(text)) return JSON.parse(text);
  return JSON.parse(quoteLongIntegers(text));
}
