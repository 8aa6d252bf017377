import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AppRoutes } from "../../App";
import { resetConnections, setTransport } from "../../api";
import { failWith, mockBackend } from "../../test/mockBackend";
import { EMBEDDED, renderApp } from "../../test/render";
import { dropRefusal, indexRows, splitFields, type IndexInfo } from "./indexes";

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

describe("indexes helpers", () => {
  it("splits the field text at commas, trimmed, empty pieces dropped", () => {
    expect(splitFields("a, b ,,c")).toEqual(["a", "b", "c"]);
    expect(splitFields(",")).toEqual([]);
    expect(splitFields(" name ")).toEqual(["name"]);
  });

  it("reads a list reply; anything else is no index", () => {
    expect(indexRows(null)).toEqual([]);
    expect(indexRows({ a: 1 })).toEqual([]);
    expect(indexRows([{ name: "a_b", index_type: "composite", fields: ["a", "b"], unique: false }])).toEqual([
      { name: "a_b", index_type: "composite", fields: ["a", "b"], unique: false },
    ]);
  });
});

describe("dropRefusal", () => {
  const field: IndexInfo = { name: "a_b", index_type: "field", fields: ["a_b"], unique: false };
  const composite: IndexInfo = { name: "a_b", index_type: "composite", fields: ["a", "b"], unique: false };
  const unique: IndexInfo = { ...field, index_type: "unique", unique: true };

  it.each<[string, IndexInfo, IndexInfo[], string | null]>([
    ["the row's index listed first", field, [field, composite], null],
    ["the only index of the name", composite, [composite], null],
    ["no index of the name any more: the drop answers", composite, [], null],
    [
      "another index listed first under the name",
      composite,
      [field, composite],
      'Nothing was dropped: the field index on a_b is also named "a_b" and would be dropped instead. Drop it first to drop this one.',
    ],
    [
      "the row's index replaced since the list was loaded",
      field,
      [unique],
      'Nothing was dropped: the index "a_b" changed since the list was loaded. It is now the unique index on a_b.',
    ],
  ])("%s", (_, row, now, refusal) => expect(dropRefusal(row, now)).toBe(refusal));
});

