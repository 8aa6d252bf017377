import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../../App";
import { resetConnections, setTransport } from "../../api";
import { failWith, mockBackend } from "../../test/mockBackend";
import { pending } from "../../test/pending";
import { clickButton, EMBEDDED, renderApp } from "../../test/render";
import { buildPipeline, firstInvalid, initialText, moveStage, newStage, STAGE_TYPES, type PipelineStage } from "./pipeline";

vi.mock("../../components/JsonEditor", () => import("../../test/jsonEditorMock"));

afterEach(() => {
  setTransport(undefined);
  resetConnections();
});

const stage = (type: string, json: string, id = 0): PipelineStage => ({ id, type, json });

describe("pipeline helpers", () => {
  it("has thirteen stage types whose initial texts are JSON; an unknown type starts with {}", () => {
    expect(STAGE_TYPES.map(([t]) => t)).toEqual([
      "$match", "$group", "$sort", "$project", "$limit", "$skip", "$count",
      "$unwind", "$addFields", "$lookup", "$facet", "$setWindowFields", "$dateHistogram",
    ]);
    for (const [, text] of STAGE_TYPES) expect(() => JSON.parse(text)).not.toThrow();
    expect(initialText("$out")).toBe("{}");
    const a = newStage("$limit");
    const b = newStage("$match");
    expect(b.id).toBe(a.id + 1);
    expect(a.json).toBe("10");
  });

  it("builds the pipeline in card order; a card that does not parse shows as {} and blocks the run", () => {
    const cards = [stage("$limit", "10"), stage("$match", '{"a":'), stage("$sort", "{oops")];
    expect(JSON.stringify(buildPipeline(cards))).toBe('[{"$limit":10},{"$match":{}},{"$sort":{}}]');
    expect(firstInvalid(cards)?.type).toBe("$match");
    expect(firstInvalid(cards.slice(0, 1))).toBeNull();
    expect(Object.keys(buildPipeline([stage("__proto__", "1")])[0])).toEqual(["__proto__"]);
  });

  it("moves a card by swapping it with its neighbour, never past either end", () => {
    const cards = [stage("a", "", 1), stage("b", "", 2), stage("c", "", 3)];
    expect(moveStage(cards, 1, -1).map((s) => s.id)).toEqual([2, 1, 3]);
    expect(moveStage(cards, 0, -1).map((s) => s.id)).toEqual([1, 2, 3]);
    expect(moveStage(cards, 2, 1).map((s) => s.id)).toEqual([1, 2, 3]);
  });
});

