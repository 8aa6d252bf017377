import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../App";
import { resetConnections, setTransport, type Json } from "../api";
import { failWith, mockBackend } from "../test/mockBackend";
import { currentPath, clickButton, EMBEDDED, renderApp } from "../test/render";

// CodeMirror needs layout that jsdom lacks; a textarea stands in for it.
vi.mock("../components/JsonEditor", () => ({
  JsonEditor: ({ value, onChange }: { value: string; onChange?: (t: string) => void }) => (
    <textarea aria-label="JSON editor" value={value} onChange={(e) => onChange?.(e.target.value)} />
  ),
}));

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const click = clickButton;

describe("ConnectionScreen", () => {
  const OK = { connected: true, mode: "client", detail: "h:1" };

  it("first start: remote tab with defaults and no saved block", () => {
    mockBackend({ "secret:available": true });
    renderApp(<AppRoutes />);
    expect(screen.queryByText("Saved connections")).toBeNull();
    expect(screen.getByLabelText("Host")).toHaveValue("127.0.0.1");
    expect(screen.getByLabelText("Port")).toHaveValue(4444);
    expect(screen.getByRole("tab", { name: "Remote Server" })).toHaveAttribute("aria-selected", "true");
  });

  it("embedded with an empty directory shows the error and calls nothing", async () => {
    const backend = mockBackend({ "secret:available": false });
    renderApp(<AppRoutes />);
    fireEvent.click(screen.getByRole("tab", { name: "Embedded" }));
    await click("Connect");
    expect(screen.getByText("Please select a data directory")).toBeInTheDocument();
    expect(backend.calls.filter((c) => !c.cmd.includes(":"))).toEqual([]);
  });

  it("Browse fills the directory; Connect opens it and goes to /sql", async () => {
    const backend = mockBackend({
      "secret:available": false,
      "dialog:open": "/data/shop",
      open_embedded: { connected: true, mode: "embedded", detail: "/data/shop" },
      list_databases: ["halden"],
    });
    renderApp(<AppRoutes />);
    fireEvent.click(screen.getByRole("tab", { name: "Embedded" }));
    await click("Browse");
    expect(screen.getByLabelText("Data Directory")).toHaveValue("/data/shop");
    expect(backend.of("dialog:open")[0].json).toBe('{"directory":true,"multiple":false}');
    await click("Connect");
    expect(backend.of("open_embedded")[0].json).toBe('{"path":"/data/shop"}');
    expect(currentPath).toBe("/sql");
    expect(screen.getByText("Embedded")).toBeInTheDocument();
  });

  it("leaves out an empty user name and password; shows a failure under the form", async () => {
    const backend = mockBackend({ "secret:available": false, connect_remote: failWith("connection failed: refused") });
    renderApp(<AppRoutes />);
    type("Host", "db1");
    await click("Connect");
    type("Username", "admin");
    await click("Connect");
    type("Port", "");
    await click("Connect");
    expect(backend.of("connect_remote").map((c) => c.json)).toEqual([
      '{"host":"db1","port":4444}',
      '{"host":"db1","port":4444,"username":"admin"}',
      '{"host":"db1","port":null,"username":"admin"}',
    ]);
    expect(screen.getByText("connection failed: refused")).toBeInTheDocument();
    expect(currentPath).toBe("/");
  });

  it("Save & Connect keeps the password in the secret store, never in local storage", async () => {
    const secrets = new Map<string, string>();
    const backend = mockBackend({
      "secret:available": true,
      "secret:set": ({ key, secret }: Record<string, unknown>) => (secrets.set(String(key), String(secret)), null),
      "secret:get": ({ key }: Record<string, unknown>) => secrets.get(String(key)) ?? null,
      "secret:delete": ({ key }: Record<string, unknown>) => (secrets.delete(String(key)), null),
      connect_remote: OK,
      list_databases: ["halden"],
    });
    renderApp(<AppRoutes />);
    type("Host", "h");
    type("Username", "u");
    type("Password", "s3cret-pw");
    const remember = await screen.findByLabelText("Remember password (kept in the system keyring)");
    await waitFor(() => expect(remember).toBeEnabled());
    fireEvent.click(remember);
    await click("Save & Connect");

    const stored = localStorage.getItem("halden-connections")!;
    expect(stored).not.toContain("s3cret-pw");
    const [entry] = JSON.parse(stored);
    expect(Object.keys(entry)).toEqual(["id", "name", "mode", "host", "port", "username", "path"]);
    expect(entry).toMatchObject({ name: "h:4444", mode: "client", host: "h", port: 4444, username: "u", path: "" });
    expect(secrets.get(`halden-connection:${entry.id}`)).toBe("s3cret-pw");
    expect(backend.of("connect_remote")[0].json).toBe('{"host":"h","port":4444,"username":"u","password":"s3cret-pw"}');
    expect(currentPath).toBe("/sql");

    // Back on the screen: the saved entry connects with its remembered password.
    await click("Disconnect");
    expect(screen.getByText("Saved connections")).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByText("u@h:4444")));
    expect(backend.of("connect_remote")[1].json).toBe('{"host":"h","port":4444,"username":"u","password":"s3cret-pw"}');

    // Load into form ticks "Remember password"; Delete removes entry and secret.
    await click("Disconnect");
    await act(async () => fireEvent.click(screen.getByTitle("Load into form")));
    expect(screen.getByLabelText("Password")).toHaveValue("s3cret-pw");
    expect(screen.getByLabelText("Remember password (kept in the system keyring)")).toBeChecked();
    expect(screen.getByLabelText("Save as (optional)")).toHaveValue("h:4444");
    await act(async () => fireEvent.click(screen.getByTitle("Delete")));
    expect(JSON.parse(localStorage.getItem("halden-connections")!)).toEqual([]);
    expect(secrets.size).toBe(0);
  });

  it("without a secret store the option is disabled and explained", async () => {
    mockBackend({ "secret:available": false });
    renderApp(<AppRoutes />);
    expect(await screen.findByText(/No system keyring is available here/)).toBeInTheDocument();
    expect(screen.getByLabelText("Remember password (kept in the system keyring)")).toBeDisabled();
  });
});

