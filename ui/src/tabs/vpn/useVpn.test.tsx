import { renderHook, act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, deferred, installBridge, vpnRecord } from "../../test/bridge";
import { useVpn } from "./useVpn";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const regions = [{ id: "auto", name: "Auto", country: "ML Routing", countryCode: null }];

describe("useVpn polling", () => {
  it.each([
    ["disconnected", 0],
    ["error", 0],
    ["provisioning", 10],
    ["connecting", 10],
    ["disconnecting", 10],
    ["connected", 0],
  ])("in state %s reads the status %d more times in 10 s", async (state, extra) => {
    const bridge = installBridge({ get_vpn_status: () => vpnRecord(state), get_vpn_regions: () => regions });
    renderHook(() => useVpn());
    await advance();
    await advance(10_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(1 + extra);
  });

  it("polls every 30 s while connected and stops at unmount", async () => {
    const bridge = installBridge({ get_vpn_status: () => vpnRecord("connected"), get_vpn_regions: () => regions });
    const { unmount } = renderHook(() => useVpn());
    await advance();
    await advance(29_999);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(1);
    await advance(1);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(2);
    unmount();
    await advance(120_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(2);
  });

  it("restarts the interval on a state change", async () => {
    let state = "connecting";
    const bridge = installBridge({ get_vpn_status: () => vpnRecord(state), get_vpn_regions: () => regions });
    renderHook(() => useVpn());
    await advance();
    await advance(1_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(2);
    state = "connected";
    await advance(1_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(3);
    await advance(29_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(3);
    await advance(1_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(4);
  });
});

describe("useVpn automatic connect", () => {
  it.each([
    ["on, stored region", { ziveve_auto_connect: "true", ziveve_last_region: "sg" }, "disconnected", "sg"],
    ["on, no region", { ziveve_auto_connect: "true" }, "disconnected", "auto"],
    ["on, empty region", { ziveve_auto_connect: "true", ziveve_last_region: "" }, "disconnected", "auto"],
    ["on, node in error", { ziveve_auto_connect: "true", ziveve_last_region: "sg" }, "error", null],
    ["on, already connected", { ziveve_auto_connect: "true" }, "connected", null],
    ["off", { ziveve_auto_connect: "false", ziveve_last_region: "sg" }, "disconnected", null],
    ["not exactly true", { ziveve_auto_connect: "TRUE" }, "disconnected", null],
  ])("%s", async (_name, storage: Record<string, string>, state, expected) => {
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    const bridge = installBridge({
      get_vpn_status: () => vpnRecord(state),
      get_vpn_regions: () => regions,
      start_vpn: (a) => vpnRecord("connected", { regionId: a.regionId }),
    });
    const { result } = renderHook(() => useVpn());
    await advance();
    await advance(1_499);
    expect(bridge.callsOf("start_vpn")).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf("start_vpn")).toEqual(expected ? [{ regionId: expected }] : []);
    if (expected) {
      expect(result.current.vpnStatus?.state).toBe("connected");
      // the automatic connect does not write the region
      expect(localStorage.getItem("ziveve_last_region")).toBe(storage.ziveve_last_region ?? null);
    }
  });

  it("still connects after the component is gone", async () => {
    localStorage.setItem("ziveve_auto_connect", "true");
    const bridge = installBridge({
      get_vpn_status: () => vpnRecord("disconnected"),
      get_vpn_regions: () => regions,
      start_vpn: () => vpnRecord("connected"),
    });
    const { unmount } = renderHook(() => useVpn());
    await advance();
    unmount();
    await advance(2_000);
    expect(bridge.callsOf("start_vpn")).toEqual([{ regionId: "auto" }]);
  });
});

describe("useVpn connect and disconnect", () => {
  it("stores the requested region, drops a second connect, and lets the node answer a disconnect", async () => {
    const reply = deferred<unknown>();
    const bridge = installBridge({
      get_vpn_status: () => vpnRecord("connecting"),
      get_vpn_regions: () => regions,
      start_vpn: () => reply.promise,
      stop_vpn: () => {
        throw "Cannot disconnect while Connecting";
      },
    });
    const { result } = renderHook(() => useVpn());
    await advance();
    let first!: Promise<void>;
    act(() => {
      first = result.current.connect("de-fra");
    });
    expect(localStorage.getItem("ziveve_last_region")).toBe("de-fra");
    await act(() => result.current.connect("sg"));
    expect(bridge.callsOf("start_vpn")).toEqual([{ regionId: "de-fra" }]);
    // The disconnect goes out; the node refuses it while connecting, and the text stays
    // through the polls while the state it was refused in lasts.
    await act(() => result.current.disconnect());
    expect(bridge.callsOf("stop_vpn")).toHaveLength(1);
    expect(result.current.error).toBe("Cannot disconnect while Connecting");
    await advance(3_000);
    expect(result.current.error).toBe("Cannot disconnect while Connecting");
    reply.resolve(vpnRecord("connected", { regionId: "de-fra" }));
    await act(() => first);
    expect(result.current.vpnStatus?.regionId).toBe("de-fra");
    expect(result.current.error).toBeNull();
  });

  it("shows the connect started at mount as it runs, without the busy mark", async () => {
    localStorage.setItem("ziveve_auto_connect", "true");
    const reply = deferred<unknown>();
    let node = "disconnected";
    const bridge = installBridge({
      get_vpn_status: () => vpnRecord(node),
      get_vpn_regions: () => regions,
      start_vpn: () => reply.promise,
    });
    const { result } = renderHook(() => useVpn());
    await advance();
    await advance(1_500);
    expect(bridge.callsOf("start_vpn")).toEqual([{ regionId: "auto" }]);
    expect(result.current.vpnStatus?.state).toBe("provisioning");
    const reads = bridge.callsOf("get_vpn_status").length;
    node = "connecting";
    await advance(1_000);
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(reads + 1);
    expect(result.current.vpnStatus?.state).toBe("connecting");
    reply.resolve(vpnRecord("connected"));
    await advance();
    expect(result.current.vpnStatus?.state).toBe("connected");
  });

  it("re-reads the status after a failed connect and keeps the failure text", async () => {
    let state = "disconnected";
    const bridge = installBridge({
      get_vpn_status: () => vpnRecord(state, state === "error" ? { error: "Handshake timed out" } : {}),
      get_vpn_regions: () => regions,
      start_vpn: () => {
        state = "error";
        throw "Handshake timed out";
      },
    });
    const { result } = renderHook(() => useVpn());
    await advance();
    await act(() => result.current.connect("auto"));
    expect(bridge.callsOf("get_vpn_status")).toHaveLength(2);
    expect(result.current.vpnStatus?.state).toBe("error");
    expect(result.current.error).toBe("Handshake timed out");
  });

  it("keeps an empty region list and logs when regions cannot be read", async () => {
    installBridge({
      get_vpn_status: () => vpnRecord("disconnected"),
      get_vpn_regions: () => {
        throw "Command get_vpn_regions refused";
      },
    });
    const { result } = renderHook(() => useVpn());
    await advance();
    expect(result.current.regions).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Failed to load regions:", "Command get_vpn_regions refused");
    expect(result.current.isLoading).toBe(false);
  });
});