describe("AggregationView", () => {
  function open(extra: Record<string, unknown> = {}) {
    const backend = mockBackend({
      list_databases: ["halden", "shop"],
      list_collections: ({ db }: Record<string, unknown>) => (db === "shop" ? ["orders"] : ["people", "_meta", "", "Alpha"]),
      run_aggregation: [{ _id: "Oslo", n: 2 }, { _id: "Bergen", n: 1 }],
      ...extra,
    });
    renderApp(<AppRoutes />, { path: "/aggregation", status: EMBEDDED });
    return backend;
  }
  const click = clickButton;
  // The view clears its choice whenever the current database settles or changes, which
  // can come after the first list of collections: choose again until the choice holds.
  const choose = (name: string) =>
    waitFor(async () => {
      const select = screen.getByLabelText("Collection") as HTMLSelectElement;
      if (select.value !== name) await act(async () => fireEvent.change(select, { target: { value: name } }));
      expect(select.value).toBe(name);
    });
  const cards = () => screen.queryAllByTestId("stage-card");

  it("offers visible collections; refuses a run without one; runs the cards in order", async () => {
    const backend = open();
    await screen.findByRole("option", { name: "people" });
    const options = within(screen.getByLabelText("Collection")).getAllByRole("option").map((o) => o.textContent);
    expect(options).toEqual(["Collection...", "Alpha", "people"]);
    expect(screen.getByText("Add stages to build a pipeline")).toBeInTheDocument();
    expect(screen.getByText("Run the pipeline to see results")).toBeInTheDocument();

    await click("Run");
    expect(screen.getByText("Select a collection first")).toBeInTheDocument();
    await choose("people");
    await click("$limit");
    await click("$match");
    expect(screen.getByTestId("pipeline-json").textContent).toBe(JSON.stringify([{ $limit: 10 }, { $match: {} }], null, 2));
    await click("Run");
    expect(backend.of("run_aggregation")[0].json).toBe('{"collection":"people","pipeline":[{"$limit":10},{"$match":{}}],"db":"halden"}');
    expect(screen.getByText("2 docs")).toBeInTheDocument();
    expect(screen.getAllByRole("row")).toHaveLength(3);
    expect(screen.getAllByRole("row")[1]).not.toHaveClass("clickable");
    fireEvent.click(screen.getByRole("button", { name: "JSON" }));
    expect(document.querySelector(".json-view")!.textContent).toContain("Bergen");
  });

  it("edits, moves and removes cards; an invalid card is marked and blocks the run", async () => {
    const backend = open();
    await screen.findByRole("option", { name: "people" });
    await choose("people");
    for (const t of ["$match", "$sort", "$limit"]) await click(t);
    expect(cards().map((c) => c.querySelector(".stage-type")!.textContent)).toEqual(["$match", "$sort", "$limit"]);
    expect(within(cards()[0]).getByTitle("Move up")).toBeDisabled();
    expect(within(cards()[2]).getByTitle("Move down")).toBeDisabled();
    fireEvent.click(within(cards()[1]).getByTitle("Move up"));
    expect(cards().map((c) => c.querySelector(".stage-type")!.textContent)).toEqual(["$sort", "$match", "$limit"]);
    expect(cards().map((c) => c.querySelector(".stage-position")!.textContent)).toEqual(["1", "2", "3"]);

    fireEvent.change(within(cards()[1]).getByLabelText("JSON editor"), { target: { value: '{"a":' } });
    expect(within(cards()[1]).getByTitle("Invalid JSON")).toBeInTheDocument();
    expect(screen.getByTestId("pipeline-json").textContent).toContain('"$match": {}');
    await click("Run");
    expect(screen.getByText("Invalid JSON in a $match stage")).toBeInTheDocument();
    expect(backend.of("run_aggregation")).toHaveLength(0);

    fireEvent.click(within(cards()[1]).getByTitle("Remove stage"));
    expect(cards()).toHaveLength(2);
    fireEvent.click(screen.getByTitle("Clear all stages"));
    expect(cards()).toHaveLength(0);
    expect(screen.queryByTestId("pipeline-json")).toBeNull();
    await click("Run");
    expect(backend.of("run_aggregation")[0].args.pipeline).toEqual([]);
  });

  it("copies the pipeline to the clipboard; exports the result under the collection's name", async () => {
    const writeText = vi.fn(() => Promise.reject(new Error("denied")));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const created: Blob[] = [];
    const createObjectURL = vi.fn((b: Blob) => (created.push(b), "blob:x"));
    const names: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    Object.assign(URL, { createObjectURL, revokeObjectURL: vi.fn() });
    open({ run_aggregation: () => [] });
    await screen.findByRole("option", { name: "people" });
    await click("$count");
    fireEvent.click(screen.getByTitle("Copy"));
    expect(writeText).toHaveBeenCalledWith('[\n  {\n    "$count": "total"\n  }\n]');
    expect(await screen.findByText("Pipeline copied")).toBeInTheDocument();

    await choose("people");
    await click("Run");
    expect(screen.getByText("0 docs")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Export" })).toBeDisabled();
    expect(screen.getByText("No documents found")).toBeInTheDocument();
    mockBackend({ list_databases: ["halden"], run_aggregation: [{ a: 1 }] });
    await click("Run");
    await click("Export");
    expect(names).toEqual(["people.json"]);
    const text = await new Promise<string>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.readAsText(created[0]);
    });
    expect(text).toBe('[\n  {\n    "a": 1\n  }\n]');
  });

  it("a rejected run keeps the previous result; a change of database clears choice and result", async () => {
    let fail = false;
    const backend = open({ run_aggregation: () => (fail ? Promise.reject("invalid pipeline: unknown stage") : [{ x: 1 }]) });
    await screen.findByRole("option", { name: "people" });
    await choose("people");
    await click("Run");
    expect(await screen.findByText("1 docs")).toBeInTheDocument();
    fail = true;
    await click("Run");
    expect(await screen.findByText("invalid pipeline: unknown stage")).toBeInTheDocument();
    expect(screen.getByText("1 docs")).toBeInTheDocument();

    await act(async () => fireEvent.change(screen.getByLabelText("Current database"), { target: { value: "shop" } }));
    expect(backend.of("list_collections").at(-1)!.json).toBe('{"db":"shop"}');
    expect((screen.getByLabelText("Collection") as HTMLSelectElement).value).toBe("");
    expect(await screen.findByRole("option", { name: "orders" })).toBeInTheDocument();
    expect(screen.getByText("Run the pipeline to see results")).toBeInTheDocument();
  });

  it("drops the answer of a run that a change of database overtook, a failure as well", async () => {
    const answers = [pending<unknown>(), pending<unknown>()];
    let runs = 0;
    open({ run_aggregation: () => answers[runs++].promise });
    const switchTo = (db: string) =>
      act(async () => fireEvent.change(screen.getByLabelText("Current database"), { target: { value: db } }));
    await screen.findByRole("option", { name: "people" });
    await choose("people");
    await click("Run");
    await switchTo("shop");
    await act(async () => answers[0].resolve([{ x: 1 }]));
    expect(screen.getByText("Run the pipeline to see results")).toBeInTheDocument();

    await screen.findByRole("option", { name: "orders" });
    await choose("orders");
    await click("Run");
    await switchTo("halden");
    await act(async () => answers[1].reject("too late"));
    expect(screen.getByText("Run the pipeline to see results")).toBeInTheDocument();
    expect(screen.queryByText("too late")).toBeNull();
    expect(screen.getByRole("button", { name: "Run" })).toBeEnabled();
  });

  it("shows a failure to list collections", async () => {
    open({ list_collections: failWith("not connected") });
    expect(await screen.findByText("not connected")).toBeInTheDocument();
  });
});
