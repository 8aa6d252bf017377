import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../../App";
import { resetConnections, setTransport } from "../../api";
import { mockBackend } from "../../test/mockBackend";
import { currentPath, EMBEDDED, renderApp } from "../../test/render";
import { addRecord, averageLatency, successRate, type PingRecord } from "./monitor";

afterEach(() => {
  setTransport(undefined);
  resetConnections();
  vi.useRealTimers();
});

const rec = (latencyMs: number, ok = true): PingRecord => ({ time: new Date(0), latencyMs, ok });

describe("monitor figures", () => {
  it("averages to the hundredth and rates to the whole percent; 0 without records", () => {
    expect(averageLatency([])).toBe(0);
    expect(successRate([])).toBe(0);
    expect(averageLatency([rec(1), rec(2), rec(4)])).toBe(2.33);
    expect(successRate([rec(1), rec(2), rec(4)])).toBe(100);
    expect(successRate([rec(1), rec(2, false), rec(4)])).toBe(67);
    expect(averageLatency([rec(0.005), rec(0.005)])).toBe(0.01);
  });

  it("keeps the latest 50, newest first", () => {
    let records: PingRecord[] = [];
    for (let i = 0; i < 60; i++) records = addRecord(records, rec(i));
    expect(records).toHaveLength(50);
    expect(records[0].latencyMs).toBe(59);
    expect(records[49].latencyMs).toBe(10);
  });
});

describe("MonitorView", () => {
  it("pings at once and every 5 s while auto-ping is on; Ping Now adds one; a rejection is FAIL", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let fail = false;
    const backend = mockBackend({
      list_databases: ["halden"],
      execute_raw_command: () => (fail ? Promise.reject("not connected") : { ok: false, error: "remote refusal counts as OK" }),
      disconnect: null,
    });
    renderApp(<AppRoutes />, { path: "/monitor", status: EMBEDDED });
    await act(async () => {});
    expect(backend.of("execute_raw_command").map((c) => c.json)).toEqual(['{"command":{"cmd":"ping"}}']);
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(screen.getByText("embedded · /data")).toBeInTheDocument();
    expect(screen.getByText("OK")).toBeInTheDocument();
    expect(screen.getByTestId("success-rate")).toHaveTextContent("100%");
    expect(screen.getByTestId("success-rate")).toHaveClass("rate-good");

    await act(async () => vi.advanceTimersByTime(4999));
    expect(backend.of("execute_raw_command")).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(backend.of("execute_raw_command")).toHaveLength(2);

    fail = true;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Ping Now" })));
    expect(screen.getAllByText("FAIL")).toHaveLength(1);
    expect(screen.getByTestId("success-rate")).toHaveTextContent("67%");
    expect(screen.getByTestId("success-rate")).toHaveClass("rate-bad");
    expect(screen.queryByTestId("toast")).toBeNull();
    expect(screen.getAllByRole("row")).toHaveLength(4);
    expect(screen.getByTestId("avg-latency").textContent).toMatch(/^\d+(\.\d+)?ms$/);

    // Off: no timer; on again: a ping at once.
    fireEvent.click(screen.getByLabelText("Auto-ping (5s)"));
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(backend.of("execute_raw_command")).toHaveLength(3);
    await act(async () => fireEvent.click(screen.getByLabelText("Auto-ping (5s)")));
    expect(backend.of("execute_raw_command")).toHaveLength(4);

    // Leaving the view stops the timer.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Disconnect" })));
    expect(currentPath).toBe("/");
    await act(async () => vi.advanceTimersByTime(20_000));
    expect(backend.of("execute_raw_command")).toHaveLength(4);
  });

  it("before the first answer: no pings yet and zero figures", async () => {
    mockBackend({ list_databases: ["halden"], execute_raw_command: () => new Promise(() => {}) });
    renderApp(<AppRoutes />, { path: "/monitor", status: EMBEDDED });
    expect(screen.getByText("No pings yet")).toBeInTheDocument();
    expect(screen.getByTestId("avg-latency")).toHaveTextContent("0ms");
    expect(screen.getByTestId("success-rate")).toHaveTextContent("0%");
    expect(screen.getByTestId("success-rate")).toHaveClass("rate-bad");
  });
});
