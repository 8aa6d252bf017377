import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../../App";
import { JsonNumber, resetConnections, setTransport, type Json } from "../../api";
import { failWith, mockBackend } from "../../test/mockBackend";
import { pushHistory } from "../../shared/history";
import { pending } from "../../test/pending";
import { EMBEDDED, renderApp } from "../../test/render";
import {
  AGGREGATION_READ_ONLY,
  HISTORY_KEY,
  historyLabel,
  ID_CHANGED,
  INITIAL_COMMAND,
  NO_COLLECTION,
  NO_ID,
  identityRefusal,
  readHistory,
  readOnlyRow,
  rowSource,
  shownValue,
  splitAt,
  UNKNOWN_READ_ONLY,
} from "./console";

vi.mock("../../components/JsonEditor", () => import("../../test/jsonEditorMock"));

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

describe("console helpers", () => {
  it("history: newest first, no duplicates, at most 50; unreadable storage reads as empty", () => {
    let h: string[] = [];
    for (let i = 0; i < 51; i++) h = pushHistory(h, `c${i}`);
    expect(h).toHaveLength(50);
    expect(h[0]).toBe("c50");
    expect(h).not.toContain("c0");
    expect(pushHistory(["a", "b", "c"], "b")).toEqual(["b", "a", "c"]);
    localStorage.setItem(HISTORY_KEY, "{oops");
    expect(readHistory()).toEqual([]);
    localStorage.setItem(HISTORY_KEY, '["a", 1]');
    expect(readHistory()).toEqual([]);
    localStorage.setItem(HISTORY_KEY, '["a"]');
    expect(readHistory()).toEqual(["a"]);
  });

  it("labels history entries on one line, at most 80 characters", () => {
    expect(historyLabel('{\n  "cmd": "ping"\r\n}')).toBe('{   "cmd": "ping" }');
    expect(historyLabel("x".repeat(100))).toHaveLength(80);
  });

  it.each<[Json, Json]>([
    [{ ok: true, data: [1, 2] }, [1, 2]],
    [{ ok: true, data: 5 }, 5],
    [{ ok: true, data: null }, null],
    [{ ok: false, error: "boom" }, { ok: false, error: "boom" }],
    [[{ data: 1 }], [{ data: 1 }]],
    ["pong", "pong"],
  ])("shows %j as %j", (reply, shown) => expect(shownValue(reply)).toEqual(shown));

  it.each<[Json, ReturnType<typeof rowSource>]>([
    [{ cmd: "find", collection: "people" }, { collection: "people" }],
    [{ cmd: "find", collection: "orders", db: "shop", query: {} }, { collection: "orders", db: "shop" }],
    [{ cmd: "find", collection: "" }, { readOnly: NO_COLLECTION }],
    [{ cmd: "find", collection: 7 }, { readOnly: NO_COLLECTION }],
    [{ cmd: "aggregate", collection: "orders", pipeline: [] }, { readOnly: AGGREGATION_READ_ONLY }],
    [{ cmd: "find_one", collection: "people" }, { readOnly: readOnlyRow("find_one") }],
    [{ cmd: "list_collections" }, { readOnly: readOnlyRow("list_collections") }],
    [{ collection: "people" }, { readOnly: UNKNOWN_READ_ONLY }],
    [[1], { readOnly: UNKNOWN_READ_ONLY }],
  ])("rows of %j come from %j", (command, source) => expect(rowSource(command)).toEqual(source));

  it("refuses an edit that changes the row's identity", () => {
    const row = { _id: 7, _version: 3, name: "x" };
    expect(identityRefusal(row, { _id: 7, _version: 99, name: "y" })).toBeNull();
    // An edit that leaves "_id" out keeps it; one that changes it is refused.
    expect(identityRefusal(row, { name: "x" })).toBeNull();
    expect(identityRefusal(row, { _id: 8, name: "x" })).toBe(ID_CHANGED);
    expect(identityRefusal(row, { _id: "7" })).toBe(ID_CHANGED);
    expect(identityRefusal({ _id: { a: 1, b: [2] } }, { _id: { b: [2], a: 1 } })).toBeNull();
    expect(identityRefusal({ name: "x" }, { name: "y" })).toBe(NO_ID);
    // Numbers compare by value: an id read as 2.0 is the same id typed as 2.
    const kept = { _id: new JsonNumber("2.0") };
    expect(identityRefusal(kept, { _id: 2, a: 1 })).toBeNull();
    expect(identityRefusal(kept, { _id: new JsonNumber("2.5"), a: 1 })).toBe(ID_CHANGED);
    expect(identityRefusal(kept, { _id: { text: "2.0", value: 2 } })).toBe(ID_CHANGED);
  });

  it("holds the split between 15 % and 85 %", () => {
    expect(splitAt(150, 100, 200)).toBe(25);
    expect(splitAt(0, 100, 200)).toBe(15);
    expect(splitAt(1000, 100, 200)).toBe(85);
  });
});

