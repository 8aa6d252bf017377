// formatSql lays SQL text out one clause per line for reading; it changes only
// white space outside string literals and quoted names.

const CLAUSES = [
  "WITH",
  "SELECT",
  "FROM",
  "WHERE",
  "GROUP BY",
  "HAVING",
  "ORDER BY",
  "LIMIT",
  "OFFSET",
  "UNION ALL",
  "UNION",
  "LEFT JOIN",
  "RIGHT JOIN",
  "INNER JOIN",
  "FULL JOIN",
  "CROSS JOIN",
  "JOIN",
].map((k) => k.split(" "));

const SPACED_BEFORE_PAREN = new Set(["AS", "IN", "ON", "WITHIN", "GROUP", "AND", "OR", "NOT", "ALL", "BY", "VALUES", "RETURNING"]);

const isSpace = (c: string) => /\s/.test(c);

/** Reads a quoted run from `i` (at the opening `quote`) to its closing quote;
 *  a doubled quote stays inside, and for single quotes so does one preceded
 *  by a backslash. One left open runs to the end. */
function quotedEnd(text: string, i: number, quote: string): number {
  let j = i + 1;
  while (j < text.length) {
    if (text[j] === quote) {
      if (text[j + 1] === quote) {
        j += 2;
        continue;
      }
      if (!(quote === "'" && text[j - 1] === "\\")) return j + 1;
    }
    j++;
  }
  return text.length;
}

export function tokenize(text: string): string[] {
  const tokens: string[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (isSpace(c)) {
      i++;
    } else if (c === "'" || c === '"') {
      const end = quotedEnd(text, i, c);
      tokens.push(text.slice(i, end));
      i = end;
    } else if (c === "(" || c === ")" || c === ",") {
      tokens.push(c);
      i++;
    } else {
      let j = i;
      while (j < text.length && !isSpace(text[j]) && !"(),'\"".includes(text[j])) j++;
      tokens.push(text.slice(i, j));
      i = j;
    }
  }
  return tokens;
}

export function formatSql(input: string): string {
  const text = input.trim();
  if (!text) return "";
  const tokens = tokenize(text);
  const upper = tokens.map((t) => t.toUpperCase());
  let out = "";
  let level = 0;
  let lineStart = true;
  const stack: boolean[] = [];

  const trimTrailing = () => {
    out = out.replace(/[ \t]+$/, "");
  };
  const newLine = () => {
    trimTrailing();
    out += "\n" + "  ".repeat(level);
    lineStart = true;
  };
  const write = (s: string) => {
    out += s;
    lineStart = false;
  };
  const dropSpace = () => {
    if (!lineStart) trimTrailing();
  };
  const keywordsLive = () => stack.length === 0 || stack[stack.length - 1];

  for (let i = 0; i < tokens.length; ) {
    const tok = tokens[i];
    if (keywordsLive()) {
      const kw = CLAUSES.find((words) => words.every((w, k) => upper[i + k] === w));
      if (kw) {
        if (out !== "" && !lineStart) newLine();
        write(tokens.slice(i, i + kw.length).join(" ") + " ");
        i += kw.length;
        continue;
      }
    }
    if (tok === "(") {
      const next = upper[i + 1];
      const sub = next === "SELECT" || next === "WITH";
      if (!lineStart) {
        if (i > 0 && SPACED_BEFORE_PAREN.has(upper[i - 1])) {
          if (!out.endsWith(" ")) out += " ";
        } else {
          trimTrailing();
        }
      }
      write("(");
      stack.push(sub);
      if (sub) {
        level++;
        newLine();
      }
    } else if (tok === ")") {
      const sub = stack.pop() ?? false;
      if (sub) {
        level = Math.max(0, level - 1);
        newLine();
      }
      dropSpace();
      write(")");
    } else if (tok === ",") {
      dropSpace();
      write(",");
      if (stack.length === 0 || stack[stack.length - 1]) newLine();
      else write(" ");
    } else {
      if (!lineStart && !out.endsWith("(") && !out.endsWith(" ")) write(" ");
      write(tok);
      const next = tokens[i + 1];
      if (next !== undefined && next !== "," && next !== ")" && next !== "(") write(" ");
    }
    i++;
  }
  return out
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n+/g, "\n")
    .trim();
}
