// The command histories of the query console and the SQL workbench: texts,
// newest first, kept in local storage and so in the browser profile on disk.
// A text that may carry a password or another secret never goes in.

import { readJson } from "../providers/storage";

export const HISTORY_LIMIT = 50;

/** SQL that sets a password or a key: CREATE USER … PASSWORD, IDENTIFIED BY,
 *  CREATE SECRET. Whole words only, so "password_hash" is not one. */
const SECRET_WORDS = /\b(PASSWORD|IDENTIFIED|SECRET)\b/i;

/** Member names of a command that carry a credential ("password",
 *  "newPassword", "pwd", "client_secret", "token", …). */
const SECRET_MEMBER = /pass(?:word|wd)|pwd|secret|token/i;

/** Whether any object inside `value` has a member named like a credential.
 *  Walks with a list, not recursion, so deep nesting cannot overflow. */
function hasSecretMember(value: unknown): boolean {
  const pending: unknown[] = [value];
  while (pending.length > 0) {
    const v = pending.pop();
    if (typeof v !== "object" || v === null) continue;
    if (Array.isArray(v)) {
      pending.push(...v);
      continue;
    }
    for (const [key, member] of Object.entries(v)) {
      if (SECRET_MEMBER.test(key)) return true;
      pending.push(member);
    }
  }
  return false;
}

/** Whether a command text (a SQL statement or a JSON command) may carry a
 *  secret: it holds one of the SQL words PASSWORD, IDENTIFIED or SECRET, or it
 *  is JSON with a member named like a credential. */
export function holdsSecret(text: string): boolean {
  if (SECRET_WORDS.test(text)) return true;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return false;
  }
  return hasSecretMember(value);
}

/** The history after a successful run of `text`: the text first, then the
 *  former entries other than it, at most 50. A text that may carry a secret
 *  leaves the history as it is (the same list). */
export function pushHistory(history: string[], text: string): string[] {
  if (holdsSecret(text)) return history;
  return [text, ...history.filter((h) => h !== text)].slice(0, HISTORY_LIMIT);
}

/** The history stored under `key`. Unreadable JSON, or a value that is not a
 *  list of texts, reads as an empty list; an entry that may carry a secret
 *  (kept by an earlier version) is left out, so the next store drops it. */
export function readHistory(key: string): string[] {
  const stored = readJson<string[]>(key, [], (v) => Array.isArray(v) && v.every((e) => typeof e === "string"));
  return stored.filter((text) => !holdsSecret(text));
}

/** A history entry as the drop-down shows it: line breaks as blanks, cut to
 *  `chars` characters. */
export function historyLabel(text: string, chars: number): string {
  return text.replace(/\r\n|\r|\n/g, " ").slice(0, chars);
}
