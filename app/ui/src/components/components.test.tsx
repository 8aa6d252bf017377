import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../App";
import { JsonNumber, resetConnections, setTransport } from "../api";
import { DatabaseSelector } from "../layout/DatabaseSelector";
import { BUILT_IN_REFUSAL, useDatabase } from "../providers/DatabaseProvider";
import { SchemaTree } from "../views/SqlWorkbench/SchemaTree";
import { ToastProvider, useToast } from "../providers/ToastProvider";
import { mockBackend } from "../test/mockBackend";
import { currentPath, EMBEDDED, renderApp } from "../test/render";
import { ConfirmDialog } from "./ConfirmDialog";
import { DocumentTable } from "./DocumentTable";
import { JsonView } from "./JsonView";
import { Modal } from "./Modal";
import { Pager } from "./Pager";
import { PromptDialog } from "./PromptDialog";
import { pending } from "../test/pending";

afterEach(() => {
  setTransport(undefined);
  resetConnections();
  vi.useRealTimers();
});

describe("PromptDialog", () => {
  it("confirms the trimmed text only when it is not blank; Escape cancels", () => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(<PromptDialog title="New database" label="Database name" confirmLabel="Create" onConfirm={onConfirm} onCancel={onCancel} />);
    const input = screen.getByLabelText("Database name");
    expect(document.activeElement).toBe(input);
    const create = screen.getByRole("button", { name: "Create" });
    expect(create).toBeDisabled();
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "  sales " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledWith("sales");
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onCancel).toHaveBeenCalled();
  });
});

describe("Escape", () => {
  it("cancels the dialog in front only, wherever the focus is; a control that used the key keeps it open", () => {
    const back = vi.fn();
    const front = vi.fn();
    const { rerender } = render(
      <>
        <Modal title="back" onCancel={back} />
        <Modal title="front" onCancel={front}>
          <input aria-label="completing" onKeyDown={(e) => e.key === "Escape" && e.preventDefault()} />
        </Modal>
      </>,
    );
    fireEvent.keyDown(screen.getByLabelText("completing"), { key: "Escape" });
    expect([back.mock.calls.length, front.mock.calls.length]).toEqual([0, 0]);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect([back.mock.calls.length, front.mock.calls.length]).toEqual([0, 1]);
    // A dialog whose Cancel is disabled takes the key and does nothing.
    rerender(
      <>
        <Modal title="back" onCancel={back} />
        <Modal title="front" onCancel={null} />
      </>,
    );
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect([back.mock.calls.length, front.mock.calls.length]).toEqual([0, 1]);
  });
});

describe("ConfirmDialog", () => {
  it("draws the confirm button in the danger style and does not close on its own", () => {
    const onConfirm = vi.fn();
    render(<ConfirmDialog title="Drop x?" message="m" danger onConfirm={onConfirm} onCancel={() => {}} />);
    expect(screen.getByRole("button", { name: "Confirm" })).toHaveClass("btn-danger");
    fireEvent.click(document.querySelector(".modal-overlay")!);
    expect(screen.getByText("Drop x?")).toBeInTheDocument();
  });
});

