import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { pending } from "../test/pending";
import { actionKey, useAction } from "./useAction";

describe("useAction", () => {
  it("refuses a run while the same action is under way, in the same tick too; after a failure one run goes", async () => {
    const onError = vi.fn();
    const { result } = renderHook(() => useAction({ onError }));
    const reply = pending<void>();
    const work = vi.fn(() => reply.promise);
    let runs!: Promise<boolean>[];
    act(() => {
      runs = [result.current.run(work), result.current.run(work)];
    });
    expect(work).toHaveBeenCalledTimes(1);
    expect(await runs[1]).toBe(false);
    expect(result.current.busy).toBe(true);
    await act(async () => result.current.run(work));
    expect(work).toHaveBeenCalledTimes(1);
    await act(async () => {
      reply.reject("refused");
      expect(await runs[0]).toBe(false);
    });
    expect(result.current).toMatchObject({ busy: false, error: "refused" });
    expect(onError).toHaveBeenCalledExactlyOnceWith("refused");

    const again = vi.fn(async () => {});
    let twice!: Promise<boolean>[];
    await act(async () => {
      twice = [result.current.run(again), result.current.run(again)];
      await Promise.all(twice);
    });
    expect(again).toHaveBeenCalledTimes(1);
    expect(await Promise.all(twice)).toEqual([true, false]);
    expect(result.current.error).toBeNull();
  });

  it("runs of other keys overlap: busy while any runs; every failure is reported, the newest one kept", async () => {
    const onError = vi.fn();
    const { result } = renderHook(() => useAction({ onError }));
    const older = pending<void>();
    const newer = pending<void>();
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = result.current.run(() => older.promise, "a");
      second = result.current.run(() => newer.promise, "b");
    });
    expect(result.current.busy).toBe(true);
    await act(async () => {
      newer.resolve();
      expect(await second).toBe(true);
    });
    expect(result.current.busy).toBe(true);
    await act(async () => {
      older.reject("refused");
      expect(await first).toBe(false);
    });
    expect(result.current).toMatchObject({ busy: false, error: null });
    expect(onError).toHaveBeenCalledExactlyOnceWith("refused");

    await act(() => result.current.run(() => Promise.reject(new Error("gone"))));
    expect(result.current.error).toBe("Error: gone");
    await act(() => result.current.run(async () => {}));
    expect(result.current.error).toBeNull();
  });

  it("tells which keys are under way", async () => {
    const { result } = renderHook(() => useAction());
    const reply = pending<void>();
    let done!: Promise<boolean>;
    act(() => {
      done = result.current.run(() => reply.promise, "a");
    });
    expect([result.current.underway("a"), result.current.underway("b")]).toEqual([true, false]);
    await act(async () => {
      reply.resolve();
      await done;
    });
    expect(result.current.underway("a")).toBe(false);
  });

  it("reads a failure with the view's own reader", async () => {
    const { result } = renderHook(() => useAction<{ step: string }>({ read: (e) => ({ step: String(e) }) }));
    await act(() => result.current.run(() => Promise.reject("compile")));
    expect(result.current.error).toEqual({ step: "compile" });
  });
});

describe("actionKey", () => {
  it("gives equal keys for equal parts, and different keys for parts that differ however they are cut", () => {
    expect(actionKey("database", 1, "shop")).toBe(actionKey("database", 1, "shop"));
    const keys = [
      actionKey("database", 1, "shop"),
      actionKey("database", 2, "shop"),
      actionKey("database", "1", "shop"),
      actionKey("statement", 1, "a\nb", "c"),
      actionKey("statement", 1, "a", "b\nc"),
      actionKey("statement", 1, 'a","b'),
      actionKey("statement", 1, "a", "b"),
    ];
    expect(new Set(keys).size).toBe(keys.length);
  });
});
