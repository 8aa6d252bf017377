import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AppRoutes } from "../../App";
import { resetConnections, setTransport, type ConnectionStatus, type Json } from "../../api";
import { failWith, mockBackend } from "../../test/mockBackend";
import { pending } from "../../test/pending";
import { EMBEDDED, renderApp } from "../../test/render";
import {
  ttlZeroRemoved,
  cutText,
  editableText,
  expiryFoundNoKey,
  initialHost,
  keyCountLabel,
  newKeyCommand,
  readKeyDetail,
  renameable,
  renameInList,
  ttlCommand,
  type Arg,
} from "./marrow";
import {
  HASH_REMOVE_SCRIPT,
  HASH_VALUE_SCRIPT,
  LIST_REMOVE_SCRIPT,
  LIST_SET_SCRIPT,
  NEW_KEY_SCRIPT,
  ON_TYPE_SCRIPT,
  REMOVE_NAMED_SCRIPT,
  SCRIPTS_REFUSED,
  STRING_SAVE_SCRIPT,
  ZSET_REMOVE_SCRIPT,
  ZSET_SCORE_SCRIPT,
  editClosed,
  outcomeNotice,
  shownRowsArgs,
  readOutcome,
  refusesScripts,
} from "./edits";

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

describe("marrow helpers", () => {
  it.each<[string | undefined, string]>([
    ["ann@10.0.0.5:4444", "10.0.0.5"],
    ["10.0.0.5:4444", "10.0.0.5"],
    ["a@b@c:1", "b"],
    ["", "127.0.0.1"],
    [undefined, "127.0.0.1"],
    [":4444", "127.0.0.1"],
    ["/data/shop", "/data/shop"],
  ])("starts the host of detail %j at %j", (detail, host) => expect(initialHost(detail)).toBe(host));

  it("reads key details by kind", () => {
    expect(readKeyDetail({ type: "hash", ttl: -1, value: { kind: "hash", value: [["a", "1"], ["b", null]] } })).toMatchObject({
      kind: "hash",
      ttl: -1,
      pairs: [["a", "1"], ["b", ""]],
    });
    expect(readKeyDetail({ type: "string", ttl: null, value: { kind: "string", value: null } })).toMatchObject({ kind: "string", text: null });
    expect(readKeyDetail({ type: "stream", ttl: 5, value: { kind: "none", value: null } })).toMatchObject({ type: "stream", kind: "none" });
    expect(readKeyDetail(null)).toMatchObject({ type: "none", kind: "none", ttl: null });
  });

  const ZERO = ttlZeroRemoved("k");
  it.each<[string, string[], string]>([
    ["60", ["EXPIRE", "k", "60"], "TTL of k set to 60s"],
    ["0", ["EXPIRE", "k", "0"], ZERO],
    ["1e3", ["EXPIRE", "k", "1000"], "TTL of k set to 1000s"],
    ["60.0", ["EXPIRE", "k", "60"], "TTL of k set to 60s"],
    ["1.5e1", ["EXPIRE", "k", "15"], "TTL of k set to 15s"],
    ["2500e-2", ["EXPIRE", "k", "25"], "TTL of k set to 25s"],
    ["007", ["EXPIRE", "k", "7"], "TTL of k set to 7s"],
    ["0e5", ["EXPIRE", "k", "0"], ZERO],
    ["1e30", ["EXPIRE", "k", "1" + "0".repeat(30)], `TTL of k set to 1${"0".repeat(30)}s`],
    ["123456789012345678901", ["EXPIRE", "k", "123456789012345678901"], "TTL of k set to 123456789012345678901s"],
    ["2.9", ["PEXPIRE", "k", "2900"], "TTL of k set to 2.9s"],
    ["0.25", ["PEXPIRE", "k", "250"], "TTL of k set to 0.25s"],
    [".5", ["PEXPIRE", "k", "500"], "TTL of k set to 0.5s"],
    ["2.900", ["PEXPIRE", "k", "2900"], "TTL of k set to 2.9s"],
    ["1e-3", ["PEXPIRE", "k", "1"], "TTL of k set to 0.001s"],
    ["100.05", ["PEXPIRE", "k", "100050"], "TTL of k set to 100.05s"],
    ["12345678901234567890.5", ["PEXPIRE", "k", "12345678901234567890500"], "TTL of k set to 12345678901234567890.5s"],
    ["-5", ["PERSIST", "k"], "TTL of k removed"],
    ["-0.5", ["PERSIST", "k"], "TTL of k removed"],
    ["-2.0005", ["PERSIST", "k"], "TTL of k removed"],
    ["abc", ["PERSIST", "k"], "TTL of k removed"],
    ["1e", ["PERSIST", "k"], "TTL of k removed"],
    [".", ["PERSIST", "k"], "TTL of k removed"],
    ["", ["PERSIST", "k"], "TTL of k removed"],
  ])("Set (s) with %j sends %j", (field, args, notice) =>
    expect(ttlCommand("k", field)).toEqual(notice === ZERO ? { args, notice, removes: true } : { args, notice }),
  );

  it.each<[string, string]>([
    ["2.0005", "TTL must be a whole number of milliseconds"],
    ["1e-4", "TTL must be a whole number of milliseconds"],
    ["0.00005e1", "TTL must be a whole number of milliseconds"],
    ["1e999999999", "TTL is too large"],
  ])("Set (s) with %j is refused: %j", (field, error) => expect(ttlCommand("k", field)).toEqual({ error }));

  // [command, its reply, the EXISTS reply (undefined: no EXISTS is sent), whether the key was gone]
  it.each<[Arg[], Json, Json | undefined, boolean]>([
    [["EXPIRE", "k", "60"], 1, undefined, false],
    [["EXPIRE", "k", "60"], 0, undefined, true],
    [["PEXPIRE", "k", "2900"], 0, undefined, true],
    [["PERSIST", "k"], 1, undefined, false],
    [["PERSIST", "k"], 0, 1, false],
    [["PERSIST", "k"], 0, 0, true],
  ])("%j answered %j (EXISTS %j): key gone %j", async (args, reply, exists, gone) => {
    const sent: Arg[][] = [];
    const send = async (a: readonly Arg[]) => (sent.push([...a]), exists ?? null);
    expect(await expiryFoundNoKey(args, reply, send)).toBe(gone);
    expect(sent).toEqual(exists === undefined ? [] : [["EXISTS", "k"]]);
  });

  it("builds the new-key commands", () => {
    expect(newKeyCommand("string", "k", "", "")).toEqual({ args: ["SET", "k", "", "NX"] });
    expect(newKeyCommand("hash", "k", "f", "v")).toEqual({ args: ["HSET", "k", "f", "v"] });
    expect(newKeyCommand("list", "k", "x", "ignored")).toEqual({ args: ["RPUSH", "k", "x"] });
    expect(newKeyCommand("set", "k", "m", "")).toEqual({ args: ["SADD", "k", "m"] });
    expect(newKeyCommand("zset", "k", "m", "")).toEqual({ args: ["ZADD", "k", "0", "m"] });
    expect(newKeyCommand("zset", "k", "m", "2.5")).toEqual({ args: ["ZADD", "k", "2.5", "m"] });
    expect(newKeyCommand("list", "k", "", "")).toEqual({ error: "list needs an initial first element" });
    expect(newKeyCommand("hash", "k", "", "v")).toEqual({ error: "hash needs an initial field" });
  });

  it.each<[string, boolean, boolean]>([
    ["plain", true, true],
    ["two\nlines", true, false],
    ["carriage\rreturn", false, false],
    ["a\r\nb", false, false],
  ])("%j is kept by a text box: %j, by a one-line input: %j", (text, box, line) => {
    expect(editableText(text, true)).toBe(box);
    expect(editableText(text, false)).toBe(line);
    expect(renameable({ text })).toBe(line);
    expect(renameable({ text, bytes: "YQ==" })).toBe(false);
  });

  // Keys by their text; "a~" stands for a key named "a" with other bytes.
  const keys = (names: string) => names.split(",").filter((n) => n !== "").map((n) => (n.endsWith("~") ? { text: n.slice(0, -1), bytes: "Yf8=" } : { text: n }));
  it.each([
    ["a,b,c", "z", "z,b,c"],
    // The target already listed: shown once, where the old name stood.
    ["a,b,z,c", "z", "z,b,c"],
    ["b,z,a", "z", "b,z"],
    // The old name listed twice (a scan may give a key twice).
    ["a,b,a", "z", "z,b"],
    // Another key shown with the same text is another key.
    ["a,z~,b", "z", "z,z~,b"],
    ["a~,a,b", "z", "a~,z,b"],
    // The old name no longer listed: the target stays where it was, once.
    ["b,z,z", "z", "b,z"],
    ["b,c", "z", "b,c"],
  ])("after renaming a in [%s] to %j the list is [%s]", (before, to, after) => {
    expect(renameInList(keys(before), { text: "a" }, to)).toEqual(keys(after));
  });

  // [text, the start shown (null: whole), its length in bytes]: at most
  // 256 KiB of UTF-8, never half a character.
  it.each<[string, string, number | null, number]>([
    ["256 KiB of ASCII", "x".repeat(262144), null, 262144],
    ["one byte more", "x".repeat(262145), 262144, 262145],
    ["two-byte characters", "é".repeat(150000), 131072, 300000],
    ["four-byte characters", "x" + "😀".repeat(65536), 1 + 2 * 65535, 1 + 4 * 65536],
  ])("a value of %s is shown cut: %#", (_, text, start, bytes) => {
    const cut = cutText(text);
    expect(cut === null ? null : cut.start.length).toBe(start);
    if (cut !== null) {
      expect(cut.bytes).toBe(bytes);
      expect(text.startsWith(cut.start)).toBe(true);
    }
  });

  it("counts keys", () => {
    expect(keyCountLabel(1)).toBe("1 key");
    expect(keyCountLabel(0)).toBe("0 keys");
  });
});