// A dialog whose confirm returns a promise is pending until it settles: a
// second confirm meanwhile, in the same tick too, is not passed on, and after
// a failure one press confirms once.
describe("a dialog's confirm while it is pending", () => {
  const prompt = (onConfirm: () => unknown, extra: { held?: string } = {}) => {
    render(<PromptDialog title="New bucket" label="Name" confirmLabel="Create" initial="b" onConfirm={onConfirm} onCancel={() => {}} {...extra} />);
    const input = screen.getByLabelText("Name");
    return () => fireEvent.keyDown(input, { key: "Enter" });
  };
  const confirm = (onConfirm: () => unknown, extra: { held?: string } = {}) => {
    render(<ConfirmDialog title="Drop b?" message="m" confirmLabel="Drop" danger onConfirm={onConfirm} onCancel={() => {}} {...extra} />);
    return () => fireEvent.click(screen.getByRole("button", { name: "Drop" }));
  };
  const button = () => screen.getAllByRole("button")[1];

  it.each([
    ["PromptDialog, Enter", prompt],
    ["ConfirmDialog, a click", confirm],
  ])("%s: twice in one tick, then again while pending, confirms once; after a failure once more", async (_, open) => {
    const replies = [pending<void>(), pending<void>()];
    const onConfirm = vi.fn(() => replies[onConfirm.mock.calls.length - 1].promise);
    const press = open(onConfirm);
    act(() => {
      press();
      press();
    });
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(button()).toBeDisabled();
    expect(button()).toHaveAttribute("aria-busy", "true");
    expect(screen.getByRole("button", { name: "Cancel" })).toBeEnabled();
    act(() => press());
    expect(onConfirm).toHaveBeenCalledTimes(1);
    await act(async () => replies[0].reject("refused"));
    expect(button()).toBeEnabled();
    act(() => {
      press();
      press();
    });
    expect(onConfirm).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["PromptDialog", prompt],
    ["ConfirmDialog", confirm],
  ])("%s: held while the caller says why, showing the reason, and takes no confirm", (_, open) => {
    const onConfirm = vi.fn();
    const press = open(onConfirm, { held: "A drop of b begun earlier is still under way." });
    expect(button()).toBeDisabled();
    expect(button()).not.toHaveAttribute("aria-busy");
    expect(screen.getByRole("status")).toHaveTextContent("A drop of b begun earlier is still under way.");
    act(() => press());
    expect(onConfirm).not.toHaveBeenCalled();
  });
});

describe("DocumentTable", () => {
  it("shows the empty state, and passes a clicked row", () => {
    const { rerender } = render(<DocumentTable data={[]} />);
    expect(screen.getByText("No documents found")).toBeInTheDocument();
    const onRowClick = vi.fn();
    rerender(<DocumentTable data={[{ _id: 2, name: "b" }, 3]} onRowClick={onRowClick} />);
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toEqual(["_id", "name"]);
    fireEvent.click(screen.getByText("b"));
    expect(onRowClick).toHaveBeenCalledWith({ _id: 2, name: "b" });
    expect(screen.getAllByRole("row")).toHaveLength(3);
  });
});

describe("Pager", () => {
  it("disables what leads nowhere and passes new pages and sizes", () => {
    const onPage = vi.fn();
    const onPageSize = vi.fn();
    const { rerender } = render(<Pager page={0} pageSize={50} total={0} currentCount={0} onPage={onPage} onPageSize={onPageSize} />);
    expect(screen.getByText("0–0 of 0")).toBeInTheDocument();
    for (const t of ["First", "Previous", "Next", "Last"]) expect(screen.getByTitle(t)).toBeDisabled();

    rerender(<Pager page={0} pageSize={50} currentCount={50} onPage={onPage} onPageSize={onPageSize} />);
    expect(screen.queryByTitle("Last")).toBeNull();
    fireEvent.click(screen.getByTitle("Next"));
    expect(onPage).toHaveBeenCalledWith(1);

    rerender(<Pager page={1} pageSize={50} total={51} currentCount={1} onPage={onPage} onPageSize={onPageSize} />);
    expect(screen.getByTitle("Next")).toBeDisabled();
    expect(screen.getByTitle("Last")).toBeDisabled();
    fireEvent.click(screen.getByTitle("First"));
    expect(onPage).toHaveBeenLastCalledWith(0);
    fireEvent.change(screen.getByLabelText("Page size"), { target: { value: "500" } });
    expect(onPageSize).toHaveBeenCalledWith(500);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["50 / page", "100 / page", "500 / page", "1000 / page"]);

    rerender(<Pager page={1} pageSize={50} total={200} currentCount={50} busy onPage={onPage} onPageSize={onPageSize} />);
    for (const t of ["First", "Previous", "Next", "Last"]) expect(screen.getByTitle(t)).toBeDisabled();
    expect(screen.getByLabelText("Page size")).toBeDisabled();
  });
});

describe("notices", () => {
  function Raise({ message }: { message: string }) {
    const toast = useToast();
    return <button onClick={() => toast(message, "success")}>{message}</button>;
  }

  it("each disappears 3000 ms after it was shown, the earlier first", () => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Raise message="one" />
        <Raise message="two" />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "one" }));
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole("button", { name: "two" }));
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual(["one", "two"]);
    expect(screen.getAllByTestId("toast")[0]).toHaveClass("toast-success");
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.getAllByTestId("toast")).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual(["two"]);
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryAllByTestId("toast")).toHaveLength(0);
  });
});