describe("QueryConsoleView", () => {
  // The command editor comes first; the edit dialog adds a second.
  const editor = () => screen.getAllByLabelText("JSON editor")[0] as HTMLTextAreaElement;
  const setText = (text: string) => fireEvent.change(editor(), { target: { value: text } });
  const run = () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Run (Ctrl+Enter)" })));
  const stored = () => JSON.parse(localStorage.getItem(HISTORY_KEY) ?? "[]") as string[];

  const PEOPLE = '{"cmd": "find", "collection": "people"}';
  const ROWS = [
    { _id: 1, _version: 2, name: "Ada", tmp: true },
    { _id: 2, _version: 1, name: "Linus" },
    { _id: 3, _version: 1, name: "Grace" },
  ];

  // A find by "_id" (the read again before a save) answers that row only.
  const found = (command: Json, rows: readonly { _id: unknown }[]) => {
    const id = (command as { query?: { _id?: unknown } }).query?._id;
    return { ok: true, data: id === undefined ? rows : rows.filter((r) => r._id === id) };
  };

  function open(handler: (command: Json) => unknown) {
    const backend = mockBackend({
      list_databases: ["halden"],
      get_dashboard_stats: { collections: [], total_docs: 0, total_storage_bytes: 0 },
      execute_raw_command: ({ command }: Record<string, unknown>) => handler(command as Json),
    });
    renderApp(<AppRoutes />, { path: "/query", status: EMBEDDED });
    return backend;
  }

  it("starts with a find skeleton and the empty state; runs a command and keeps it in the history", async () => {
    const backend = open(() => ({ ok: true, data: ROWS }));
    expect(editor().value).toBe(INITIAL_COMMAND);
    expect(screen.getByText("Run a command to see results")).toBeInTheDocument();
    expect(screen.queryByLabelText("History")).toBeNull();

    setText(PEOPLE);
    await run();
    expect(backend.of("execute_raw_command")[0].json).toBe(`{"command":${JSON.stringify(JSON.parse(PEOPLE))}}`);
    expect(screen.getByText("(3 docs)")).toBeInTheDocument();
    expect(screen.getByText(/^\d+\.\d ms$/)).toBeInTheDocument();
    expect(screen.getAllByRole("row")).toHaveLength(4);
    expect(stored()).toEqual([PEOPLE]);

    await run();
    expect(stored()).toEqual([PEOPLE]);
    const history = screen.getByLabelText("History") as HTMLSelectElement;
    expect(history.options[0].textContent).toBe("History (1)");

    // JSON mode shows the tree; choosing an entry replaces the text and runs nothing.
    fireEvent.click(screen.getByRole("button", { name: "JSON" }));
    expect(screen.queryAllByRole("row")).toHaveLength(0);
    setText("{}");
    const sent = backend.calls.length;
    fireEvent.change(history, { target: { value: "0" } });
    expect(editor().value).toBe(PEOPLE);
    expect(history.value).toBe("");
    expect(backend.calls.length).toBe(sent);
  });

  it("shows the tree of a value that is no list, and the whole reply without data", async () => {
    const replies: Json[] = [{ ok: true, data: 5 }, { ok: false, error: "remote says no" }];
    open(() => replies.shift()!);
    setText('{"cmd": "count"}');
    await run();
    expect(screen.queryByText(/docs\)/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Table" })).toBeNull();
    expect(document.querySelector(".json-view")!.textContent).toContain("5");
    await run();
    expect(document.querySelector(".json-view")!.textContent).toContain("remote says no");
    // A remote refusal is a result, not a failure: no notice, and it is remembered.
    expect(screen.queryByTestId("toast")).toBeNull();
    expect(stored()).toEqual(['{"cmd": "count"}']);
  });

  it("a syntax error or a rejected command: notice and result, nothing sent, history unchanged", async () => {
    const backend = open((c) => Promise.reject(`unknown command: ${(c as { cmd: string }).cmd}`));
    setText("{cmd: 1}");
    await run();
    expect(backend.of("execute_raw_command")).toHaveLength(0);
    expect(screen.getByTestId("toast").textContent).toMatch(/^SyntaxError: /);
    expect(document.querySelector(".json-view")!.textContent).toContain("SyntaxError");
    setText('{"cmd": "PING"}');
    await run();
    expect(screen.getAllByTestId("toast")[1]).toHaveTextContent("unknown command: PING");
    expect(stored()).toEqual([]);
  });

  it("Command or Control with Enter runs from anywhere in the view", async () => {
    const backend = open(() => ({ ok: true, data: "pong" }));
    setText('{"cmd": "ping"}');
    await act(async () => fireEvent.keyDown(editor(), { key: "Enter", ctrlKey: true }));
    await act(async () => fireEvent.keyDown(window, { key: "Enter", metaKey: true }));
    await act(async () => fireEvent.keyDown(window, { key: "Enter" }));
    expect(backend.of("execute_raw_command")).toHaveLength(2);
  });

  it("one run at a time: Ctrl+Enter while a run is pending sends nothing; after a failure one press sends one", async () => {
    const answers = [1, 2].map(() => pending<Json>());
    let runs = 0;
    const backend = open(() => answers[runs++].promise);
    setText('{"cmd": "insert", "collection": "c", "document": {}}');
    const press = () => fireEvent.keyDown(window, { key: "Enter", ctrlKey: true });
    await act(async () => {
      press();
      press();
    });
    await act(async () => press());
    expect(backend.of("execute_raw_command")).toHaveLength(1);
    expect(screen.getByRole("button", { name: /Run \(Ctrl\+Enter\)/ })).toBeDisabled();
    await act(async () => answers[0].reject("connection lost"));
    expect(screen.getByTestId("toast")).toHaveTextContent("connection lost");
    await act(async () => {
      press();
      press();
    });
    expect(backend.of("execute_raw_command")).toHaveLength(2);
    await act(async () => answers[1].resolve({ ok: true, data: "stored" }));
    expect(document.querySelector(".json-view")!.textContent).toContain("stored");
  });

  it("a run pending when the user leaves stays pending on return: Run refused, the command kept, its reply shown", async () => {
    const answer = pending<Json>();
    const backend = open(() => answer.promise);
    const INSERT = '{"cmd": "insert", "collection": "c", "document": {}}';
    setText(INSERT);
    await run();
    fireEvent.click(screen.getByRole("link", { name: "Dashboard" }));
    await screen.findByText("Total Documents");
    fireEvent.click(screen.getByRole("link", { name: "Query" }));
    expect(editor().value).toBe(INSERT);
    expect(screen.getByRole("button", { name: /Run \(Ctrl\+Enter\)/ })).toBeDisabled();
    await act(async () => fireEvent.keyDown(window, { key: "Enter", ctrlKey: true }));
    expect(backend.of("execute_raw_command")).toHaveLength(1);
    await act(async () => answer.resolve({ ok: true, data: "stored" }));
    expect(document.querySelector(".json-view")!.textContent).toContain("stored");
    expect(screen.getByRole("button", { name: "Run (Ctrl+Enter)" })).toBeEnabled();
    expect(stored()[0]).toBe(INSERT);
  });

  it("Ctrl+Enter in the Edit Document dialog saves the edit once and never runs the console's command", async () => {
    const update = pending<Json>();
    const backend = open((c) => {
      const cmd = (c as { cmd: string }).cmd;
      return cmd === "update" ? update.promise : cmd === "insert" ? { ok: true, data: { id: 9 } } : found(c, ROWS);
    });
    setText(PEOPLE);
    await run();
    // An insert typed into the console but never run.
    setText('{"cmd": "insert", "collection": "people", "document": {"name": "typed"}}');
    fireEvent.click(screen.getByText("Grace"));
    const dialog = screen.getByRole("dialog");
    const edit = within(dialog).getByLabelText("JSON editor");
    fireEvent.change(edit, { target: { value: '{"_id": 3, "_version": 1, "name": "Grace H."}' } });
    await act(async () => {
      fireEvent.keyDown(edit, { key: "Enter", ctrlKey: true });
      fireEvent.keyDown(edit, { key: "Enter", ctrlKey: true });
    });
    await act(async () => fireEvent.keyDown(edit, { key: "Enter", metaKey: true }));
    const cmds = () => backend.of("execute_raw_command").map((c) => (c.args.command as { cmd: string }).cmd);
    expect(cmds()).toEqual(["find", "find", "update"]);
    await act(async () => update.resolve({ ok: true, data: { modified: 1 } }));
    expect(screen.getByText("Document 3 updated in people")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    // The rows are read again by the find that produced them; the insert is never sent.
    expect(cmds()).toEqual(["find", "find", "update", "find"]);
  });

  it("a save that ends after its dialog was cancelled leaves the dialog opened since, with its text, alone", async () => {
    const update = pending<Json>();
    const backend = open((c) => ((c as { cmd: string }).cmd === "update" ? update.promise : found(c, ROWS)));
    setText(PEOPLE);
    await run();
    fireEvent.click(screen.getByText("Grace"));
    fireEvent.change(within(screen.getByRole("dialog")).getByLabelText("JSON editor"), { target: { value: '{"name": "G"}' } });
    await act(async () => fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Save" })));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByText("Linus"));
    const second = within(screen.getByRole("dialog")).getByLabelText("JSON editor");
    fireEvent.change(second, { target: { value: '{"name": "L"}' } });
    await act(async () => update.resolve({ ok: true, data: { modified: 1 } }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(second).toHaveValue('{"name": "L"}');
    expect(screen.getByText("Document 3 updated in people")).toBeInTheDocument();
    expect(within(screen.getByRole("dialog")).getByRole("button", { name: "Save" })).toBeEnabled();
    expect(backend.of("execute_raw_command").filter((c) => (c.args.command as { cmd: string }).cmd === "update")).toHaveLength(1);
  });

  it("edits a row: the document is read again, the update names it as shown, sets changed members, unsets removed ones, then runs again", async () => {
    const backend = open((c) => ((c as { cmd: string }).cmd === "update" ? { ok: true, data: { modified: 1 } } : found(c, ROWS)));
    setText(PEOPLE);
    await run();
    fireEvent.click(screen.getByText("Ada"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Edit Document")).toBeInTheDocument();
    const edit = within(dialog).getByLabelText("JSON editor") as HTMLTextAreaElement;
    expect(JSON.parse(edit.value)).toEqual(ROWS[0]);
    fireEvent.change(edit, { target: { value: '{"_id": 1, "_version": 5, "name": "Ada L."}' } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Save" })));
    expect(backend.of("execute_raw_command").slice(1, 3).map((c) => c.json)).toEqual([
      '{"command":{"cmd":"find","collection":"people","query":{"_id":1},"limit":1}}',
      '{"command":{"cmd":"update","collection":"people","query":{"_id":1,"_version":2,"name":{"$eq":"Ada","$type":"string"},"tmp":true},"update":{"$set":{"name":"Ada L."},"$unset":{"tmp":""}}}}',
    ]);
    expect(screen.getByText("Document 1 updated in people")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.of("execute_raw_command")).toHaveLength(4);
  });

  it("shows long integers with all their digits, other numbers with their texts, and sends them back as numbers", async () => {
    const row = { _id: 9007199254740993n, n: -12345678901234567890n, f: new JsonNumber("2.0"), name: "Big" };
    const backend = open((c) => ((c as { cmd: string }).cmd === "update" ? { ok: true, data: { modified: 1 } } : { ok: true, data: [row] }));
    setText('{"cmd": "find", "collection": "people", "query": {"_id": 9007199254740993}}');
    await run();
    expect(backend.of("execute_raw_command")[0].json).toBe(
      '{"command":{"cmd":"find","collection":"people","query":{"_id":9007199254740993}}}',
    );
    expect(screen.getByText("-12345678901234567890")).toBeInTheDocument();
    expect(screen.getByText("2.0")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "JSON" }));
    const tree = document.querySelector(".json-view")!.textContent!;
    expect(tree).toContain("_id:9007199254740993,");
    expect(tree).toContain("n:-12345678901234567890,");
    expect(tree).toContain("f:2.0,");
    fireEvent.click(screen.getByRole("button", { name: "Table" }));

    fireEvent.click(screen.getByText("Big"));
    const dialog = screen.getByRole("dialog");
    const edit = within(dialog).getByLabelText("JSON editor") as HTMLTextAreaElement;
    expect(edit.value).toBe('{\n  "_id": 9007199254740993,\n  "n": -12345678901234567890,\n  "f": 2.0,\n  "name": "Big"\n}');
    // A number typed in the editor keeps the text it was typed with.
    fireEvent.change(edit, { target: { value: edit.value.replace('"Big"', '"Bigger", "t": 1.50') } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Save" })));
    expect(backend.of("execute_raw_command")[1].json).toBe(
      '{"command":{"cmd":"find","collection":"people","query":{"_id":9007199254740993},"limit":1}}',
    );
    expect(backend.of("execute_raw_command")[2].json).toBe(
      '{"command":{"cmd":"update","collection":"people","query":{"_id":9007199254740993,"n":-12345678901234567890,"f":{"$eq":2.0,"$type":"double"},"name":{"$eq":"Big","$type":"string"}},"update":{"$set":{"name":"Bigger","t":1.50}}}}',
    );
    expect(screen.getByText("Document 9007199254740993 updated in people")).toBeInTheDocument();
  });

  it("refuses a changed _id, a command without a collection, and shows a refused update", async () => {
    let updateReply: Json = { ok: false };
    const backend = open((c) => ((c as { cmd: string }).cmd === "update" ? updateReply : found(c, ROWS)));
    setText(PEOPLE);
    await run();
    fireEvent.click(screen.getByText("Linus"));
    const dialog = screen.getByRole("dialog");
    const edit = within(dialog).getByLabelText("JSON editor");
    const save = () => act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Save" })));

    fireEvent.change(edit, { target: { value: '{"_id": 99, "name": "Linus"}' } });
    await save();
    const failed = "Update of document 2 in people failed: ";
    expect(screen.getByText(failed + ID_CHANGED)).toBeInTheDocument();
    expect(backend.of("execute_raw_command")).toHaveLength(1);

    fireEvent.change(edit, { target: { value: '{"_id": 2, "name": "L"}' } });
    await save();
    expect(screen.getByText(failed + "Update failed")).toBeInTheDocument();
    updateReply = { ok: false, error: "unique constraint violated" };
    await save();
    expect(screen.getByText(failed + "unique constraint violated")).toBeInTheDocument();
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    fireEvent.change(edit, { target: { value: "{bad" } });
    await save();
    expect(screen.getAllByTestId("toast").at(-1)!.textContent).toMatch(/^Update of document 2 in people failed: SyntaxError: /);

    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" })));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("saves into the collection and database of the command that produced the row, not the text as it is now", async () => {
    const backend = open((c) => ((c as { cmd: string }).cmd === "update" ? { ok: true, data: { modified: 1 } } : found(c, ROWS)));
    const SHOP = '{"cmd": "find", "collection": "people", "db": "shop"}';
    setText(SHOP);
    await run();
    // The text is changed but not run: the rows shown still came from shop's people.
    setText('{"cmd": "delete", "collection": "beta", "query": {}}');
    fireEvent.click(screen.getByText("Ada"));
    const dialog = screen.getByRole("dialog");
    fireEvent.change(within(dialog).getByLabelText("JSON editor"), { target: { value: '{"_id": 1, "name": "Ada", "tmp": true, "qty": 2}' } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Save" })));
    const sent = backend.of("execute_raw_command").map((c) => c.json);
    expect(sent.slice(1)).toEqual([
      '{"command":{"cmd":"find","collection":"people","db":"shop","query":{"_id":1},"limit":1}}',
      '{"command":{"cmd":"update","collection":"people","db":"shop","query":{"_id":1,"_version":2,"name":{"$eq":"Ada","$type":"string"},"tmp":true},"update":{"$set":{"qty":2}}}}',
      // The result is read again by the command that produced it; the delete typed meanwhile is never sent.
      `{"command":${JSON.stringify(JSON.parse(SHOP))}}`,
    ]);
    expect(screen.getByText("Document 1 updated in people")).toBeInTheDocument();
  });

  it.each<[string, string]>([
    ['{"cmd": "aggregate", "collection": "people", "pipeline": []}', AGGREGATION_READ_ONLY],
    ['{"cmd": "list_collections"}', readOnlyRow("list_collections")],
  ])("rows of %s open read-only, saying why, with no Save", async (command, reason) => {
    const backend = open(() => ({ ok: true, data: ROWS }));
    setText(command);
    await run();
    fireEvent.click(screen.getByText("Ada"));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("note")).toHaveTextContent(reason);
    expect(within(dialog).queryByRole("button", { name: "Save" })).toBeNull();
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Close" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.of("execute_raw_command")).toHaveLength(1);
  });

  it("a row that is not an object opens nothing; a failed run keeps nothing running", async () => {
    open(() => ({ ok: true, data: [1, { a: 1 }] }));
    await run();
    fireEvent.click(screen.getAllByRole("row")[1]);
    expect(screen.queryByRole("dialog")).toBeNull();
    mockBackend({ execute_raw_command: failWith("not connected") });
    await run();
    expect(screen.getByRole("button", { name: "Run (Ctrl+Enter)" })).toBeEnabled();
  });
});
