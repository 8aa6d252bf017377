import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { pending } from "../test/pending";
import { useLoad } from "./useLoad";

describe("useLoad", () => {
  it("keeps only the newest load's answer; a reset drops the load under way", async () => {
    const { result } = renderHook(() => useLoad<string[]>([]));
    const slow = pending<string[]>();
    const fast = pending<string[]>();
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = result.current.load(() => slow.promise);
      second = result.current.load(() => fast.promise);
    });
    expect(result.current.loading).toBe(true);
    await act(async () => {
      fast.resolve(["new"]);
      expect(await second).toBe(true);
    });
    expect(result.current).toMatchObject({ value: ["new"], loading: false });
    await act(async () => {
      slow.resolve(["old"]);
      expect(await first).toBe(false);
    });
    expect(result.current.value).toEqual(["new"]);

    const dropped = pending<string[]>();
    let third!: Promise<boolean>;
    act(() => {
      third = result.current.load(() => dropped.promise);
    });
    act(() => result.current.reset([]));
    expect(result.current.loading).toBe(false);
    await act(async () => {
      dropped.reject("too late");
      expect(await third).toBe(false);
    });
    expect(result.current).toMatchObject({ value: [], loading: false, error: null });
  });

  it("a failure keeps the value, sets the error text and reports it; the next load clears it", async () => {
    const onError = vi.fn();
    const { result } = renderHook(() => useLoad<number>(1, { loading: true, onError }));
    expect(result.current.loading).toBe(true);
    await act(() => result.current.load(() => Promise.reject("not connected")));
    expect(result.current).toMatchObject({ value: 1, loading: false, error: "not connected" });
    expect(onError).toHaveBeenCalledExactlyOnceWith("not connected");
    await act(() => result.current.load(async (current) => current + 1));
    expect(result.current).toMatchObject({ value: 2, loading: false, error: null });
  });
});