describe("theme", () => {
  it("applies a stored theme unchanged; the button then switches to dark", () => {
    localStorage.setItem("halden-theme", "sepia");
    mockBackend({ list_databases: ["halden"] });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    expect(document.documentElement.getAttribute("data-theme")).toBe("sepia");
    fireEvent.click(screen.getByRole("button", { name: "Dark" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(localStorage.getItem("halden-theme")).toBe("dark");
    fireEvent.click(screen.getByRole("button", { name: "Light" }));
    expect(localStorage.getItem("halden-theme")).toBe("light");
  });

  it("inside the desktop window tells the shell whether the theme is dark", () => {
    window.webkit = { messageHandlers: { halden: { postMessage: vi.fn() } } };
    try {
      localStorage.setItem("halden-theme", "sepia");
      const backend = mockBackend({ list_databases: ["halden"], "shell:theme": null });
      renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
      fireEvent.click(screen.getByRole("button", { name: "Dark" }));
      fireEvent.click(screen.getByRole("button", { name: "Light" }));
      expect(backend.of("shell:theme").map((c) => c.json)).toEqual(['{"dark":true}', '{"dark":true}', '{"dark":false}']);
    } finally {
      delete window.webkit;
    }
  });
});

describe("frame", () => {
  it("a guarded path while not connected lands on / and replaces the entry", () => {
    renderApp(<AppRoutes />, { path: "/collections" });
    expect(currentPath).toBe("/");
    expect(screen.getByText("Halden Studio")).toBeInTheDocument();
  });

  it("font size: five steps up show 150%, stored and applied to the html element; keys step too", () => {
    mockBackend({ list_databases: [], get_dashboard_stats: { collections: [], total_docs: 0, total_storage_bytes: 0 } });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    for (let i = 0; i < 5; i++) fireEvent.click(screen.getByLabelText("Larger"));
    expect(screen.getByTitle("Reset to 100%")).toHaveTextContent("150%");
    expect(localStorage.getItem("halden-font-scale")).toBe("1.5");
    expect(document.documentElement.style.fontSize).toBe("24px");
    fireEvent.keyDown(window, { key: "-", ctrlKey: true });
    expect(screen.getByTitle("Reset to 100%")).toHaveTextContent("140%");
    fireEvent.keyDown(window, { key: "0", metaKey: true });
    expect(screen.getByTitle("Reset to 100%")).toHaveTextContent("100%");
  });

  it("header shows the mode and detail; the selector keeps halden and postgres from being dropped", async () => {
    const backend = mockBackend({ list_databases: ["halden", "postgres", "sales"], disconnect: () => Promise.reject("gone") });
    renderApp(<AppRoutes />, { path: "/dashboard", status: { connected: true, mode: "client", detail: "admin@h:4444" } });
    expect(screen.getByText("Client")).toBeInTheDocument();
    expect(screen.getByText("admin@h:4444")).toBeInTheDocument();
    const select = (await screen.findByLabelText("Current database")) as HTMLSelectElement;
    expect(select.value).toBe("halden");
    expect(screen.getByTitle("Drop current database")).toBeDisabled();
    fireEvent.change(select, { target: { value: "postgres" } });
    expect(screen.getByTitle("Drop current database")).toBeDisabled();
    fireEvent.change(select, { target: { value: "sales" } });
    expect(screen.getByTitle("Drop current database")).toBeEnabled();

    // Disconnect resets the page's status even though the command failed.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Disconnect" })));
    expect(currentPath).toBe("/");
    expect(backend.of("disconnect")).toHaveLength(1);
  });

  it("creating a database chooses it; dropping it moves the choice back", async () => {
    let dbs = ["halden"];
    const backend = mockBackend({
      list_databases: () => dbs,
      create_database: ({ name }: Record<string, unknown>) => ((dbs = [...dbs, String(name)]), "ok"),
      drop_database: ({ name }: Record<string, unknown>) => ((dbs = dbs.filter((d) => d !== name)), "ok"),
      get_dashboard_stats: { collections: [], total_docs: 0, total_storage_bytes: 0 },
    });
    renderApp(<AppRoutes />, { path: "/dashboard", status: EMBEDDED });
    fireEvent.click(await screen.findByTitle("New database"));
    fireEvent.change(screen.getByLabelText("Database name"), { target: { value: " shop " } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Create" })));
    expect((screen.getByLabelText("Current database") as HTMLSelectElement).value).toBe("shop");
    expect(await screen.findByText("Database shop created")).toBeInTheDocument();
    fireEvent.click(screen.getByTitle("Drop current database"));
    expect(screen.getByText('This permanently removes the database "shop" and everything in it.')).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Drop database" })));
    expect((screen.getByLabelText("Current database") as HTMLSelectElement).value).toBe("halden");
    expect(backend.of("create_database")[0].json).toBe('{"name":"shop"}');
    expect(backend.of("drop_database")[0].json).toBe('{"name":"shop"}');
  });
});

describe("dropping a database", () => {
  it("refuses the built-in databases when the drop is confirmed, sending nothing; another is dropped", async () => {
    const backend = mockBackend({ list_databases: ["halden", "postgres", "sales"], drop_database: "ok" });
    let drop: ((name: string) => Promise<void>) | undefined;
    function Probe() {
      const { connection, dropDb } = useDatabase();
      drop = (name) => dropDb(connection, name);
      return null;
    }
    renderApp(<Probe />, { status: EMBEDDED });
    for (const name of ["halden", "postgres"]) await expect(drop!(name)).rejects.toBe(BUILT_IN_REFUSAL);
    await act(() => drop!("sales"));
    expect(backend.of("drop_database").map((c) => c.json)).toEqual(['{"name":"sales"}']);
  });
});

describe("a database's create and drop, wherever started", () => {
  it("a drop confirmed in the schema tree and then in the header while the first is pending is sent once", async () => {
    const drop = pending<string>();
    const backend = mockBackend({ list_databases: ["halden", "sales"], drop_database: () => drop.promise });
    renderApp(
      <>
        <DatabaseSelector />
        <SchemaTree onInsert={() => {}} onQuery={() => {}} onBrowse={() => {}} refreshKey={0} />
      </>,
      { status: EMBEDDED },
    );
    fireEvent.change(await screen.findByLabelText("Current database"), { target: { value: "sales" } });
    fireEvent.contextMenu(screen.getByText("sales", { selector: ".tree-name" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Drop database" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Drop database" })));
    fireEvent.click(screen.getByTitle("Drop current database"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Drop database" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(backend.of("drop_database").map((c) => c.json)).toEqual(['{"name":"sales"}']);
    await act(async () => drop.resolve("ok"));
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual(["Database sales dropped"]);
    // Once it has ended, another drop is sent.
    fireEvent.contextMenu(screen.getByText("sales", { selector: ".tree-name" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Drop database" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Drop database" })));
    expect(backend.of("drop_database")).toHaveLength(2);
  });
});

describe("JsonView", () => {
  it("shows every kind of value, long integers as their digits, kept numbers as their texts, and folds and unfolds", () => {
    render(<JsonView data={{ n: 9007199254740993n, f: 1.5, k: new JsonNumber("2.0"), s: "9007199254740993", t: true, z: null, e: {}, a: [-9007199254740993n, []] }} />);
    const tree = screen.getByRole("tree");
    expect(tree.textContent).toBe('{n:9007199254740993,f:1.5,k:2.0,s:"9007199254740993",t:true,z:null,e:{},a:[-9007199254740993,[]]}');
    const [, list] = screen.getAllByRole("button", { name: "collapse JSON" });
    fireEvent.click(list);
    expect(tree.textContent).toBe('{n:9007199254740993,f:1.5,k:2.0,s:"9007199254740993",t:true,z:null,e:{},a:[]}');
    expect(list).toHaveAttribute("aria-label", "expand JSON");
    fireEvent.keyDown(list, { key: "ArrowRight" });
    expect(tree.textContent).toContain("a:[-9007199254740993,[]]");
    render(<JsonView data={-9007199254740993n} />);
    expect(screen.getAllByRole("tree")[1].textContent).toBe("{value:-9007199254740993}");
  });
});
