import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { currentConnection, NO_CONNECTION, resetConnections, setTransport } from "../../api";
import { failWith, mockBackend } from "../../test/mockBackend";
import { pending } from "../../test/pending";
import { EMBEDDED, renderApp } from "../../test/render";
import { GannetProcedureEditor } from "./Procedures";
import { SqlWorkbench } from "./SqlWorkbench";
import { TableBrowser } from "./TableBrowser";

// CodeMirror needs layout that jsdom lacks; a textarea stands in for it.
vi.mock("../../components/CodeEditor", () => ({
  default: ({ value, onChange }: { value: string; onChange?: (t: string) => void }) => (
    <textarea aria-label="SQL editor" value={value} onChange={(e) => onChange?.(e.target.value)} />
  ),
}));

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

const REFUSAL =
  "SQL runs on a server's SQL engine — connect to a Remote Server (with HALDEN_SQL enabled) to use the SQL editor.";

describe("SqlWorkbench in embedded mode", () => {
  it("shows the refusal in the pane and as a notice, with the elapsed time; blank text sends nothing", async () => {
    const backend = mockBackend({ list_databases: ["halden"], run_sql: failWith(REFUSAL) });
    renderApp(<SqlWorkbench />, { status: EMBEDDED });
    const editor = await screen.findByLabelText("SQL editor");
    expect(screen.getByText("not on a server")).toBeInTheDocument();

    fireEvent.change(editor, { target: { value: "  \n " } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Run (F5)" })));
    expect(backend.of("run_sql")).toHaveLength(0);

    fireEvent.change(editor, { target: { value: " SELECT 1 \n" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Run (F5)" })));
    await waitFor(() => expect(document.querySelector(".sql-error")).toHaveTextContent(REFUSAL));
    expect(screen.getByTestId("toast")).toHaveTextContent(REFUSAL);
    expect(document.querySelector(".result-elapsed")?.textContent).toMatch(/^\d+\.\d ms$/);
    expect(backend.of("run_sql")[0].json).toBe('{"sql":"SELECT 1","db":"halden"}');
    // A failed run never enters the history and keeps the text.
    expect(screen.queryByLabelText("History")).toBeNull();
    expect(editor).toHaveValue(" SELECT 1 \n");

    // The tree's one database shows the refusal as its error.
    await act(async () => fireEvent.click(screen.getByText("halden")));
    await waitFor(() => expect(document.querySelector(".tree-error")).toHaveTextContent(REFUSAL));
  });
});

describe("SqlWorkbench: an edit acknowledged after the user left the view and came back", () => {
  const sqlReply = (columns: string[], rows: unknown[][]) => ({ ok: true, data: [{ columns, rows }] });
  /** The view, or another in its place (as the router puts another view). */
  function LeaveAndReturn() {
    const [shown, setShown] = useState(true);
    return (
      <>
        <button onClick={() => setShown((s) => !s)}>{shown ? "Leave" : "Return"}</button>
        {shown ? <SqlWorkbench /> : <div>another view</div>}
      </>
    );
  }

  // [the text run after coming back, what shows the acknowledged value]:
  // rows holding the row edited take the value in that row; other rows
  // stay, and a notice says the change is not shown.
  it.each<[string, "in the rows" | "notice"]>([
    ["SELECT id, status FROM orders ORDER BY id DESC", "in the rows"],
    ["SELECT id, status FROM archive", "notice"],
  ])("run again as %j: %s", async (again, shown) => {
    const update = pending<unknown>();
    const backend = mockBackend({
      list_databases: ["halden"],
      run_sql: ({ sql }: Record<string, unknown>) => {
        const text = String(sql);
        if (text.startsWith("DESCRIBE")) return sqlReply(["column", "type", "primary_key", "nullable"], [["id", "INT", true, false], ["status", "TEXT", false, true]]);
        if (text.startsWith("UPDATE")) return update.promise;
        if (text.includes("archive")) return sqlReply(["id", "status"], [[7, "arch-7"]]);
        if (text.includes("DESC")) return sqlReply(["id", "status"], [[2, "paid"], [1, "new"]]);
        if (text.startsWith("SELECT")) return sqlReply(["id", "status"], [[1, "new"], [2, "paid"]]);
        return { ok: true, data: [] };
      },
    });
    renderApp(<LeaveAndReturn />, { status: EMBEDDED });
    // The grid's cells by row.
    const shownRows = () => Array.from(document.querySelectorAll(".sql-grid tbody tr"), (tr) => Array.from(tr.children, (td) => td.textContent));
    /** Runs `text` and waits for its rows (another run's differ). */
    const run = async (text: string, rows: string[][]) => {
      fireEvent.change(await screen.findByLabelText("SQL editor"), { target: { value: text } });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Run (F5)" })));
      await waitFor(() => expect(shownRows()).toEqual(rows));
    };
    await run("SELECT id, status FROM orders", [["1", "new"], ["2", "paid"]]);
    await waitFor(() => expect(screen.getByText("new")).toHaveAttribute("title", "Double-click to edit"));
    fireEvent.doubleClick(screen.getByText("new"));
    fireEvent.change(screen.getByLabelText("Cell value"), { target: { value: "EDITED" } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("Cell value"), { key: "Enter" }));
    await waitFor(() => expect(backend.of("run_sql").filter((c) => String(c.args.sql).startsWith("UPDATE"))).toHaveLength(1));

    fireEvent.click(screen.getByRole("button", { name: "Leave" }));
    await screen.findByText("another view");
    fireEvent.click(screen.getByRole("button", { name: "Return" }));
    await run(again, shown === "in the rows" ? [["2", "paid"], ["1", "new"]] : [["7", "arch-7"]]);
    await act(async () => update.resolve({ ok: true, data: [{ affected: 1 }] }));

    if (shown === "in the rows") {
      await waitFor(() => expect(shownRows()).toEqual([["2", "paid"], ["1", "EDITED"]]));
      expect(screen.queryByTestId("toast")).toBeNull();
    } else {
      await waitFor(() => expect(screen.getByTestId("toast")).toHaveTextContent("The change to halden.orders was saved; the rows shown come from a later run and may not show it"));
      expect(shownRows()).toEqual([["7", "arch-7"]]);
    }
    // Nothing was run again but what the user ran.
    expect(backend.of("run_sql").map((c) => String(c.args.sql)).filter((t) => !t.startsWith("DESCRIBE"))).toEqual([
      "SELECT id, status FROM orders",
      'UPDATE orders SET "status" = ? WHERE "id" = ?',
      again,
    ]);
  });
});

describe("Gannet procedure editor", () => {
  it("shows the compiler found for the path typed last, whatever order the answers come in", async () => {
    const answers = new Map<string, ReturnType<typeof pending<string | null>>>();
    mockBackend({
      list_databases: ["halden"],
      gannet_detect: ({ gannetPath }: Record<string, unknown>) => {
        const answer = pending<string | null>();
        answers.set(String(gannetPath ?? ""), answer);
        return answer.promise;
      },
    });
    renderApp(<GannetProcedureEditor target={{ connection: NO_CONNECTION, db: "halden" }} onClose={() => {}} onCreated={() => {}} />, {
      status: EMBEDDED,
    });
    const path = await screen.findByLabelText("Compiler path");
    fireEvent.change(path, { target: { value: "/a" } });
    fireEvent.change(path, { target: { value: "/b" } });
    await act(async () => answers.get("/b")!.resolve("/b/gannet"));
    await act(async () => answers.get("/a")!.resolve("/a/gannet"));
    await act(async () => answers.get("")!.resolve("/auto/gannet"));
    expect(screen.getByText("found: /b/gannet")).toBeInTheDocument();
  });
});

describe("TableBrowser", () => {
  const sqlReply = (columns: string[], rows: unknown[][]) => ({ ok: true, data: [{ columns, rows }] });
  const DESCRIBED = sqlReply(
    ["column", "type", "primary_key", "nullable"],
    [
      ["id", "INT", true, false],
      ["status", "TEXT", false, true],
    ],
  );

  // [the page's columns as the server returns them, the cells (by column)
  //  that open an input, the read-only note]: a page that lacks a key column
  //  names no row, and a column the description lacks has no known type.
  it.each([
    [["id", "status"], ["id", "status"], null],
    [["id", "status", "note"], ["id", "status"], null],
    [["status"], [], "the page lacks the primary key — read only"],
  ])("a page of the columns %j edits %j", async (names, editable, note) => {
    mockBackend({
      list_databases: ["shop"],
      run_sql: ({ sql }: Record<string, unknown>) =>
        String(sql).startsWith("DESCRIBE")
          ? DESCRIBED
          : String(sql).startsWith("SELECT COUNT")
            ? sqlReply(["n"], [[1]])
            : sqlReply(names, [names.map((n) => `${n}-1`)]),
    });
    // The tab's target is the connection current when it renders.
    const Browse = () => <TableBrowser target={{ connection: currentConnection()!, db: "shop", table: "orders" }} />;
    renderApp(<Browse />, { status: EMBEDDED });
    await screen.findByText("status-1");
    const cells = Array.from(document.querySelectorAll(".sql-grid tbody td:not(.row-actions)"));
    expect(cells.filter((td) => td.getAttribute("title") === "Double-click to edit").map((td) => td.textContent)).toEqual(
      editable.map((n) => `${n}-1`),
    );
    expect(document.querySelector(".browser-toolbar .danger-text")?.textContent ?? null).toBe(note);
    expect(screen.queryAllByTitle("Delete row")).toHaveLength(note === null ? 1 : 0);
  });

  it("a row's delete is its own: another row's goes while it is pending; the pending row's button waits", async () => {
    const first = pending<unknown>();
    const backend = mockBackend({
      list_databases: ["shop"],
      run_sql: ({ sql, params }: Record<string, unknown>) =>
        String(sql).startsWith("DESCRIBE")
          ? DESCRIBED
          : String(sql).startsWith("SELECT COUNT")
            ? sqlReply(["n"], [[2]])
            : String(sql).startsWith("SELECT")
              ? sqlReply(["id", "status"], [[1, "new"], [2, "paid"]])
              : (params as unknown[])[0] === 1
                ? first.promise
                : { ok: true, data: [{ affected: 1 }] },
    });
    const Browse = () => <TableBrowser target={{ connection: currentConnection()!, db: "shop", table: "orders" }} />;
    renderApp(<Browse />, { status: EMBEDDED });
    await screen.findByText("paid");
    const deletes = () => backend.of("run_sql").filter((c) => String(c.args.sql).startsWith("DELETE")).map((c) => c.args.params);
    const [one, two] = screen.getAllByTitle("Delete row");
    await act(async () => fireEvent.click(one));
    expect(one).toBeDisabled();
    expect(two).toBeEnabled();
    await act(async () => fireEvent.click(two));
    await waitFor(() => expect(screen.queryByText("paid")).toBeNull());
    expect(deletes()).toEqual([[1], [2]]);
    await act(async () => first.resolve({ ok: true, data: [{ affected: 1 }] }));
    await waitFor(() => expect(screen.queryByText("new")).toBeNull());
    expect(deletes()).toEqual([[1], [2]]);
  });

  // [the text typed into a JSON cell, the parameters of the UPDATE sent
  //  (null: nothing is sent, an error says why and the input stays open
  //  with the text)]
  it.each<[string, unknown[] | null]>([
    ['{"z":1,"10":2', null],
    ["[1, 2", null],
    ['{"z":1,"10":2}', ['{"z":1,"10":2}', 1]],
    ["", [null, 1]],
  ])("a JSON cell typed %j", async (text, params) => {
    const backend = mockBackend({
      list_databases: ["shop"],
      run_sql: ({ sql }: Record<string, unknown>) =>
        String(sql).startsWith("DESCRIBE")
          ? sqlReply(["column", "type", "primary_key", "nullable"], [["id", "INT", true, false], ["doc", "JSON", false, true]])
          : String(sql).startsWith("SELECT COUNT")
            ? sqlReply(["n"], [[1]])
            : String(sql).startsWith("SELECT")
              ? sqlReply(["id", "doc"], [[1, { a: 1 }]])
              : { ok: true, data: [{ affected: 1 }] },
    });
    const Browse = () => <TableBrowser target={{ connection: currentConnection()!, db: "shop", table: "docs" }} />;
    renderApp(<Browse />, { status: EMBEDDED });
    fireEvent.doubleClick(await screen.findByText(`{"a":1}`));
    const input = screen.getByLabelText("Cell value");
    fireEvent.change(input, { target: { value: text } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    const updates = backend.of("run_sql").filter((c) => String(c.args.sql).startsWith("UPDATE"));
    if (params === null) {
      expect(screen.getByTestId("toast")).toHaveTextContent(/^Column "doc": not valid JSON \(.+\); nothing was sent/);
      expect(screen.getByLabelText("Cell value")).toHaveValue(text);
      expect(updates).toHaveLength(0);
    } else {
      await waitFor(() => expect(screen.queryByLabelText("Cell value")).toBeNull());
      expect(updates.map((c) => c.args.params)).toEqual([params]);
    }
  });

  it("exports a string the server sent in an integer column as a string, and a long integer typed into one as a number", async () => {
    const backend = mockBackend({
      list_databases: ["shop"],
      run_sql: ({ sql }: Record<string, unknown>) =>
        String(sql).startsWith("DESCRIBE")
          ? sqlReply(["column", "type", "primary_key", "nullable"], [["id", "INT", true, false], ["code", "INT", false, true], ["big", "BIGINT", false, true]])
          : String(sql).startsWith("SELECT COUNT")
            ? sqlReply(["n"], [[1]])
            : String(sql).startsWith("SELECT")
              ? sqlReply(["id", "code", "big"], [[1, "42", 5]])
              : { ok: true, data: [{ affected: 1 }] },
    });
    const blobs: Blob[] = [];
    const urls = { createObjectURL: URL.createObjectURL, revokeObjectURL: URL.revokeObjectURL };
    Object.assign(URL, { createObjectURL: (b: Blob) => (blobs.push(b), "blob:x"), revokeObjectURL: () => {} });
    const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
    try {
      const Browse = () => <TableBrowser target={{ connection: currentConnection()!, db: "shop", table: "codes" }} />;
      renderApp(<Browse />, { status: EMBEDDED });
      fireEvent.doubleClick(await screen.findByText("5"));
      fireEvent.change(screen.getByLabelText("Cell value"), { target: { value: "12345678901234567890" } });
      await act(async () => fireEvent.keyDown(screen.getByLabelText("Cell value"), { key: "Enter" }));
      await screen.findByText("12345678901234567890");
      expect(backend.of("run_sql").filter((c) => String(c.args.sql).startsWith("UPDATE")).map((c) => c.json)).toEqual([
        '{"sql":"UPDATE \\"codes\\" SET \\"big\\" = ? WHERE \\"id\\" = ?","params":["12345678901234567890",1],"db":"shop"}',
      ]);
      fireEvent.click(screen.getByRole("button", { name: "JSON" }));
      const text = await new Promise<string>((resolve) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.readAsText(blobs[0]);
      });
      expect(text).toBe('[\n  {\n    "id": 1,\n    "code": "42",\n    "big": 12345678901234567890\n  }\n]');
    } finally {
      click.mockRestore();
      Object.assign(URL, urls);
    }
  });

  // [the text typed into a new row's JSON column, the parameters of the
  //  INSERT sent (null: nothing is sent, an error names the column and the
  //  inputs stay)]
  it.each<[string, unknown[] | null]>([
    ["not json {", null],
    ['{"z":1,"10":2', null],
    ['{"z":1,"10":2}', [9, '{"z":1,"10":2}']],
    ["", [9]],
  ])("a new row's JSON column typed %j", async (text, params) => {
    const backend = mockBackend({
      list_databases: ["shop"],
      run_sql: ({ sql }: Record<string, unknown>) =>
        String(sql).startsWith("DESCRIBE")
          ? sqlReply(["column", "type", "primary_key", "nullable"], [["id", "INT", true, false], ["doc", "JSON", false, true]])
          : String(sql).startsWith("SELECT COUNT")
            ? sqlReply(["n"], [[1]])
            : String(sql).startsWith("SELECT")
              ? sqlReply(["id", "doc"], [[1, { a: 1 }]])
              : { ok: true, data: [{ affected: 1 }] },
    });
    const Browse = () => <TableBrowser target={{ connection: currentConnection()!, db: "shop", table: "docs" }} />;
    renderApp(<Browse />, { status: EMBEDDED });
    fireEvent.click(await screen.findByRole("button", { name: "+ Add row" }));
    fireEvent.change(screen.getByLabelText("id"), { target: { value: "9" } });
    fireEvent.change(screen.getByLabelText("doc"), { target: { value: text } });
    await act(async () => fireEvent.keyDown(screen.getByLabelText("doc"), { key: "Enter" }));
    const inserts = () => backend.of("run_sql").filter((c) => String(c.args.sql).startsWith("INSERT"));
    if (params === null) {
      expect(screen.getByTestId("toast")).toHaveTextContent(/^Column "doc": not valid JSON \(.+\); nothing was sent/);
      expect(screen.getByLabelText("doc")).toHaveValue(text);
      expect(screen.getByLabelText("id")).toHaveValue("9");
      expect(inserts()).toHaveLength(0);
    } else {
      await waitFor(() => expect(screen.queryByLabelText("doc")).toBeNull());
      expect(inserts().map((c) => c.args.params)).toEqual([params]);
    }
  });
});
