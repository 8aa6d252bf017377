import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AppRoutes } from "../../App";
import { resetConnections, setTransport } from "../../api";
import { failWith, mockBackend } from "../../test/mockBackend";
import { EMBEDDED, renderApp } from "../../test/render";
import { contentTypeOf, extensionOf, fileNameOf, formatObjectSize, modifiedText, objectRow, saveNameOf, textToBase64 } from "./blobs";

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

describe("blobs helpers", () => {
  it.each<[unknown, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1048576, "1.0 MB"],
    ["2048", "2.0 KB"],
    [undefined, ""],
    [null, ""],
    ["abc", ""],
  ])("formats the size %j as %j", (size, text) => expect(formatObjectSize(size)).toBe(text));

  it("encodes text as the base64 of its UTF-8 bytes", () => {
    expect(textToBase64("héllo")).toBe("aMOpbGxv");
    expect(textToBase64("")).toBe("");
    expect(atob(textToBase64("x".repeat(100_000)))).toHaveLength(100_000);
  });

  it("names files and keys by their last part, and types them by extension", () => {
    expect(fileNameOf("/tmp/Report.PDF")).toBe("Report.PDF");
    expect(fileNameOf("C:\\docs\\a.txt")).toBe("a.txt");
    expect(fileNameOf("/tmp/dir/")).toBe("/tmp/dir/");
    expect(extensionOf("Report.PDF")).toBe("pdf");
    expect(extensionOf("notes")).toBe("notes");
    expect(contentTypeOf("pdf")).toBe("application/pdf");
    expect(contentTypeOf("notes")).toBeUndefined();
    expect(contentTypeOf("constructor")).toBeUndefined();
    expect(saveNameOf("a/b/c.txt")).toBe("c.txt");
    expect(saveNameOf("dir/")).toBe("dir/");
    expect(modifiedText("2026-01-02T03:04:05.678Z")).toBe("2026-01-02 03:04:05.678");
  });

  it("reads listing and search rows", () => {
    expect(objectRow({ key: "k", content_type: "text/plain", size: 5, created_at: "2024-01-02T03:04:05Z" })).toEqual({
      key: "k",
      contentType: "text/plain",
      size: "5 B",
      modified: "2024-01-02 03:04:05",
    });
    expect(objectRow({ bucket: "b", key: "hit", score: 1.5 })).toEqual({ key: "hit", contentType: "", size: "", modified: "" });
    expect(objectRow({ name: "n" }).key).toBe("n");
  });
});

