import { StrictMode } from "react";
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, deferred, installBridge, nodeInfo, zired } from "../test/bridge";
import { useZiredState } from "./useZiredState";
import { useNodeInfo } from "./useNodeInfo";
import { useRefreshing } from "./useRefreshing";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("useZiredState", () => {
  it("reads at mount and again on each cycle event, with no timer", async () => {
    let n = 0;
    const bridge = installBridge({ get_zired_state: () => zired({ cyclesCompleted: ++n }) });
    const { result } = renderHook(() => useZiredState());
    expect(result.current.isLoading).toBe(true);
    await advance();
    expect(result.current.ziredState?.cyclesCompleted).toBe(1);
    expect(result.current.isLoading).toBe(false);
    await advance(3_600_000);
    expect(bridge.callsOf("get_zired_state")).toHaveLength(1);
    act(() => bridge.emit("zired-cycle-complete", { cyclesCompleted: 99 }));
    await advance();
    expect(result.current.ziredState?.cyclesCompleted).toBe(2);
    expect(bridge.calls.find((c) => c.cmd === "plugin:event|listen")?.args).toMatchObject({
      event: "zired-cycle-complete",
      target: { kind: "Any" },
    });
  });

  it("reads the state again when the pause flag flips elsewhere (the tray)", async () => {
    let paused = false;
    const bridge = installBridge({ get_zired_state: () => zired({ paused }) });
    const { result } = renderHook(() => useZiredState());
    await advance();
    expect(result.current.ziredState?.paused).toBe(false);
    paused = true;
    act(() => bridge.emit("zired-pause-changed", { paused: true }));
    await advance();
    expect(result.current.ziredState?.paused).toBe(true);
    expect(bridge.callsOf("get_zired_state")).toHaveLength(2);
    paused = false;
    act(() => bridge.emit("zired-pause-changed", { paused: false }));
    await advance();
    expect(result.current.ziredState?.paused).toBe(false);
  });

  it("keeps the last state and stores the refusal text when a read fails", async () => {
    let fail = false;
    installBridge({
      get_zired_state: () => {
        if (fail) throw "probe state locked";
        return zired({ totalProbed: 42 });
      },
    });
    const { result } = renderHook(() => useZiredState());
    await advance();
    fail = true;
    await act(() => result.current.refresh());
    expect(result.current.error).toBe("probe state locked");
    expect(result.current.ziredState?.totalProbed).toBe(42);
    expect(console.error).toHaveBeenCalledWith("Failed to fetch probe state:", "probe state locked");
    fail = false;
    await act(() => result.current.refresh());
    expect(result.current.error).toBeNull();
  });

  it("unsubscribes a subscription that resolves only after unmount", async () => {
    const pending = deferred<number>();
    const bridge = installBridge({ get_zired_state: () => zired() });
    bridge.handlers["plugin:event|listen"] = () => pending.promise;
    const { unmount } = renderHook(() => useZiredState());
    await advance();
    unmount();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(0);
    pending.resolve(7);
    await advance();
    expect(bridge.callsOf("plugin:event|unlisten")).toEqual([
      { event: "zired-cycle-complete", eventId: 7 },
      { event: "zired-pause-changed", eventId: 7 },
    ]);
  });

  it("leaves exactly one live subscription under strict mode's double mount", async () => {
    const bridge = installBridge({ get_zired_state: () => zired() });
    const { unmount } = renderHook(() => useZiredState(), { wrapper: StrictMode });
    await advance();
    expect(bridge.listeners("zired-cycle-complete")).toBe(1);
    expect(bridge.listeners("zired-pause-changed")).toBe(1);
    unmount();
    await advance();
    expect(bridge.listeners("zired-cycle-complete")).toBe(0);
    expect(bridge.listeners("zired-pause-changed")).toBe(0);
  });

  it("still reads the state when the subscription is refused", async () => {
    const bridge = installBridge({ get_zired_state: () => zired({ paused: true }) });
    bridge.handlers["plugin:event|listen"] = () => {
      throw "Command plugin:event|listen not allowed by ACL";
    };
    const { result, unmount } = renderHook(() => useZiredState());
    await advance();
    expect(result.current.ziredState?.paused).toBe(true);
    unmount();
    await advance();
  });
});