describe("DashboardView", () => {
  it("shows the figures and one card per collection", async () => {
    const backend = mockBackend({
      list_databases: ["halden"],
      get_dashboard_stats: {
        collections: [
          { name: "_meta", doc_count: 1, storage_bytes: 0 },
          { name: "users", doc_count: 1234, storage_bytes: 1536 },
        ],
        total_docs: 1235,
        total_storage_bytes: 1536,
      },
    });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    expect(await screen.findByText("Total Documents")).toBeInTheDocument();
    expect(screen.getByText("1,235")).toBeInTheDocument();
    expect(screen.getAllByText("1.5 KB")).toHaveLength(1);
    expect(screen.getByText("1,234 docs · 1.5 KB")).toBeInTheDocument();
    expect(screen.getByText("1 docs")).toBeInTheDocument();
    expect(backend.of("get_dashboard_stats")[0].json).toBe("{}");
  });

  it("shows a collection that could not be counted by its failure, not as 0 docs", async () => {
    mockBackend({
      list_databases: ["halden"],
      get_dashboard_stats: {
        collections: [
          { name: "broken", doc_count: 0, storage_bytes: 0, count_error: "io error: cannot read broken.wal" },
          { name: "users", doc_count: 2, storage_bytes: 0 },
        ],
        total_docs: 2,
        total_storage_bytes: 0,
      },
    });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    expect(await screen.findByText("io error: cannot read broken.wal")).toBeInTheDocument();
    expect(screen.queryByText("0 docs")).not.toBeInTheDocument();
    expect(screen.getByText("2 docs")).toBeInTheDocument();
  });

  it("shows a failure in place of the view", async () => {
    mockBackend({ list_databases: ["halden"], get_dashboard_stats: failWith("not connected") });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    expect(await screen.findByText("not connected")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
  });

  it("an empty database", async () => {
    mockBackend({ list_databases: ["halden"], get_dashboard_stats: { collections: [], total_docs: 0, total_storage_bytes: 0 } });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    expect(await screen.findByText("No collections yet")).toBeInTheDocument();
    expect(screen.getByText("0 B")).toBeInTheDocument();
  });
});

/** The collections view, once the current database is known: what it lists
 *  and opens belongs to that database. */
async function showCollections() {
  renderApp(<AppRoutes />, { path: "/collections", status: EMBEDDED });
  await screen.findByRole("list", { name: "Collections" });
  await waitFor(() => expect(screen.getByLabelText("Current database")).toHaveValue("halden"));
}

describe("CollectionsView", () => {
  function fixture(docs: Json[] = [], extra: Record<string, unknown> = {}) {
    return mockBackend({
      list_databases: ["halden"],
      list_collections: ["b", "_meta", "A", "a"],
      count_documents: ({ collection }: Record<string, unknown>) => (collection === "b" ? Promise.reject("boom") : 51),
      find_documents: docs,
      ...extra,
    });
  }

  const openCollection = clickButton;

  it("lists visible collections with their counts; choosing one loads the newest first page", async () => {
    const backend = fixture([{ _id: 51, n: 51 }]);
    renderApp(<AppRoutes />, { path: "/collections", status: EMBEDDED });
    const list = await screen.findByRole("list", { name: "Collections" });
    await waitFor(() => expect(within(list).getAllByText("51")).toHaveLength(2));
    expect(within(list).getAllByRole("button", { name: /^[Aab]$/ }).map((b) => b.textContent)).toEqual(["A", "a", "b"]);
    expect(backend.of("list_collections").at(-1)!.json).toBe('{"db":"halden"}');
    expect(backend.of("count_documents").map((c) => c.json)).toContain('{"collection":"A","db":"halden"}');

    await openCollection("a");
    expect(backend.of("find_documents")[0].json).toBe(
      '{"params":{"collection":"a","query":{},"skip":0,"limit":50,"sort":{"_id":-1}},"db":"halden"}',
    );
    expect(backend.of("count_documents").at(-1)!.json).toBe('{"collection":"a","query":{},"db":"halden"}');
    expect(screen.getByText("51 docs")).toBeInTheDocument();
    expect(screen.getByText("1–1 of 51")).toBeInTheDocument();

    await act(async () => fireEvent.click(screen.getByTitle("Next")));
    expect(backend.of("find_documents")[1].args.params).toMatchObject({ skip: 50, limit: 50 });
  });

  it("the filter: sent as the query of both calls; a syntax error sends nothing; Clear reloads without it", async () => {
    const backend = fixture([]);
    await showCollections();
    await openCollection("A");
    type("Filter", '{"age": {"$gt": 30}}');
    await click("Find");
    expect(backend.of("find_documents")[1].args.params).toMatchObject({ query: { age: { $gt: 30 } } });
    expect(backend.of("count_documents").at(-1)!.args.query).toEqual({ age: { $gt: 30 } });

    const before = backend.calls.length;
    type("Filter", "{age: 1}");
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Filter"), { key: "Enter" }));
    expect(backend.calls.length).toBe(before);
    expect(screen.getByText(/^SyntaxError: /)).toBeInTheDocument();

    await click("Clear");
    expect(backend.of("find_documents").at(-1)!.args.params).toMatchObject({ query: {} });
    expect(screen.queryByText(/^SyntaxError: /)).toBeNull();
    expect(screen.getByText("No documents found")).toBeInTheDocument();
  });

  it("edit sets the edited members and unsets the removed ones; both edit and delete name the document as shown", async () => {
    const backend = fixture([{ _id: 7, _version: 3, name: "x", gone: 1 }], {
      update_documents: { modified: 1 },
      delete_documents: { deleted: 1 },
    });
    await showCollections();
    await openCollection("a");
    fireEvent.click(screen.getByText("x"));
    expect(screen.getByText("Document · halden.a")).toBeInTheDocument();
    await click("Edit");
    expect(screen.getByText("Edit Document (ID: 7) · halden.a")).toBeInTheDocument();
    const editor = screen.getByLabelText("JSON editor") as HTMLTextAreaElement;
    expect(JSON.parse(editor.value)).toEqual({ name: "x", gone: 1 });
    fireEvent.change(editor, { target: { value: '{"name": "y"}' } });
    await click("Save");
    expect(backend.of("update_documents")[0].json).toBe(
      '{"collection":"a","query":{"_id":7,"_version":3,"name":{"$eq":"x","$type":"string"},"gone":{"$eq":1,"$type":"int"}},"update":{"$set":{"name":"y"},"$unset":{"gone":""}},"db":"halden"}',
    );
    expect(await screen.findByText("Document 7 updated in halden.a")).toBeInTheDocument();

    fireEvent.click(screen.getByText("x"));
    await click("Delete");
    expect(backend.of("delete_documents")[0].json).toBe('{"collection":"a","query":{"_id":7,"_version":3,"name":{"$eq":"x","$type":"string"},"gone":{"$eq":1,"$type":"int"}},"db":"halden"}');
  });

  it("a row without _id is neither deleted nor updated (its query would match every document)", async () => {
    const backend = fixture([{ name: "x" }]);
    await showCollections();
    await openCollection("a");
    fireEvent.click(screen.getByText("x"));
    await click("Delete");
    fireEvent.click(screen.getByText("x"));
    await click("Edit");
    fireEvent.change(screen.getByLabelText("JSON editor"), { target: { value: '{"name": "y"}' } });
    await click("Save");
    expect(backend.of("delete_documents")).toEqual([]);
    expect(backend.of("update_documents")).toEqual([]);
  });

  it("insert: a parse error keeps the dialog; a good document is sent and the dialog closes", async () => {
    const backend = fixture([], { insert_document: { id: 1 } });
    await showCollections();
    await openCollection("a");
    await click("Insert");
    const editor = screen.getByLabelText("JSON editor");
    expect(editor).toHaveValue("{}");
    fireEvent.change(editor, { target: { value: "{bad" } });
    await act(async () => fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Insert" })));
    expect(screen.getByText("Insert Document · halden.a")).toBeInTheDocument();
    expect(screen.getByText(/^Insert into halden\.a failed: SyntaxError: /)).toBeInTheDocument();
    fireEvent.change(editor, { target: { value: '{"a": 1}' } });
    await act(async () => fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Insert" })));
    expect(backend.of("insert_document")[0].json).toBe('{"collection":"a","doc":{"a":1},"db":"halden"}');
    expect(screen.queryByText("Insert Document · halden.a")).toBeNull();
  });

  it("create and drop collection", async () => {
    const backend = fixture([], {
      create_collection: "collection created",
      drop_collection: failWith("in use"),
    });
    await showCollections();
    fireEvent.click(screen.getByTitle("Create collection"));
    // The dialog names the database it creates in.
    expect(screen.getByText("Create Collection · halden")).toBeInTheDocument();
    await click("Create");
    expect(backend.of("create_collection")).toHaveLength(0);
    type("Collection Name", " fresh ");
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Collection Name"), { key: "Enter" }));
    expect(backend.of("create_collection")[0].json).toBe('{"name":"fresh","db":"halden"}');
    expect(screen.queryByText("Create Collection · halden")).toBeNull();

    fireEvent.click(screen.getAllByTitle("Drop collection")[0]);
    expect(
      screen.getByText('Are you sure you want to drop "A" from the database "halden"? This cannot be undone.'),
    ).toBeInTheDocument();
    await click("Drop");
    expect(backend.of("drop_collection")[0].json).toBe('{"name":"A","db":"halden"}');
    expect(screen.getByText("Drop collection halden.A failed: in use")).toBeInTheDocument();
    expect(screen.getByText("Drop Collection · halden.A")).toBeInTheDocument();
  });
});