describe("BlobsView", () => {
  const OBJECTS = [
    { key: "a/b/c.txt", bucket: "files", size: 2048, content_type: "text/plain", created_at: "2026-01-02T03:04:05.678Z" },
    { key: "empty", bucket: "files", size: 0, content_type: "application/octet-stream", created_at: "2026-01-02T03:04:06Z" },
  ];

  function open(extra: Record<string, unknown> = {}) {
    const backend = mockBackend({
      list_databases: ["halden"],
      list_buckets: ["files", "Zeta", "archive"],
      list_objects: OBJECTS,
      ...extra,
    });
    renderApp(<AppRoutes />, { path: "/blobs", status: EMBEDDED });
    return backend;
  }
  const click = (name: string, within_: HTMLElement = document.body) =>
    act(async () => fireEvent.click(within(within_).getByRole("button", { name })));
  const dialog = () => screen.getByRole("dialog");
  const row = (key: string) => screen.getByText(key).closest("tr")!;

  async function chooseFiles() {
    await screen.findByRole("list", { name: "Buckets" });
    await click("files");
  }

  it("lists buckets in character-code order and a chosen bucket's objects", async () => {
    const backend = open();
    const list = await screen.findByRole("list", { name: "Buckets" });
    expect(within(list).getAllByRole("button", { name: /^[^×]/ }).map((b) => b.textContent)).toEqual(["Zeta", "archive", "files"]);
    expect(screen.getByText("Select a bucket to browse objects")).toBeInTheDocument();
    await click("files");
    expect(backend.of("list_objects")[0].json).toBe('{"bucket":"files","limit":100}');
    expect(within(row("a/b/c.txt")).getAllByRole("cell").map((c) => c.textContent)).toEqual([
      "a/b/c.txt",
      "text/plain",
      "2.0 KB",
      "2026-01-02 03:04:05.678",
      "ViewSaveDelete",
    ]);
  });

  it("an empty store offers to create a bucket; create trims the name and reloads", async () => {
    let buckets: string[] = [];
    const backend = open({
      list_buckets: () => buckets,
      create_bucket: ({ name }: Record<string, unknown>) => ((buckets = [String(name)]), "bucket created"),
    });
    await click("+ Create bucket");
    expect(within(dialog()).getByText("Create Bucket")).toBeInTheDocument();
    await click("Create", dialog());
    expect(backend.of("create_bucket")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("Bucket Name"), { target: { value: " media " } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Bucket Name"), { key: "Enter" }));
    expect(backend.of("create_bucket")[0].json).toBe('{"name":"media"}');
    expect(screen.getByText("Bucket media created")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "media" })).toBeInTheDocument();
  });

  it("uploads typed text as base64, the content type left out when empty", async () => {
    const backend = open({ put_object: { key: "note" } });
    await chooseFiles();
    await click("Upload");
    expect(within(dialog()).getByText("Upload Object to files")).toBeInTheDocument();
    expect(screen.getByText("or type text below")).toBeInTheDocument();
    expect(screen.getByLabelText("Content Type")).toHaveValue("application/octet-stream");
    await click("Upload", dialog());
    expect(backend.of("put_object")).toHaveLength(0);
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: " note " } });
    fireEvent.change(screen.getByLabelText("Content (text)"), { target: { value: "héllo" } });
    await click("Upload", dialog());
    expect(backend.of("put_object")[0].json).toBe(
      '{"bucket":"files","key":"note","dataB64":"aMOpbGxv","contentType":"application/octet-stream"}',
    );
    expect(screen.getByText("Object note uploaded to files")).toBeInTheDocument();
    expect(backend.of("list_objects")).toHaveLength(2);

    await click("Upload");
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: "empty" } });
    fireEvent.change(screen.getByLabelText("Content Type"), { target: { value: "" } });
    await click("Upload", dialog());
    expect(backend.of("put_object")[1].json).toBe('{"bucket":"files","key":"empty","dataB64":""}');
  });

  it("uploads a file chosen in the open dialog; a typed key stays; clear brings the text back", async () => {
    const paths = ["/tmp/Report.PDF", "/tmp/notes", null];
    const backend = open({
      "dialog:open": () => paths.shift(),
      read_file_base64: ({ path }: Record<string, unknown>) => (path === "/tmp/notes" ? Promise.reject("stat /tmp/notes: No such file or directory") : "JVBERg=="),
      put_object: {},
    });
    await chooseFiles();
    await click("Upload");
    await click("Choose file…");
    expect(backend.of("dialog:open")[0].json).toBe('{"multiple":false}');
    expect(backend.of("read_file_base64")[0].json).toBe('{"path":"/tmp/Report.PDF"}');
    expect(screen.getByLabelText("Key")).toHaveValue("Report.PDF");
    expect(screen.getByLabelText("Content Type")).toHaveValue("application/pdf");
    expect(screen.queryByLabelText("Content (text)")).toBeNull();
    expect(within(dialog()).getByText("Report.PDF")).toBeInTheDocument();

    await click("Choose file…");
    expect(screen.getByText("stat /tmp/notes: No such file or directory")).toBeInTheDocument();
    await click("Choose file…");
    expect(backend.of("read_file_base64")).toHaveLength(2);

    await click("Upload", dialog());
    expect(backend.of("put_object")[0].json).toBe('{"bucket":"files","key":"Report.PDF","dataB64":"JVBERg==","contentType":"application/pdf"}');

    // A key typed first is kept; an extension the table lacks keeps the type.
    paths.push("/tmp/data.bin");
    await click("Upload");
    fireEvent.change(screen.getByLabelText("Key"), { target: { value: "mine" } });
    await click("Choose file…");
    expect(screen.getByLabelText("Key")).toHaveValue("mine");
    expect(screen.getByLabelText("Content Type")).toHaveValue("application/octet-stream");
    await click("clear");
    expect(screen.getByLabelText("Content (text)")).toHaveValue("");
    await click("Upload", dialog());
    expect(backend.of("put_object")[1].args.dataB64).toBe("");
  });

  it("View shows the whole reply; Save writes the content to the chosen path", async () => {
    let savePath: string | null = "/home/u/c.txt";
    const backend = open({
      get_object: ({ key }: Record<string, unknown>) =>
        key === "empty" ? { content: "", metadata: { key } } : { content: "aGVsbG8=", metadata: { key } },
      "dialog:save": () => savePath,
      write_file_base64: null,
    });
    await chooseFiles();
    await click("View", row("a/b/c.txt"));
    expect(within(dialog()).getByText("Object")).toBeInTheDocument();
    expect(dialog().textContent).toContain("aGVsbG8=");
    await click("Close", dialog());
    expect(screen.queryByRole("dialog")).toBeNull();

    await click("Save", row("a/b/c.txt"));
    expect(backend.of("get_object")[1].json).toBe('{"bucket":"files","key":"a/b/c.txt"}');
    expect(backend.of("dialog:save")[0].json).toBe('{"defaultPath":"c.txt"}');
    expect(backend.of("write_file_base64")[0].json).toBe('{"path":"/home/u/c.txt","base64Data":"aGVsbG8="}');
    expect(screen.getByText("Object a/b/c.txt of files saved to /home/u/c.txt")).toBeInTheDocument();

    savePath = null;
    await click("Save", row("a/b/c.txt"));
    expect(backend.of("write_file_base64")).toHaveLength(1);

    await click("Save", row("empty"));
    expect(screen.getByText("Object empty of files: nothing to save")).toBeInTheDocument();
    expect(backend.of("dialog:save")).toHaveLength(2);
  });

  it("a failed write shows its error", async () => {
    open({
      get_object: { content: "aGVsbG8=" },
      "dialog:save": "/nope/c.txt",
      write_file_base64: failWith("write /nope/c.txt: No such file or directory"),
    });
    await chooseFiles();
    await click("Save", row("a/b/c.txt"));
    expect(screen.getByText("Save of a/b/c.txt from files to disk failed: write /nope/c.txt: No such file or directory")).toBeInTheDocument();
  });

  it("deletes an object without confirmation; searches with the untrimmed text; Refresh lists again", async () => {
    const backend = open({
      delete_object: "object deleted",
      search_objects: [{ bucket: "files", key: "hit.txt", score: 2.5 }],
    });
    await chooseFiles();
    await click("Delete", row("empty"));
    expect(backend.of("delete_object")[0].json).toBe('{"bucket":"files","key":"empty"}');
    expect(screen.getByText("Object empty deleted from files")).toBeInTheDocument();
    expect(backend.of("list_objects")).toHaveLength(2);

    const search = screen.getByPlaceholderText("FTS search...");
    fireEvent.change(search, { target: { value: "  " } });
    await click("Search");
    expect(backend.of("search_objects")).toHaveLength(0);
    fireEvent.change(search, { target: { value: " hello " } });
    await act(async () => fireEvent.keyDown(search, { key: "Enter" }));
    expect(backend.of("search_objects")[0].json).toBe('{"query":" hello ","bucket":"files","limit":20}');
    expect(within(row("hit.txt")).getAllByRole("cell").map((c) => c.textContent)).toEqual(["hit.txt", "", "", "", "ViewSaveDelete"]);
    await click("Refresh");
    expect(screen.getByText("a/b/c.txt")).toBeInTheDocument();
  });

  it("deletes a bucket after confirmation and clears the chosen one", async () => {
    let buckets = ["files", "old"];
    const backend = open({
      list_buckets: () => buckets,
      list_objects: [],
      delete_bucket: ({ name }: Record<string, unknown>) => ((buckets = buckets.filter((b) => b !== name)), "bucket deleted"),
    });
    await chooseFiles();
    expect(screen.getByText("No objects")).toBeInTheDocument();
    const filesRow = screen.getByRole("button", { name: "files" }).closest("li")!;
    await act(async () => fireEvent.click(within(filesRow).getByTitle("Delete bucket")));
    expect(within(dialog()).getByText('Delete bucket "files" and all its objects?')).toBeInTheDocument();
    await click("Delete", dialog());
    expect(backend.of("delete_bucket")[0].json).toBe('{"name":"files"}');
    expect(screen.getByText("Bucket files deleted")).toBeInTheDocument();
    expect(screen.getByText("Select a bucket to browse objects")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "files" })).toBeNull();
  });
});