describe("IndexesView", () => {
  const INDEXES = [
    { name: "email", index_type: "unique", fields: ["email"], unique: true },
    { name: "a_b", index_type: "composite", fields: ["a", "b"], unique: false },
  ];

  function open(extra: Record<string, unknown> = {}) {
    const backend = mockBackend({
      list_databases: ["halden"],
      list_collections: ["users", "_meta", "Alpha"],
      list_indexes: INDEXES,
      ...extra,
    });
    renderApp(<AppRoutes />, { path: "/indexes", status: EMBEDDED });
    return backend;
  }
  const chooseCollection = (name: string) =>
    act(async () => fireEvent.change(screen.getByLabelText("Collection"), { target: { value: name } }));
  const dialog = () => screen.getByRole("dialog");
  const create = () => act(async () => fireEvent.click(within(dialog()).getByRole("button", { name: "Create" })));

  it("offers every collection; lists the chosen one's indexes; choosing none empties the view", async () => {
    const backend = open();
    expect(await screen.findByRole("option", { name: "_meta" })).toBeInTheDocument();
    const options = within(screen.getByLabelText("Collection")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["Select collection...", "Alpha", "_meta", "users"]);
    expect(screen.getByText("Select a collection to manage indexes")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Create Index" })).toBeNull();
    // Loaded once: the database chosen after the view was shown reloads nothing.
    await screen.findByLabelText("Current database");
    expect(backend.of("list_collections")).toHaveLength(1);

    await chooseCollection("users");
    expect(backend.of("list_indexes")[0].json).toBe('{"collection":"users"}');
    const rows = screen.getAllByRole("row").slice(1);
    expect(rows.map((r) => within(r).getAllByRole("cell").map((c) => c.textContent))).toEqual([
      ["email", "unique", "email", "Yes", "Drop"],
      ["a_b", "composite", "a, b", "No", "Drop"],
    ]);

    const calls = backend.calls.length;
    await chooseCollection("");
    expect(backend.calls.length).toBe(calls);
    expect(screen.getByText("Select a collection to manage indexes")).toBeInTheDocument();
  });

  it("shows the empty state for a collection without indexes, and a failure as a notice", async () => {
    open({ list_indexes: null });
    await screen.findByRole("option", { name: "users" });
    await chooseCollection("users");
    expect(screen.getByText("No indexes on this collection")).toBeInTheDocument();
    open({ list_collections: failWith("not connected") });
    expect(await screen.findByText("not connected")).toBeInTheDocument();
  });

  it("creates each type with its own command and keys; the type survives reopening", async () => {
    const backend = open({
      create_index: "index created",
      create_unique_index: "unique index created",
      create_composite_index: "a_b",
      create_text_index: "text index created",
    });
    await screen.findByRole("option", { name: "users" });
    await chooseCollection("users");

    const cases: [string, string, string, string][] = [
      ["field", "Field Name", "create_index", '{"collection":"users","field":"a"}'],
      ["unique", "Field Name", "create_unique_index", '{"collection":"users","field":"a"}'],
      ["composite", "Fields (comma-separated)", "create_composite_index", '{"collection":"users","fields":["a","b","c"]}'],
      ["text", "Fields (comma-separated)", "create_text_index", '{"collection":"users","fields":["a","b","c"]}'],
    ];
    for (const [type, label, cmd, json] of cases) {
      fireEvent.click(screen.getByRole("button", { name: "Create Index" }));
      expect(within(dialog()).getByText("Create Index on users · halden")).toBeInTheDocument();
      fireEvent.change(screen.getByLabelText("Index Type"), { target: { value: type } });
      const field = screen.getByLabelText(label);
      expect(field).toHaveAttribute("placeholder", label === "Field Name" ? "fieldName" : "field1, field2");
      expect(document.activeElement).toBe(field);
      fireEvent.change(field, { target: { value: "a, b ,,c" } });
      await create();
      expect(backend.of(cmd).at(-1)!.json).toBe(json);
      expect(screen.queryByRole("dialog")).toBeNull();
    }
    expect(screen.getAllByText(/^Index created on users/).map((n) => n.textContent)).toEqual([
      "Index created on users (a)",
      "Index created on users (a)",
      "Index created on users (a, b, c)",
      "Index created on users (a, b, c)",
    ]);
    expect(backend.of("list_indexes")).toHaveLength(5);
    fireEvent.click(screen.getByRole("button", { name: "Create Index" }));
    expect((screen.getByLabelText("Index Type") as HTMLSelectElement).value).toBe("text");
    expect(screen.getByLabelText("Fields (comma-separated)")).toHaveValue("");
  });

  it("blank text does nothing; a lone comma sends no field and shows the argument error; the dialog keeps its text", async () => {
    const backend = open({ create_index: failWith("invalid args `field` for command `create_index`: missing") });
    await screen.findByRole("option", { name: "users" });
    await chooseCollection("users");
    fireEvent.click(screen.getByRole("button", { name: "Create Index" }));
    expect(within(dialog()).getByRole("button", { name: "Create" })).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Field Name"), { target: { value: "," } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Field Name"), { key: "Enter" }));
    expect(backend.of("create_index")[0].json).toBe('{"collection":"users"}');
    expect(screen.getByText(/missing/)).toBeInTheDocument();
    expect(screen.getByLabelText("Field Name")).toHaveValue(",");
  });

  it("drops after confirmation; a failure leaves the dialog open", async () => {
    let fail = true;
    const backend = open({ drop_index: () => (fail ? Promise.reject("index not found: a_b") : "index dropped") });
    await screen.findByRole("option", { name: "users" });
    await chooseCollection("users");
    fireEvent.click(screen.getAllByRole("button", { name: "Drop" })[1]);
    expect(within(dialog()).getByText("Drop Index")).toBeInTheDocument();
    expect(within(dialog()).getByText('Drop index "a_b"?')).toBeInTheDocument();
    const confirm = within(dialog()).getByRole("button", { name: "Drop" });
    expect(confirm).toHaveClass("btn-danger");
    await act(async () => fireEvent.click(confirm));
    expect(screen.getByText("Drop index a_b from users failed: index not found: a_b")).toBeInTheDocument();
    fail = false;
    await act(async () => fireEvent.click(within(dialog()).getByRole("button", { name: "Drop" })));
    expect(backend.of("drop_index").at(-1)!.json).toBe('{"collection":"users","index":"a_b"}');
    expect(screen.getByText("Index a_b dropped from users")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