it("reads what a change script did, and says why it changed nothing", () => {
  expect(["done", "gone", "type", "changed", "value"].map(readOutcome)).toEqual(["done", "gone", "type", "changed", "value"]);
  expect(() => readOutcome("OK")).toThrow('Unexpected reply from the server: "OK"');
  expect(() => readOutcome(1)).toThrow("Unexpected reply from the server: 1");
  expect(outcomeNotice("changed", "list", "k")).toBe("The list at key k changed since it was read: nothing was changed, and it is shown as it is now");
  expect(outcomeNotice("type", "zset", "k")).toBe("Key k is no longer a sorted set: nothing was changed, and it is shown as it is now");
  expect(outcomeNotice("type", "string", { text: "\uFFFDk", bytes: "ff6b" })).toBe("Key \uFFFDk is no longer a string: nothing was changed, and it is shown as it is now");
  expect(outcomeNotice("value", "hash", "k")).toBe("The value of key k changed since it was read: nothing was changed, and it is shown as it is now");
});

// The page shown, as the list scripts compare it: each row by its text, a
// row that is not UTF-8 by its length, a row too long for its cell by its
// length and the start shown.
it("gives the list scripts the page shown, each row as the page holds it", () => {
  expect(shownRowsArgs({ offset: 0, items: ["a", "", "b b"] })).toEqual(["0", "ttt", "a", "", "b b"]);
  expect(
    shownRowsArgs({
      offset: 300,
      items: ["a", "\uFFFD", "long…whole", "b"],
      binary: new Map([["/1", 2]]),
      long: new Map([["/2", { start: "long…", bytes: 300_000 }]]),
    }),
  ).toEqual(["300", "tbct", "a", "2", "300000", "long…", "b"]);
});

// [the server's error, whether it refuses scripts]
it.each<[string, boolean]>([
  ["ERR unknown command 'EVAL', with args beginning with: 'local key = KEYS[1] ' '1' ", true],
  ["ERR unknown command `EVAL`, with args beginning with: `return 1`, `0`, ", true],
  ["NOPERM this user has no permissions to run the 'eval' command", true],
  ["NOPERM User ann has no permissions to run the 'eval' command", true],
  ["NOPERM No permissions to access a key", false],
  ["ERR unknown command 'EVALX', with args beginning with: ", false],
  ["WRONGTYPE Operation against a key holding the wrong kind of value", false],
])("%j refuses scripts: %j", (error, refused) => expect(refusesScripts(error)).toBe(refused));

// A change script by a short name, for readable expectations.
const SCRIPT_NAMES = new Map([
  [LIST_SET_SCRIPT, "list set"],
  [LIST_REMOVE_SCRIPT, "list remove"],
  [HASH_VALUE_SCRIPT, "hash value"],
  [HASH_REMOVE_SCRIPT, "hash remove"],
  [ZSET_SCORE_SCRIPT, "zset score"],
  [ZSET_REMOVE_SCRIPT, "zset remove"],
  [STRING_SAVE_SCRIPT, "save string"],
  [NEW_KEY_SCRIPT, "new key"],
  [REMOVE_NAMED_SCRIPT, "remove named"],
  [ON_TYPE_SCRIPT, "on type"],
]);
const named = (args: string[]) => (args[0] === "EVAL" && SCRIPT_NAMES.has(args[1]) ? [SCRIPT_NAMES.get(args[1])!, ...args.slice(3)] : args);

/** A small key space behind the Marrow commands. Change scripts answer
 *  "done"; `execs` holds every command sent, scripts by their short names. */
function fakeMarrow(details: Record<string, Json>, extra: Record<string, unknown> = {}) {
  const execs: string[][] = [];
  const backend = mockBackend({
    list_databases: ["halden"],
    marrow_status: { connected: true, detail: "127.0.0.1:6379" },
    marrow_scan: ({ cursor }: Record<string, unknown>) =>
      cursor === "0" ? { cursor: "7", keys: ["a", "b"] } : { cursor: "0", keys: ["b", "c"] },
    marrow_get: ({ key }: Record<string, unknown>) => details[String(key)] ?? { type: "none", ttl: -2, value: { kind: "none", value: null } },
    // Every name is free.
    marrow_exec: ({ args }: Record<string, unknown>) => {
      const sent = args as string[];
      execs.push(named(sent));
      return sent[0] === "EXISTS" ? 0 : SCRIPT_NAMES.has(sent[1]) ? "done" : "OK";
    },
    marrow_del: 1,
    marrow_disconnect: null,
    ...extra,
  });
  return { backend, execs };
}