describe("useNodeInfo", () => {
  it("tries six times, 2 s apart, on a failing read, then stops loading", async () => {
    const bridge = installBridge({
      get_node_info: () => {
        throw "node busy";
      },
    });
    const { result } = renderHook(() => useNodeInfo());
    await advance();
    expect(bridge.callsOf("get_node_info")).toHaveLength(1);
    for (let attempt = 2; attempt <= 6; attempt++) {
      await advance(1_999);
      expect(bridge.callsOf("get_node_info")).toHaveLength(attempt - 1);
      expect(result.current.isLoading).toBe(true);
      await advance(1);
      expect(bridge.callsOf("get_node_info")).toHaveLength(attempt);
    }
    await advance(60_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(6);
    expect(result.current.isLoading).toBe(false);
  });

  it("shows an empty identity at once and reads it again until the node has registered", async () => {
    let registered = false;
    const bridge = installBridge({
      get_node_info: () => (registered ? nodeInfo() : nodeInfo({ nodeId: null, country: null, city: null })),
    });
    const { result } = renderHook(() => useNodeInfo());
    await advance();
    expect(result.current.isLoading).toBe(false);
    expect(result.current.nodeInfo?.nodeId).toBeNull();
    await advance(5 * 2_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(6);
    // Then every 10 s, as long as it takes: registration is retried for as long.
    await advance(9_999);
    expect(bridge.callsOf("get_node_info")).toHaveLength(6);
    await advance(1);
    expect(bridge.callsOf("get_node_info")).toHaveLength(7);
    await advance(10 * 60_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(67);
    registered = true;
    await advance(10_000);
    expect(result.current.nodeInfo?.nodeId).toBe("zn_0123456789abcdef");
    await advance(60_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(68);
  });

  it("stops at the first reply that carries a node id", async () => {
    let n = 0;
    const bridge = installBridge({ get_node_info: () => (++n < 3 ? nodeInfo({ nodeId: "" }) : nodeInfo()) });
    const { result } = renderHook(() => useNodeInfo());
    await advance(10_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(3);
    expect(result.current.isLoading).toBe(false);
    await advance(60_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(3);
    expect(result.current.nodeInfo?.nodeId).toBe("zn_0123456789abcdef");
  });

  it("makes no further attempt once unmounted", async () => {
    const bridge = installBridge({ get_node_info: () => nodeInfo({ nodeId: null }) });
    const { unmount } = renderHook(() => useNodeInfo());
    await advance(2_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(2);
    unmount();
    await advance(20_000);
    expect(bridge.callsOf("get_node_info")).toHaveLength(2);
  });
});

describe("useRefreshing", () => {
  it("ends loading with the first read even when it fails, and keeps the last value after", async () => {
    const replies: Array<() => number> = [
      () => {
        throw "node busy";
      },
      () => 7,
      () => {
        throw "still busy";
      },
    ];
    const read = vi.fn(async () => replies.shift()!());
    const { result } = renderHook(() => useRefreshing(read, 0, "counter"));
    expect(result.current.isLoading).toBe(true);
    await act(() => result.current.refresh());
    expect(result.current).toMatchObject({ value: 0, isLoading: false, error: "node busy" });
    expect(console.error).toHaveBeenCalledWith("Failed to fetch counter:", "node busy");
    await act(() => result.current.refresh());
    expect(result.current).toMatchObject({ value: 7, error: null });
    await act(() => result.current.refresh());
    expect(result.current).toMatchObject({ value: 7, error: "still busy" });
    expect(read).toHaveBeenCalledTimes(3);
  });

  it("keeps one refresh across renders and reads through the latest reader", async () => {
    const { result, rerender } = renderHook(
      ({ n }) => useRefreshing(async () => n, -1, "number"),
      { initialProps: { n: 1 } },
    );
    const first = result.current.refresh;
    rerender({ n: 2 });
    expect(result.current.refresh).toBe(first);
    await act(() => result.current.refresh());
    expect(result.current.value).toBe(2);
  });
});
