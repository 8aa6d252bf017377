import { describe, expect, it } from "vitest";
import { holdsSecret, pushHistory, readHistory } from "./history";

describe("secrets stay out of the command histories", () => {
  it.each([
    // Console commands with a credential member, at any depth, in any case.
    '{"cmd": "create_user", "user": "ann", "password": "hunter2"}',
    '{"cmd": "create_user", "user": "ann", "pwd": "hunter2", "roles": []}',
    '{"cmd": "update_user", "user": "ann", "newPassword": "x"}',
    '{"cmd": "auth", "mechanism": "plain", "passwd": "x"}',
    '{"cmd": "configure", "options": {"remote": {"API_TOKEN": "t"}}}',
    '{"cmd": "configure", "providers": [{"name": "a"}, {"client_secret": "s"}]}',
    '{"cmd": "login", "accessToken": "t"}',
    // A SQL statement that sets a password or a key, alone or inside a command.
    "CREATE USER ann PASSWORD 'x'",
    "alter user bob identified by 'pw'",
    "CREATE SECRET s (TYPE x, KEY 'k')",
    '{"cmd": "sql", "sql": "ALTER USER ann IDENTIFIED BY \'pw\'"}',
  ])("%s is never stored", (text) => {
    expect(holdsSecret(text)).toBe(true);
    const history = ["earlier"];
    expect(pushHistory(history, text)).toBe(history);
  });

  it.each([
    '{"cmd": "find", "collection": "tokens", "query": {"kind": "api-token"}}',
    '{"cmd": "find", "collection": "people", "query": {"name": "Pwdovic"}}',
    "SELECT password_hash FROM users",
    "SELECT token_count FROM stats",
    "{not json, token: 1}",
  ])("%s is stored: credential words only as values or parts of names", (text) => {
    expect(holdsSecret(text)).toBe(false);
    expect(pushHistory(["earlier"], text)).toEqual([text, "earlier"]);
  });

  it("reads a stored history without the secrets an earlier version kept, and refuses a list of non-texts", () => {
    const secret = '{"cmd": "create_user", "user": "ann", "password": "hunter2"}';
    localStorage.setItem("halden-test-history", JSON.stringify(["a", secret, "b"]));
    expect(readHistory("halden-test-history")).toEqual(["a", "b"]);
    localStorage.setItem("halden-test-history", '["a", 1]');
    expect(readHistory("halden-test-history")).toEqual([]);
    localStorage.removeItem("halden-test-history");
    expect(readHistory("halden-test-history")).toEqual([]);
  });

  it("walks deeply nested commands without overflowing the stack", () => {
    const deep = `${'{"a":'.repeat(20_000)}{"token": 1}${"}".repeat(20_000)}`;
    expect(holdsSecret(deep)).toBe(true);
  });
});