const click = (name: string, scope: HTMLElement = document.body) =>
  act(async () => fireEvent.click(within(scope).getByRole("button", { name })));
const keyList = () => screen.getByRole("list", { name: "Keys" });
const chooseKey = (name: string) =>
  act(async () => fireEvent.click(within(keyList()).getAllByText(name, { normalizer: (t) => t })[0]));

function open(status: ConnectionStatus = EMBEDDED) {
  renderApp(<AppRoutes />, { path: "/marrow", status });
}

describe("MarrowView", () => {
  it("connect form: host from the database detail, port 6379; connect does not scan", async () => {
    const { backend } = fakeMarrow({}, { marrow_status: { connected: false }, marrow_connect: { connected: true, detail: "10.0.0.5:6380", dbsize: 3 } });
    open({ connected: true, mode: "client", detail: "ann@10.0.0.5:4444" });
    expect(screen.getByText("Connect to the Marrow port (RESP / Redis protocol)")).toBeInTheDocument();
    expect(screen.getByLabelText("Host")).toHaveValue("10.0.0.5");
    expect(screen.getByLabelText("Port")).toHaveValue(6379);
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "6380" } });
    await click("Connect");
    expect(backend.of("marrow_connect")[0].json).toBe('{"host":"10.0.0.5","port":6380}');
    expect(screen.getByText("10.0.0.5:6380")).toBeInTheDocument();
    expect(screen.getByText("No keys — press Scan")).toBeInTheDocument();
    expect(backend.of("marrow_scan")).toHaveLength(0);
  });

  it("a failed connect shows its error; an empty port sends no number", async () => {
    const { backend } = fakeMarrow({}, { marrow_status: failWith("boom"), marrow_connect: failWith("connect 127.0.0.1:1: Connection refused") });
    open({ connected: true, mode: "client", detail: "" });
    expect(screen.getByLabelText("Host")).toHaveValue("127.0.0.1");
    fireEvent.change(screen.getByLabelText("Port"), { target: { value: "" } });
    await click("Connect");
    expect(backend.of("marrow_connect")[0].json).toBe('{"host":"127.0.0.1","port":null}');
    expect(screen.getByText("connect 127.0.0.1:1: Connection refused")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Connect" })).toBeEnabled();
  });

  it("finds a held connection; scans afresh and appends with Load more (duplicates kept)", async () => {
    const { backend } = fakeMarrow({});
    open();
    expect(await screen.findByText("127.0.0.1:6379")).toBeInTheDocument();
    expect(screen.getByTestId("key-count")).toHaveTextContent("0 keys");
    fireEvent.change(screen.getByLabelText("Pattern"), { target: { value: "" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Pattern"), { key: "Enter" }));
    expect(backend.of("marrow_scan")[0].json).toBe('{"cursor":"0","pattern":""}');
    await click("Load more");
    expect(backend.of("marrow_scan")[1].json).toBe('{"cursor":"7","pattern":""}');
    expect(within(keyList()).getAllByRole("listitem").map((k) => k.textContent)).toEqual(["a", "b", "b", "c"]);
    expect(screen.getByTestId("key-count")).toHaveTextContent("4 keys");
    expect(screen.queryByRole("button", { name: "Load more" })).toBeNull();
    await click("Scan");
    expect(within(keyList()).getAllByRole("listitem")).toHaveLength(2);

    // The view's own Disconnect (the header's drops the database connection).
    await click("Disconnect", document.querySelector<HTMLElement>(".marrow-main")!);
    expect(backend.of("marrow_disconnect")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Connect" })).toBeInTheDocument();
  });

  it("a failed Disconnect still leaves nothing of the first server: after connecting to another, its key is not shown", async () => {
    const { backend, execs } = fakeMarrow(
      { a: { type: "string", ttl: -1, value: { kind: "string", value: "from-first" } } },
      { marrow_disconnect: failWith("not connected"), marrow_connect: { connected: true, detail: "10.0.0.9:6379", dbsize: 0 } },
    );
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey("a");
    expect(screen.getByLabelText("String value")).toHaveValue("from-first");
    await click("Disconnect", document.querySelector<HTMLElement>(".marrow-main")!);
        await click("Connect");
    expect(await screen.findByText("10.0.0.9:6379")).toBeInTheDocument();
    expect(screen.getByText("Select a key")).toBeInTheDocument();
    expect(screen.queryByLabelText("String value")).toBeNull();
    expect(screen.queryByTestId("toast")).toBeNull();
    expect(execs).toEqual([]);
    expect(backend.of("marrow_get")).toHaveLength(1);
  });

  it("shows a string, saves it, and sets and removes its time to live", async () => {
    const { execs } = fakeMarrow({ a: { type: "string", ttl: 42, value: { kind: "string", value: "hello" } } });
    open();
    await screen.findByText("127.0.0.1:6379");
    expect(screen.getByText("Select a key")).toBeInTheDocument();
    await click("Scan");
    await chooseKey("a");
    expect(screen.getByText("TTL 42s")).toBeInTheDocument();
    const ttl = screen.getByLabelText("TTL seconds");
    expect(ttl).toHaveAttribute("placeholder", "42s");
    const text = screen.getByLabelText("String value");
    expect(text).toHaveValue("hello");
    fireEvent.change(text, { target: { value: "bye" } });
    // The unsaved text outlasts a change of the time to live, and the save
    // compares the value it was edited from.
    fireEvent.change(ttl, { target: { value: "60" } });
    await click("Set (s)");
    expect(screen.getByText("TTL of a set to 60s")).toBeInTheDocument();
    expect(ttl).toHaveValue(null);
    expect(screen.getByLabelText("String value")).toHaveValue("bye");
    await click("Save");
    fireEvent.change(ttl, { target: { value: "2.9" } });
    await click("Set (s)");
    expect(screen.getByText("TTL of a set to 2.9s")).toBeInTheDocument();
    // A time finer than a millisecond is refused, the field kept.
    fireEvent.change(ttl, { target: { value: "2.0005" } });
    await click("Set (s)");
    expect(screen.getByText("TTL must be a whole number of milliseconds")).toBeInTheDocument();
    expect(ttl).toHaveValue(2.0005);
    fireEvent.change(ttl, { target: { value: "-5" } });
    await click("Set (s)");
    fireEvent.change(ttl, { target: { value: "60" } });
    await click("Persist");
    expect(execs).toEqual([
      ["EXPIRE", "a", "60"],
      ["save string", "a", "string", "hello", "bye"],
      ["PEXPIRE", "a", "2900"],
      ["PERSIST", "a"],
      ["PERSIST", "a"],
    ]);
    expect(screen.getAllByText("TTL of a removed")).toHaveLength(2);
  });

  it("edits a hash inline: Enter sends a changed value, Escape sends nothing; adds and deletes fields", async () => {
    const { execs } = fakeMarrow({ a: { type: "hash", ttl: -1, value: { kind: "hash", value: [["f1", "v1"]] } } });
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey("a");
    expect(screen.getByLabelText("TTL seconds")).toHaveAttribute("placeholder", "no expiry");
    expect(screen.queryByText(/^TTL -?\d+s$/)).toBeNull();
    const cell = screen.getByTitle("Double-click to edit");
    fireEvent.doubleClick(cell);
    const input = screen.getByLabelText("Edit value");
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "v2" } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    fireEvent.doubleClick(screen.getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "zzz" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Edit value"), { key: "Escape" }));
    fireEvent.doubleClick(screen.getByTitle("Double-click to edit"));
    await act(async () => fireEvent.blur(screen.getByLabelText("Edit value")));

    expect(screen.getByRole("button", { name: "Add" })).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("field"), { target: { value: "f2" } });
    fireEvent.change(screen.getByPlaceholderText("value"), { target: { value: "x" } });
    await click("Add");
    expect(screen.getByPlaceholderText("field")).toHaveValue("");
    await act(async () => fireEvent.click(screen.getByTitle("Delete field")));
    expect(execs).toEqual([
      ["hash value", "a", "hash", "f1", "v1", "v2"],
      ["on type", "a", "hash", "HSET", "f2", "x"],
      ["hash remove", "a", "hash", "f1", "v1"],
    ]);
  });

  it("a change that ends after another key was chosen loads nothing: the page shows and acts on the chosen key", async () => {
    const hash = (v: string) => ({ type: "hash", ttl: -1, value: { kind: "hash", value: [["f", v]] } });
    const saved = pending<Json>();
    const { backend, execs } = fakeMarrow({ "r:A": hash("a1"), "r:B": hash("b1") }, {
      marrow_scan: { cursor: "0", keys: ["r:A", "r:B"] },
    });
    backend.handlers.marrow_exec = ({ args }: Record<string, unknown>) => (execs.push(named(args as string[])), saved.promise);
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey("r:A");
    fireEvent.doubleClick(screen.getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "a2" } });
    // Leaving the input commits the edit; the click then chooses "r:B".
    await act(async () => fireEvent.blur(screen.getByLabelText("Edit value")));
    await chooseKey("r:B");
    const reads = backend.of("marrow_get").length;
    await act(async () => saved.resolve("done"));
    expect(execs).toEqual([["hash value", "r:A", "hash", "f", "a1", "a2"]]);
    expect(backend.of("marrow_get")).toHaveLength(reads);
    expect(document.querySelector(".key-name")!.textContent).toBe("r:B");
    expect(document.querySelector(".key-row.active")!.textContent).toBe("r:B");
    await click("Delete key");
    expect(backend.of("marrow_del").map((c) => c.json)).toEqual(['{"key":"r:B"}']);
  });

  it("list: an element set and removed by its position and value, push front and back", async () => {
    const { execs } = fakeMarrow({ l: { type: "list", ttl: -1, value: { kind: "list", value: ["a", "b", "a"] } } }, {
      marrow_scan: { cursor: "0", keys: ["l"] },
    });
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey("l");
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getAllByRole("cell")[0].textContent)).toEqual(["0", "1", "2"]);
    await act(async () => fireEvent.click(within(rows[2]).getByTitle("Remove element")));
    fireEvent.doubleClick(within(rows[1]).getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "B" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Edit value"), { key: "Enter" }));
    expect(screen.getByRole("button", { name: "Push front" })).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("value"), { target: { value: "x" } });
    await click("Push front");
    fireEvent.change(screen.getByPlaceholderText("value"), { target: { value: "y" } });
    await click("Push back");
    expect(execs).toEqual([
      ["list remove", "l", "list", "2", "a", "3", "0", "ttt", "a", "b", "a"],
      ["list set", "l", "list", "1", "b", "3", "B", "0", "ttt", "a", "b", "a"],
      ["on type", "l", "list", "LPUSH", "x"],
      ["on type", "l", "list", "RPUSH", "y"],
    ]);
  });

  it("zset and set editors; an unsupported type; a failed change keeps the add fields", async () => {
    const { execs } = fakeMarrow(
      {
        z: { type: "zset", ttl: -1, value: { kind: "zset", value: [["m", "1"]] } },
        s: { type: "set", ttl: -1, value: { kind: "set", value: ["x"] } },
        st: { type: "stream", ttl: 7, value: { kind: "none", value: null } },
      },
      { marrow_scan: { cursor: "0", keys: ["z", "s", "st"] } },
    );
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey("z");
    fireEvent.doubleClick(screen.getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "3" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Edit value"), { key: "Enter" }));
    fireEvent.change(screen.getByPlaceholderText("member"), { target: { value: "n" } });
    await click("Add");
    await act(async () => fireEvent.click(screen.getByTitle("Remove member")));

    await chooseKey("s");
    fireEvent.change(screen.getByPlaceholderText("member"), { target: { value: "y" } });
    await click("Add");
    await act(async () => fireEvent.click(screen.getByTitle("Remove member")));
    expect(execs).toEqual([
      ["zset score", "z", "zset", "m", "1", "3"],
      ["on type", "z", "zset", "ZADD", "0", "n"],
      ["zset remove", "z", "zset", "m", "1"],
      ["on type", "s", "set", "SADD", "y"],
      ["remove named", "s", "set", "SREM", "x"],
    ]);

    await chooseKey("st");
    expect(screen.getByText("Unsupported type")).toBeInTheDocument();
    expect(screen.getByText("stream")).toBeInTheDocument();
    expect(screen.getByText("TTL 7s")).toBeInTheDocument();

    await chooseKey("s");
    mockBackend({ marrow_exec: failWith("WRONGTYPE Operation against a key holding the wrong kind of value") });
    fireEvent.change(screen.getByPlaceholderText("member"), { target: { value: "q" } });
    await click("Add");
    expect(screen.getByText(/^Change of key s failed: WRONGTYPE/)).toBeInTheDocument();
    expect(screen.getByPlaceholderText("member")).toHaveValue("q");
  });

  it("renames to the name as typed (same name and blanks send nothing) and deletes without confirmation", async () => {
    const details = { "a ": { type: "string", ttl: -1, value: { kind: "string", value: "1" } } };
    const { backend, execs } = fakeMarrow(details, { marrow_scan: { cursor: "0", keys: ["a ", "b", "a "] } });
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey("a ");
    await click("Rename");
    const name = screen.getByLabelText("New key name");
    expect(name).toHaveValue("a ");
    // Unchanged, with its trailing blank: nothing is sent.
    await click("Rename", screen.getByRole("dialog"));
    expect(execs).toEqual([]);
    await click("Rename");
    fireEvent.change(screen.getByLabelText("New key name"), { target: { value: "   " } });
    expect(within(screen.getByRole("dialog")).getByRole("button", { name: "Rename" })).toBeDisabled();
    fireEvent.keyDown(screen.getByLabelText("New key name"), { key: "Enter" });
    expect(execs).toEqual([]);
    fireEvent.change(screen.getByLabelText("New key name"), { target: { value: "  z " } });
    await click("Rename", screen.getByRole("dialog"));
    expect(execs).toEqual([["RENAME", "a ", "  z "]]);
    // The notice names both names as they are, blanks and all.
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toContain("Renamed a  to   z ");
    // The key listed twice by the scan is listed once after the rename.
    expect(within(keyList()).getAllByRole("listitem").map((k) => k.textContent)).toEqual(["  z ", "b"]);
    expect(backend.of("marrow_get").at(-1)!.json).toBe('{"key":"  z ","offset":0,"count":100}');

    await click("Delete key");
    expect(backend.of("marrow_del")[0].json).toBe('{"key":"  z "}');
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toContain("Deleted   z ");
    expect(within(keyList()).getAllByRole("listitem").map((k) => k.textContent)).toEqual(["b"]);
    expect(screen.getByText("Select a key")).toBeInTheDocument();
  });

  it("new key: labels by type, the empty first value refused, created key scanned and chosen", async () => {
    const { backend, execs } = fakeMarrow({ "my:z": { type: "zset", ttl: -1, value: { kind: "zset", value: [["m", "0"]] } } });
    open();
    await screen.findByText("127.0.0.1:6379");
    fireEvent.click(screen.getByTitle("New key"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("New key")).toBeInTheDocument();
    expect(document.activeElement).toBe(screen.getByLabelText("Key"));
    expect(within(dialog).getByRole("button", { name: "Create" })).toBeDisabled();
    expect(within(dialog).getByLabelText("value")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "list" }));
    expect(within(dialog).getByLabelText("first element")).toBeInTheDocument();
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: " my:z " } });
    await click("Create", dialog);
    expect(screen.getByText("list needs an initial first element")).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole("button", { name: "zset" }));
    expect(within(dialog).getByLabelText("member")).toBeInTheDocument();
    fireEvent.change(within(dialog).getByLabelText("member"), { target: { value: "m" } });
    expect(within(dialog).getByLabelText("score")).toHaveValue("");
    await click("Create", dialog);
    expect(execs).toEqual([["new key", "my:z", "ZADD", "0", "m"]]);
    expect(screen.getByText("Key my:z created")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.of("marrow_scan")[0].json).toBe('{"cursor":"0","pattern":"*"}');
    expect(backend.of("marrow_get")[0].json).toBe('{"key":"my:z","offset":0,"count":100}');
    expect(screen.getByText("my:z", { selector: ".key-name" })).toBeInTheDocument();
  });

  // The server holds "taken" (of any type): SET … NX answers nil, the
  // new-key script "taken".
  it.each<[string, string[]]>([
    ["string", ["SET", "taken", "x", "NX"]],
    ["hash", ["new key", "taken", "HSET", "x", ""]],
    ["list", ["new key", "taken", "RPUSH", "x"]],
    ["set", ["new key", "taken", "SADD", "x"]],
    ["zset", ["new key", "taken", "ZADD", "0", "x"]],
  ])("new key: a %s under a name in use is refused with nothing changed, the dialog kept", async (type, sent) => {
    const execs: string[][] = [];
    const { backend } = fakeMarrow(
      {},
      { marrow_exec: ({ args }: Record<string, unknown>) => (execs.push(named(args as string[])), (args as string[])[0] === "EVAL" ? "taken" : null) },
    );
    open();
    await screen.findByText("127.0.0.1:6379");
    fireEvent.click(screen.getByTitle("New key"));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: type }));
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: "taken" } });
    fireEvent.change(dialog.querySelector("#new-key-first")!, { target: { value: "x" } });
    await click("Create", dialog);
    expect(execs).toEqual([sent]);
    expect(screen.getByText('Create key taken failed: Key "taken" already exists')).toBeInTheDocument();
    expect(screen.queryByText(/^Key .* created$/)).toBeNull();
    expect(screen.getByRole("dialog")).toBe(dialog);
    expect(within(dialog).getByRole("button", { name: "Create" })).toBeEnabled();
    expect(backend.of("marrow_scan")).toHaveLength(0);
    expect(backend.of("marrow_get")).toHaveLength(0);
  });

  it("new key: a string under a free name is set with NX and created", async () => {
    const { execs } = fakeMarrow({});
    open();
    await screen.findByText("127.0.0.1:6379");
    fireEvent.click(screen.getByTitle("New key"));
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: "fresh" } });
    fireEvent.change(screen.getByLabelText("value"), { target: { value: "x" } });
    await click("Create", screen.getByRole("dialog"));
    expect(execs).toEqual([["SET", "fresh", "x", "NX"]]);
    expect(screen.getByText("Key fresh created")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  /** The view connected, scanned, and `key` chosen. */
  async function showKey(details: Record<string, Json>, key: string, extra: Record<string, unknown> = {}) {
    const fake = fakeMarrow(details, { marrow_scan: { cursor: "0", keys: Object.keys(details) }, ...extra });
    open();
    await screen.findByText("127.0.0.1:6379");
    await click("Scan");
    await chooseKey(key);
    return fake;
  }
  const string = (value: string, more: Record<string, Json> = {}): Json => ({ type: "string", ttl: -1, value: { kind: "string", value, ...more } });

  // An in-place edit begun while the key's reload (after Set (s)) is on its
  // way, which brings another client's change: the edit goes on, and its
  // commit compares what the user saw when it began (the value, the type the
  // script checks, a list's length and page), never the row as shown again, even when
  // another client made the key one of another type with the same element.
  // [kind, kind the reload brings, value read first, value the reload brings, row, text typed, the change sent]
  it.each<[string, string, Json, Json, number, string, string[]]>([
    ["hash", "hash", [["f", "1"], ["g", "2"]], [["f", "theirs"], ["g", "2"]], 0, "10", ["hash value", "k", "hash", "f", "1", "10"]],
    ["list", "list", ["a", "b", "c"], ["x", "a", "b", "c"], 1, "b!", ["list set", "k", "list", "1", "b", "3", "b!", "0", "ttt", "a", "b", "c"]],
    ["zset", "zset", [["m", "1"]], [["m", "1.5"]], 0, "5", ["zset score", "k", "zset", "m", "1", "5"]],
    ["hash", "zset", [["m", "1"]], [["m", "1"]], 0, "5", ["hash value", "k", "hash", "m", "1", "5"]],
    ["zset", "hash", [["m", "1"]], [["m", "1"]], 0, "5", ["zset score", "k", "zset", "m", "1", "5"]],
  ])("a %s edit begun during a reload that brings a %s compares what was shown when it began", async (kind, reloadedKind, first, reloaded, row, typed, sent) => {
    const detail = (value: Json, ttl: number, type = kind): Json => ({ type, ttl, value: { kind: type, value } });
    const reload = pending<Json>();
    const { backend, execs } = await showKey({ k: detail(first, -1) }, "k");
    backend.handlers.marrow_get = () => reload.promise;
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "600" } });
    await click("Set (s)");
    expect(backend.of("marrow_get")).toHaveLength(2);
    const cell = within(screen.getAllByRole("row")[row + 1]).getByTitle("Double-click to edit");
    fireEvent.doubleClick(cell);
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: typed } });
    await act(async () => reload.resolve(detail(reloaded, 600, reloadedKind)));
    expect(screen.getByText("TTL 600s")).toBeInTheDocument();
    expect(screen.getByLabelText("Edit value")).toHaveValue(typed);
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Edit value"), { key: "Enter" }));
    expect(execs).toEqual([["EXPIRE", "k", "600"], sent]);
  });

  // An in-place edit whose cell the reload no longer shows for editing: the
  // edit is closed with a notice that quotes the text typed, and nothing is
  // written. [what the reload brings, kind read first, value read first, the detail the reload brings]
  it.each<[string, string, Json, Json]>([
    ["a string under the name", "list", ["a", "b"], string("now a string", {})],
    ["a list under the name", "hash", [["f", "1"]], { type: "list", value: { kind: "list", value: ["f"] } }],
    ["the value grown past 256 KiB", "hash", [["f", "1"]], { type: "hash", value: { kind: "hash", value: [["f", "x".repeat(300_000)]] } }],
    ["the element no longer UTF-8", "list", ["a"], { type: "list", value: { kind: "list", value: ["\uFFFD"], binary: [{ at: "/0", length: 1 }] } }],
    ["no key", "list", ["a"], { type: "none", value: { kind: "none", value: null } }],
  ])("an in-place edit that a reload bringing %s takes away is closed with a notice, and nothing is written", async (_, kind, first, reloaded) => {
    const { backend, execs } = await showKey({ k: { type: kind, ttl: -1, value: { kind, value: first } } }, "k");
    const reload = pending<Json>();
    backend.handlers.marrow_get = () => reload.promise;
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "600" } });
    await click("Set (s)");
    fireEvent.doubleClick(within(screen.getAllByRole("row")[1]).getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "mine" } });
    await act(async () => reload.resolve({ ...(reloaded as Record<string, Json>), ttl: 600 }));
    expect(screen.getByText("TTL 600s")).toBeInTheDocument();
    expect(screen.queryByLabelText("Edit value")).toBeNull();
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual(["TTL of k set to 600s", editClosed("mine", "k")]);
    expect(execs).toEqual([["EXPIRE", "k", "600"]]);
  });

  // The same for a string's edit, which outlasts a reload only while the
  // value read can be edited here. [what the reload brings, its detail]
  it.each<[string, Json]>([
    ["a list under the name", { type: "list", ttl: 600, value: { kind: "list", value: ["a"] } }],
    ["a value grown past 256 KiB", string("x".repeat(50), { length: 300_000, cut: true })],
    ["a value that is not UTF-8", string("\uFFFD", { length: 1, binary: [{ at: "", length: 1 }] })],
  ])("a string's edit that a reload bringing %s takes away is closed with a notice, and nothing is written", async (_, reloaded) => {
    const { backend } = await showKey({ a: string("v") }, "a", { marrow_exec: 1 });
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!" } });
    backend.handlers.marrow_get = reloaded;
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "600" } });
    await click("Set (s)");
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual(["TTL of a set to 600s", editClosed("v!", "a")]);
    expect(backend.of("marrow_exec").map((c) => c.json)).toEqual(['{"args":["EXPIRE","a","600"]}']);
    // Read the same again, the string shows as stored, the edit gone.
    backend.handlers.marrow_get = string("v");
    await click("Persist");
    expect(screen.getByLabelText("String value")).toHaveValue("v");
  });

  it("an edit ended before its row goes is not told as closed; a long text is quoted by its start", async () => {
    const { backend, execs } = await showKey({ k: { type: "list", ttl: -1, value: { kind: "list", value: ["a"] } } }, "k");
    backend.handlers.marrow_get = string("now a string");
    fireEvent.doubleClick(screen.getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "A" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Edit value"), { key: "Enter" }));
    expect(screen.getByLabelText("String value")).toHaveValue("now a string");
    expect(execs).toEqual([["list set", "k", "list", "0", "a", "1", "A", "0", "t", "a"]]);
    expect(screen.queryAllByTestId("toast")).toEqual([]);
    expect(editClosed("y".repeat(500), "k")).toMatch(/^Your edit of key k was closed: /);
    expect(editClosed("y".repeat(500), "k")).toContain(`your text was "${"y".repeat(200)}…"`);
  });

  it("an in-place edit that goes with a lost connection is not told as closed: the Disconnected line says why", async () => {
    const { backend } = await showKey({ k: { type: "list", ttl: -1, value: { kind: "list", value: ["a"] } } }, "k", { marrow_exec: failWith(TIMED_OUT) });
    backend.handlers.marrow_status = { connected: false, lost: TIMED_OUT };
    const expire = pending<Json>();
    backend.handlers.marrow_exec = () => expire.promise;
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "600" } });
    await click("Set (s)");
    fireEvent.doubleClick(screen.getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "mine" } });
    await act(async () => expire.reject(TIMED_OUT));
    expect(screen.getByRole("alert")).toHaveTextContent(`Disconnected from 127.0.0.1:6379: ${TIMED_OUT}`);
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual([`Expiry of key k failed: ${TIMED_OUT}`]);
  });

  it("the Disconnected line names its reason when the view is shown again, and after the page is reloaded", async () => {
    const LOST = "no reply within 15 s: the command's outcome is unknown (the server may have carried it out, or may still); the connection was closed";
    const { backend } = await showKey({ a: string("v") }, "a", { marrow_exec: failWith(LOST) });
    backend.handlers.marrow_status = { connected: false, lost: LOST };
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!" } });
    await click("Save");
    expect(screen.getByRole("alert")).toHaveTextContent(`Disconnected from 127.0.0.1:6379: ${LOST}`);
    // Shown again: the server is still known.
    cleanup();
    open();
    expect(await screen.findByRole("alert")).toHaveTextContent(`Disconnected from 127.0.0.1:6379: ${LOST}`);
    // A reload of the page knows only what the application tells: the reason.
    cleanup();
    resetConnections();
    open();
    expect(await screen.findByRole("alert")).toHaveTextContent(`Disconnected: ${LOST}`);
    expect(screen.getByRole("button", { name: "Connect" })).toBeInTheDocument();
    // Once the application no longer names one, neither does the view.
    backend.handlers.marrow_status = { connected: false };
    cleanup();
    resetConnections();
    open();
    await screen.findByRole("button", { name: "Connect" });
    await act(async () => {});
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // "a" holds "v"; "v!" typed is saved while another client has stored
  // "other": refused. `saves.answer` is what the next saves' script answers.
  async function refusedSave() {
    const details: Record<string, Json> = { a: string("v") };
    const shown = await showKey(details, "a");
    const saves = { answer: "value" };
    shown.backend.handlers.marrow_exec = ({ args }: Record<string, unknown>) => (shown.execs.push(named(args as string[])), saves.answer);
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!" } });
    details.a = string("other");
    await click("Save");
    return { ...shown, saves };
  }

  it("a save refused because the value changed keeps the text typed, beside the value read since, for the user to save again", async () => {
    const { execs, saves } = await refusedSave();
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual([outcomeNotice("value", "string", "a")]);
    expect(screen.getByLabelText("String value")).toHaveValue("v!");
    expect(screen.getByLabelText("Value stored now")).toHaveValue("other");
    expect(screen.getByRole("alert")).toHaveTextContent("Not saved: the value changed since it was read");
    // Typing on keeps it; the next save compares the value shown now.
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!!" } });
    saves.answer = "done";
    await click("Save");
    expect(execs).toEqual([
      ["save string", "a", "string", "v", "v!"],
      ["save string", "a", "string", "other", "v!!"],
    ]);
    expect(screen.queryByLabelText("Value stored now")).toBeNull();

    // Discard drops the text kept and shows the value as stored.
    saves.answer = "value";
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "mine" } });
    await click("Save");
    expect(screen.getByLabelText("String value")).toHaveValue("mine");
    await click("Discard my text");
    expect(screen.getByLabelText("String value")).toHaveValue("other");
    expect(screen.queryByLabelText("Value stored now")).toBeNull();
  });

  it("a second save after a refusal compares the value shown then, whatever a reload brings since", async () => {
    const details: Record<string, Json> = { a: string("v") };
    const { backend, execs } = await showKey(details, "a");
    backend.handlers.marrow_exec = ({ args }: Record<string, unknown>) => {
      const sent = args as string[];
      execs.push(named(sent));
      return sent[0] === "EVAL" ? "value" : 1;
    };
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!" } });
    details.a = string("second");
    await click("Save");
    expect(screen.getByLabelText("Value stored now")).toHaveValue("second");
    // Another client sets "third"; a time to live set reloads the key.
    details.a = string("third");
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "600" } });
    await click("Set (s)");
    expect(backend.of("marrow_get")).toHaveLength(3);
    expect(screen.getByLabelText("Value stored now")).toHaveValue("second");
    await click("Save");
    expect(execs).toEqual([
      ["save string", "a", "string", "v", "v!"],
      ["EXPIRE", "a", "600"],
      ["save string", "a", "string", "second", "v!"],
    ]);
    // Refused again: the value now stored is shown, and the text kept.
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toContain(outcomeNotice("value", "string", "a"));
    expect(screen.getByLabelText("Value stored now")).toHaveValue("third");
    expect(screen.getByLabelText("String value")).toHaveValue("v!");
  });

  it("a saved text stays shown until the key is read again, never the value it wrote over; text typed meanwhile compares the saved one", async () => {
    const { backend, execs, saves } = await refusedSave();
    expect(screen.getByLabelText("Value stored now")).toHaveValue("other");
    // Saved over "other"; the read after it is held back.
    saves.answer = "done";
    const read = pending<Json>();
    backend.handlers.marrow_get = () => read.promise;
    await click("Save");
    expect(screen.getByLabelText("String value")).toHaveValue("v!");
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!?" } });
    await act(async () => read.resolve(string("v!")));
    expect(screen.queryByLabelText("Value stored now")).toBeNull();
    expect(screen.getByLabelText("String value")).toHaveValue("v!?");
    backend.handlers.marrow_get = () => string("v!?");
    await click("Save");
    expect(execs.slice(1)).toEqual([
      ["save string", "a", "string", "other", "v!"],
      ["save string", "a", "string", "v!", "v!?"],
    ]);
    expect(screen.getByLabelText("String value")).toHaveValue("v!?");
  });

  // A command whose reply could not be read: the application closes its
  // connection, and the view shows itself disconnected with the reason; a
  // server's error reply leaves it connected. [the failure, the status after it, disconnected]
  const TIMED_OUT =
    "no reply within 15 s: the command's outcome is unknown (the server may have carried it out, or may still); the connection was closed";
  it.each<[string, Json, boolean]>([
    [TIMED_OUT, { connected: false }, true],
    ["not connected", { connected: false }, true],
    ["WRONGTYPE Operation against a key holding the wrong kind of value", { connected: true, detail: "127.0.0.1:6379" }, false],
  ])("a save that fails with %j (status %j) shows the view disconnected: %j", async (failure, status, disconnected) => {
    const { backend } = await showKey({ a: string("v") }, "a", { marrow_exec: failWith(failure) });
    backend.handlers.marrow_status = status;
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "v!" } });
    await click("Save");
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual([`Change of key a failed: ${failure}`]);
    if (disconnected) {
      expect(screen.getByRole("button", { name: "Connect" })).toBeInTheDocument();
      expect(screen.getByRole("alert")).toHaveTextContent(`Disconnected from 127.0.0.1:6379: ${failure}`);
      expect(document.querySelector(".marrow-main")).toBeNull();
    } else {
      expect(screen.getByLabelText("String value")).toHaveValue("v!");
      expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    }
  });

  it.each<[string, Json, string]>([
    ["not UTF-8", string("ab\uFFFD\uFFFD\u0000cd", { length: 7, binary: [{ at: "", length: 7 }] }), "Binary value of 7 bytes"],
    ["cut", string("x".repeat(50), { length: 300000, cut: true }), "Showing the start of a value of 300,000 bytes"],
    ["with carriage returns", string("a\r\nb", { length: 4 }), "This value holds carriage returns"],
  ])("a string %s is read-only with its note, and Save is off", async (_, detail, note) => {
    const { execs } = await showKey({ a: detail }, "a");
    expect(screen.getByRole("note")).toHaveTextContent(note);
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    const shown = screen.getByLabelText("String value");
    if (shown instanceof HTMLTextAreaElement) expect(shown).toHaveAttribute("readonly");
    else expect(shown).toHaveTextContent("binary · 7 bytes");
    await click("Save");
    expect(execs).toEqual([]);
  });

  it("a long value of a hash is shown by its start, not edited in place; its removal compares the whole value", async () => {
    const long = "é".repeat(150000);
    const { execs } = await showKey({ h: { type: "hash", ttl: -1, value: { kind: "hash", value: [["f", long], ["g", "short"]] } } }, "h");
    const [first, second] = screen.getAllByRole("row").slice(1);
    const cell = within(first).getByTitle("Showing the start of a value of 300,000 bytes: a value this long cannot be edited here.");
    expect(cell.textContent).toBe(`start of 300,000 bytes · ${"é".repeat(131072)}`);
    expect(within(first).queryByTitle("Double-click to edit")).toBeNull();
    expect(within(second).getByTitle("Double-click to edit")).toHaveTextContent("short");
    await act(async () => fireEvent.click(within(first).getByTitle("Delete field")));
    expect(execs).toEqual([["hash remove", "h", "hash", "f", long]]);
  });

  it("a key whose name is not UTF-8: read, changed and deleted by its bytes, never renamed", async () => {
    const bytes = "Yv9r"; // "b", 0xFF, "k"
    const { backend, execs } = await showKey(
      { "b\uFFFDk": string("text") },
      "b\uFFFDk",
      { marrow_scan: { cursor: "0", keys: ["x", "b\uFFFDk"], binary_keys: [{ at: 1, base64: bytes }] } },
    );
    expect(within(keyList()).getAllByRole("listitem")[1]).toHaveTextContent("b\uFFFDkbinary");
    expect(backend.of("marrow_get")[0].json).toBe(`{"key":"b\uFFFDk","key_base64":"${bytes}","offset":0,"count":100}`);
    expect(screen.getByRole("button", { name: "Rename" })).toBeDisabled();
    expect(screen.getByRole("note")).toHaveTextContent("This key's name is not valid UTF-8");
    fireEvent.change(screen.getByLabelText("String value"), { target: { value: "text!" } });
    await click("Save");
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "60" } });
    await click("Set (s)");
    const sent = backend.of("marrow_exec").map((c) => JSON.parse(c.json));
    expect(sent).toEqual([
      { args: ["EVAL", STRING_SAVE_SCRIPT, "1", "b\uFFFDk", "string", "text", "text!"], args_base64: [null, null, null, bytes, null, null, null] },
      { args: ["EXPIRE", "b\uFFFDk", "60"], args_base64: [null, bytes, null] },
    ]);
    expect(execs).toHaveLength(2);
    await click("Delete key");
    expect(backend.of("marrow_del")[0].json).toBe(`{"key":"b\uFFFDk","key_base64":"${bytes}"}`);
    expect(within(keyList()).getAllByRole("listitem").map((k) => k.textContent)).toEqual(["x"]);
  });

  it("elements that are not UTF-8 are shown by length, neither edited nor removed by their text", async () => {
    const { execs } = await showKey(
      {
        l: { type: "list", ttl: -1, value: { kind: "list", value: ["a", "\uFFFD", "two\nlines"], binary: [{ at: "/1", length: 1 }] } },
        h: { type: "hash", ttl: -1, value: { kind: "hash", value: [["f\uFFFD", "v"], ["g", "\uFFFD"]], binary: [{ at: "/0/0", length: 2 }, { at: "/1/1", length: 3 }] } },
      },
      "l",
    );
    let rows = screen.getAllByRole("row").slice(1);
    expect(within(rows[1]).getByText("binary · 1 byte")).toBeInTheDocument();
    expect(within(rows[1]).getByRole("button")).toBeDisabled();
    expect(within(rows[2]).getByText("two\nlines", { normalizer: (t) => t })).toHaveAttribute("title", "Holds a line break: not editable in place");
    expect(screen.getAllByTitle("Double-click to edit")).toHaveLength(1);
    await act(async () => fireEvent.click(within(rows[2]).getByTitle("Remove element")));

    await chooseKey("h");
    rows = screen.getAllByRole("row").slice(1);
    expect(within(rows[0]).getByText("binary · 2 bytes")).toBeInTheDocument();
    expect(within(rows[0]).getByRole("button")).toBeDisabled();
    expect(within(rows[1]).getByText("binary · 3 bytes")).toBeInTheDocument();
    expect(screen.queryByTitle("Double-click to edit")).toBeNull();
    // A field is removed only while it holds the value shown, which cannot
    // be sent back when it is not UTF-8.
    expect(within(rows[1]).getByRole("button")).toBeDisabled();
    expect(within(rows[1]).getByRole("button")).toHaveAttribute("title", "Its value is not valid UTF-8: cannot be removed here");
    // The page shown goes with it, the element that is not UTF-8 by its length.
    expect(execs).toEqual([["list remove", "l", "list", "2", "two\nlines", "3", "0", "tbt", "a", "1", "two\nlines"]]);
  });

  // A server that refuses scripts: each value edit and a new hash get one
  // plain line, never the server's error (which quotes the script).
  it.each<[string, () => Promise<unknown>, string]>([
    [
      "a string saved",
      async () => (fireEvent.change(screen.getByLabelText("String value"), { target: { value: "w" } }), click("Save")),
      "Change of key a failed: ",
    ],
    [
      "a new hash",
      async () => {
        fireEvent.click(screen.getByTitle("New key"));
        fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "hash" }));
        fireEvent.change(screen.getByLabelText("Key"), { target: { value: "n" } });
        fireEvent.change(screen.getByLabelText("field"), { target: { value: "f" } });
        await click("Create", screen.getByRole("dialog"));
      },
      "Create key n failed: ",
    ],
  ])("a server without scripts: %s says so in one plain line", async (_, act, what) => {
    await showKey({ a: string("v") }, "a", {
      marrow_exec: failWith("ERR unknown command 'EVAL', with args beginning with: 'local key = KEYS[1] local t = redis.call(' "),
    });
    await act();
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual([what + SCRIPTS_REFUSED]);
  });

  it("a time to live of 0 removes the key: said so, and the key leaves the list", async () => {
    const { execs } = await showKey({ a: string("v"), b: string("w") }, "a", { marrow_exec: 1 });
    fireEvent.change(screen.getByLabelText("TTL seconds"), { target: { value: "0" } });
    await click("Set (s)");
    expect(execs).toEqual([]);
    expect(screen.getByText(ttlZeroRemoved("a"))).toBeInTheDocument();
    expect(within(keyList()).getAllByRole("listitem").map((k) => k.textContent)).toEqual(["b"]);
    expect(screen.getByText("Select a key")).toBeInTheDocument();
  });

  it("a big list shows a page at a time with its total; positions count from the page's start", async () => {
    const page = (offset: number, n: number): Json => ({
      type: "list",
      ttl: -1,
      value: { kind: "list", value: Array.from({ length: n }, (_, i) => `e${offset + i}`), offset, total: 250 },
    });
    const { backend, execs } = await showKey({ big: page(0, 100) }, "big", {
      marrow_get: ({ offset }: Record<string, unknown>) => page(Number(offset), Math.min(100, 250 - Number(offset))),
    });
    expect(screen.getByText("1–100 of 250")).toBeInTheDocument();
    expect(screen.getAllByRole("row")).toHaveLength(101);
    await act(async () => fireEvent.click(screen.getByTitle("Last")));
    expect(backend.of("marrow_get").at(-1)!.json).toBe('{"key":"big","offset":200,"count":100}');
    expect(screen.getByText("201–250 of 250")).toBeInTheDocument();
    const rows = screen.getAllByRole("row").slice(1);
    expect(within(rows[0]).getAllByRole("cell")[0]).toHaveTextContent("200");
    fireEvent.doubleClick(within(rows[0]).getByTitle("Double-click to edit"));
    fireEvent.change(screen.getByLabelText("Edit value"), { target: { value: "E" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Edit value"), { key: "Enter" }));
    const shownPage = Array.from({ length: 50 }, (_, i) => `e${200 + i}`);
    expect(execs).toEqual([["list set", "big", "list", "200", "e200", "250", "E", "200", "t".repeat(50), ...shownPage]]);
    // The reload after the change keeps the page.
    expect(backend.of("marrow_get").at(-1)!.json).toBe('{"key":"big","offset":200,"count":100}');
    await act(async () => fireEvent.change(screen.getByLabelText("Page size"), { target: { value: "500" } }));
    expect(backend.of("marrow_get").at(-1)!.json).toBe('{"key":"big","offset":0,"count":500}');
  });

  it("a page emptied by a removal gives way to the last page", async () => {
    let total = 101;
    const page = (offset: number): Json => ({
      type: "set",
      ttl: -1,
      value: { kind: "set", value: Array.from({ length: Math.max(0, Math.min(100, total - offset)) }, (_, i) => `m${offset + i}`), offset, total },
    });
    const { backend } = await showKey({ s: page(0) }, "s", {
      marrow_get: ({ offset }: Record<string, unknown>) => page(Number(offset)),
      marrow_exec: () => ((total = 100), "done"),
    });
    await act(async () => fireEvent.click(screen.getByTitle("Next")));
    expect(screen.getByText("101–101 of 101")).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByTitle("Remove member")));
    expect(backend.of("marrow_get").slice(-2).map((c) => c.json)).toEqual([
      '{"key":"s","offset":100,"count":100}',
      '{"key":"s","offset":0,"count":100}',
    ]);
    expect(screen.getAllByRole("row")).toHaveLength(101);
    expect(screen.getByText("100 members")).toBeInTheDocument();
  });
});
