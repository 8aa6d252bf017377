import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { pending } from "../test/pending";
import { useAction } from "./useAction";

describe("useAction", () => {
  it("stays busy while any action runs; every failure is reported, the newest one kept", async () => {
    const onError = vi.fn();
    const { result } = renderHook(() => useAction({ onError }));
    const older = pending<void>();
    const newer = pending<void>();
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = result.current.run(() => older.promise);
      second = result.current.run(() => newer.promise);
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

  it("reads a failure with the view's own reader", async () => {
    const { result } = renderHook(() => useAction<{ step: string }>({ read: (e) => ({ step: String(e) }) }));
    await act(() => result.current.run(() => Promise.reject("compile")));
    expect(result.current.error).toEqual({ step: "compile" });
  });
});
