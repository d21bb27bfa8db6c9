import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, deferred, installBridge, vpnRecord, zired } from "../../test/bridge";
import { VpnTab } from "./VpnTab";

const regions = [
  { id: "auto", name: "Auto", country: "ML Routing", countryCode: null },
  { id: "de-fra", name: "Frankfurt", country: "Germany", countryCode: "DE" },
  { id: "sg", name: "Singapore", country: "Singapore", countryCode: "SG" },
];

/** A node whose VPN state a test moves by hand; start_vpn follows `outcomes` in order. */
function vpnNode(outcomes: ("ok" | string)[] = []) {
  const node = {
    status: vpnRecord("connected", {
      regionId: "de-fra",
      regionName: "Frankfurt",
      endpoint: "198.18.0.1:51820",
      connectedAt: new Date(Date.now() - 60_000).toISOString(),
      expiresAt: new Date(Date.now() + 3_600_000).toISOString(),
    }),
  };
  const bridge = installBridge({
    get_vpn_status: () => node.status,
    get_vpn_regions: () => regions,
    get_zired_state: () => zired(),
    start_vpn: (a) => {
      const outcome = outcomes.shift() ?? "ok";
      if (outcome !== "ok") {
        node.status = vpnRecord("error", { error: outcome });
        throw outcome;
      }
      node.status = vpnRecord("connected", { regionId: a.regionId, regionName: "Frankfurt", connectedAt: new Date().toISOString() });
      return node.status;
    },
    stop_vpn: () => (node.status = vpnRecord("disconnected")),
    restart_elevated: () => {
      throw "Not supported on this platform";
    },
  });
  return { node, bridge };
}

async function mountConnected(outcomes: string[] = []) {
  const env = vpnNode(outcomes);
  render(<VpnTab />);
  await advance();
  expect(screen.getByText("● CONNECTED")).toBeTruthy();
  return env;
}

/** The node ends the session on its own; the tab sees it at its next 30 s poll. */
async function sessionEnds(env: ReturnType<typeof vpnNode>) {
  env.node.status = vpnRecord("disconnected");
  await advance(30_000);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("automatic reconnect", () => {
  it("tries three times at 2, 4 and 8 s to the session's region, then gives up", async () => {
    const env = await mountConnected(["Handshake timed out", "Handshake timed out", "Handshake timed out"]);
    await sessionEnds(env);
    expect(screen.getByText("Session expired")).toBeTruthy();
    expect(screen.getByText(/— reconnecting\.\.\./)).toBeTruthy();
    expect(screen.getByText("Reconnecting (1/3)...")).toBeTruthy();

    const delays = [2_000, 4_000, 8_000];
    for (let i = 0; i < 3; i++) {
      await advance(delays[i] - 1);
      expect(env.bridge.callsOf("start_vpn")).toHaveLength(i);
      await advance(1);
      expect(env.bridge.callsOf("start_vpn")).toHaveLength(i + 1);
      await advance();
      if (i < 2) expect(screen.getByText(`Reconnecting (${i + 2}/3)...`)).toBeTruthy();
    }
    expect(env.bridge.callsOf("start_vpn")).toEqual([{ regionId: "de-fra" }, { regionId: "de-fra" }, { regionId: "de-fra" }]);
    expect(screen.getByText("Reconnect failed after 3 attempts")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel Reconnect" })).toBeTruthy();
    expect(localStorage.getItem("ziveve_last_region")).toBe("de-fra");
    await advance(120_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(3);
    expect(screen.getByText("Handshake timed out")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Cancel Reconnect" }));
    await advance();
    expect(screen.queryByText("Reconnect failed after 3 attempts")).toBeNull();
    expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy();
  });

  it("clears the message once an attempt connects; the banner goes after 5 s", async () => {
    const env = await mountConnected(["Handshake timed out"]);
    await sessionEnds(env);
    await advance(2_000);
    await advance(4_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(2);
    expect(screen.getByText("● CONNECTED")).toBeTruthy();
    expect(screen.queryByText(/Reconnecting/)).toBeNull();
    expect(screen.queryByText("Session expired")).toBeNull();
  });

  it("stops a scheduled attempt on Cancel", async () => {
    const env = await mountConnected();
    await sessionEnds(env);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await advance(20_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
    expect(screen.queryByText(/Reconnecting/)).toBeNull();
  });

  it("stops a scheduled attempt when the tab is left", async () => {
    const env = vpnNode();
    const { unmount } = render(<VpnTab />);
    await advance();
    await sessionEnds(env);
    expect(screen.getByText("Reconnecting (1/3)...")).toBeTruthy();
    unmount();
    await advance(20_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
  });

  it("with the switch off shows the plain banner; turning it on starts attempt 1", async () => {
    const env = await mountConnected();
    fireEvent.click(screen.getByRole("switch", { name: "Auto-reconnect on expiry" }));
    await sessionEnds(env);
    expect(screen.getByText("Session expired")).toBeTruthy();
    expect(screen.queryByText(/— reconnecting/)).toBeNull();
    await advance(10_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
    fireEvent.click(screen.getByRole("switch", { name: "Auto-reconnect on expiry" }));
    await advance();
    expect(screen.getByText(/— reconnecting\.\.\./)).toBeTruthy();
    expect(screen.getByText("Reconnecting (1/3)...")).toBeTruthy();
    await advance(2_000);
    expect(env.bridge.callsOf("start_vpn")).toEqual([{ regionId: "de-fra" }]);
  });

  it("turning the switch off cancels the scheduled attempt but keeps the message", async () => {
    const env = await mountConnected();
    await sessionEnds(env);
    fireEvent.click(screen.getByRole("switch", { name: "Auto-reconnect on expiry" }));
    await advance(20_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
    expect(screen.getByText("Reconnecting (1/3)...")).toBeTruthy();
  });

  it("never reconnects after the user's own disconnect", async () => {
    const env = await mountConnected();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await advance();
    expect(screen.getByText("● DISCONNECTED")).toBeTruthy();
    await advance(30_000);
    expect(screen.queryByText("Session expired")).toBeNull();
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
  });
});

describe("region switch", () => {
  it("disconnects, then connects to the clicked region without the expiry banner", async () => {
    const env = await mountConnected();
    fireEvent.click(screen.getByRole("button", { name: /Singapore/ }));
    await advance();
    expect(env.bridge.callsOf("stop_vpn")).toHaveLength(1);
    expect(screen.queryByText("Session expired")).toBeNull();
    await advance(1_499);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
    await advance(1);
    expect(env.bridge.callsOf("start_vpn")).toEqual([{ regionId: "sg" }]);
    await advance(10_000);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(1);
  });

  it("waits for a slow disconnect before it connects", async () => {
    const env = await mountConnected();
    env.bridge.handlers.stop_vpn = () =>
      new Promise((ok) => setTimeout(() => ok((env.node.status = vpnRecord("disconnected"))), 5_000));
    fireEvent.click(screen.getByRole("button", { name: /Singapore/ }));
    await advance(4_999);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
    await advance(1);
    expect(env.bridge.callsOf("start_vpn")).toEqual([{ regionId: "sg" }]);
  });

  it("only selects when the row is the connected region or nothing is connected", async () => {
    const env = await mountConnected();
    fireEvent.click(screen.getByRole("button", { name: /Frankfurt/ }));
    await advance(5_000);
    expect(env.bridge.callsOf("stop_vpn")).toHaveLength(0);
  });
});

describe("split-tunnel card", () => {
  it.each([
    [false, "Split-Tunnel Probing Active", "Measurement Paused"],
    [true, "Measurement Paused", "Split-Tunnel Probing Active"],
  ])("with the pause flag %s shows %s and not %s", async (pausedByVpn, shown, hidden) => {
    const env = vpnNode();
    env.bridge.handlers.get_zired_state = () => zired({ pausedByVpn, lastCycleProbed: 20, lastCycleBlocked: 3 });
    render(<VpnTab />);
    await advance();
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.queryByText(hidden)).toBeNull();
    const claim = screen.queryByText("Probes bypass VPN to measure your real network censorship.");
    const figures = screen.queryByText(/3 \/ 20 blocked/);
    if (pausedByVpn) {
      expect(claim).toBeNull();
      expect(figures).toBeNull();
    } else {
      expect(claim).toBeTruthy();
      expect(figures).toBeTruthy();
    }
  });
});

describe("VPN tab texts", () => {
  it("shows the administrator line and button for an os error 5", async () => {
    const env = vpnNode();
    env.node.status = vpnRecord("error", { error: "Failed to create TUN: Input/output error (os error 5)" });
    render(<VpnTab />);
    await advance();
    expect(screen.getByText("VPN requires administrator privileges to create a secure tunnel.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Restart as Administrator" }));
    await advance();
    expect(env.bridge.callsOf("restart_elevated")).toEqual([{}]);
    expect(screen.getByText("● ERROR")).toBeTruthy();
  });

  it("says the network may be blocked after an incomplete clean-up, and Disconnect runs it again", async () => {
    const env = vpnNode();
    env.node.status = vpnRecord("error", { error: "VPN clean-up incomplete: Authentication cancelled" });
    render(<VpnTab />);
    await advance();
    expect(screen.getByText("VPN clean-up incomplete: Authentication cancelled")).toBeTruthy();
    expect(screen.getByText("The network may be blocked until the clean-up completes. Disconnect runs it again.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await advance();
    expect(env.bridge.callsOf("stop_vpn")).toHaveLength(1);
    expect(env.bridge.callsOf("start_vpn")).toHaveLength(0);
    expect(screen.getByText("● DISCONNECTED")).toBeTruthy();
    expect(screen.queryByText(/The network may be blocked/)).toBeNull();
  });

  it("offers Connect, with no clean-up line, after an ordinary error", async () => {
    const env = vpnNode();
    env.node.status = vpnRecord("error", { error: "Authentication cancelled" });
    render(<VpnTab />);
    await advance();
    expect(screen.queryByText(/The network may be blocked/)).toBeNull();
    expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy();
  });

  it("shows a refusal that leaves the state as it was under the main button", async () => {
    const env = vpnNode();
    env.node.status = vpnRecord("disconnected");
    env.bridge.handlers.start_vpn = () => {
      throw "VPN is already Provisioning, please wait";
    };
    render(<VpnTab />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await advance();
    expect(env.bridge.callsOf("start_vpn")).toEqual([{ regionId: "auto" }]);
    expect(screen.getByText("VPN is already Provisioning, please wait")).toBeTruthy();
  });

  it("marks the session urgent under five minutes and ticks every second", async () => {
    const env = vpnNode();
    env.node.status = { ...env.node.status, expiresAt: new Date(Date.now() + 5 * 60_000 + 500).toISOString() };
    render(<VpnTab />);
    await advance();
    expect(screen.getByText("5m left")).toBeTruthy();
    await advance(1_000);
    expect(screen.getByText("4m left · will reconnect")).toBeTruthy();
    expect(screen.getByText("1m 1s")).toBeTruthy();
  });

  it("shows Loading VPN... until the first status read answers", async () => {
    const env = vpnNode();
    env.bridge.handlers.get_vpn_status = () => new Promise(() => {});
    render(<VpnTab />);
    await advance(10_000);
    expect(screen.getByText("Loading VPN...")).toBeTruthy();
  });
});

describe("a connect or disconnect as it runs", () => {
  const label = (text: string) => screen.getByText(`● ${text}`);

  it("shows PROVISIONING... and CONNECTING... with a poll every second from the click, then CONNECTED", async () => {
    const env = vpnNode();
    env.node.status = vpnRecord("disconnected");
    const reply = deferred<unknown>();
    env.bridge.handlers.start_vpn = () => reply.promise;
    render(<VpnTab />);
    await advance();
    const before = env.bridge.callsOf("get_vpn_status").length;
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await advance();
    expect(label("PROVISIONING...").className).toContain("text-amber-500");
    expect(screen.getByRole("button", { name: "PROVISIONING..." })).toHaveProperty("disabled", true);
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    for (let s = 1; s <= 3; s++) {
      await advance(1_000);
      expect(env.bridge.callsOf("get_vpn_status")).toHaveLength(before + s);
    }
    env.node.status = vpnRecord("connecting");
    await advance(1_000);
    expect(label("CONNECTING...").className).toContain("text-amber-500");
    expect(screen.getByRole("button", { name: "CONNECTING..." })).toHaveProperty("disabled", true);
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    await advance(5_000);
    expect(env.bridge.callsOf("get_vpn_status")).toHaveLength(before + 9);
    reply.resolve((env.node.status = vpnRecord("connected", { regionId: "auto" })));
    await advance();
    expect(label("CONNECTED").className).toContain("text-emerald-600");
    await advance(29_000);
    expect(env.bridge.callsOf("get_vpn_status")).toHaveLength(before + 9);
  });

  it("shows DISCONNECTING... with a poll every second until the disconnect answers", async () => {
    const env = await mountConnected();
    const reply = deferred<unknown>();
    env.bridge.handlers.stop_vpn = () => reply.promise;
    const before = env.bridge.callsOf("get_vpn_status").length;
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await advance();
    expect(label("DISCONNECTING...").className).toContain("text-amber-500");
    env.node.status = vpnRecord("disconnecting");
    await advance(2_000);
    expect(env.bridge.callsOf("get_vpn_status")).toHaveLength(before + 2);
    expect(label("DISCONNECTING...")).toBeTruthy();
    reply.resolve((env.node.status = vpnRecord("disconnected")));
    await advance();
    expect(label("DISCONNECTED")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy();
    expect(screen.queryByText("Session expired")).toBeNull();
  });

  it("shows the refusal of a disconnect while connecting, and offers no Connect meanwhile", async () => {
    const env = await mountConnected();
    const reply = deferred<unknown>();
    env.bridge.handlers.start_vpn = () => {
      env.node.status = vpnRecord("connecting");
      return reply.promise;
    };
    env.bridge.handlers.stop_vpn = () => {
      throw "Cannot disconnect while Connecting";
    };
    await sessionEnds(env);
    await advance(2_000);
    expect(env.bridge.callsOf("start_vpn")).toEqual([{ regionId: "de-fra" }]);
    // The record read before the attempt still says disconnected: the attempt is shown as
    // provisioning until the next second's read finds the node connecting.
    expect(label("PROVISIONING...")).toBeTruthy();
    await advance(1_000);
    expect(label("CONNECTING...")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel Reconnect" }));
    await advance();
    expect(env.bridge.callsOf("stop_vpn")).toHaveLength(1);
    expect(screen.getByText("Cannot disconnect while Connecting")).toBeTruthy();
    await advance(3_000);
    expect(screen.getByText("Cannot disconnect while Connecting")).toBeTruthy();
    expect(label("CONNECTING...")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Connect" })).toBeNull();
    reply.resolve((env.node.status = vpnRecord("connected", { regionId: "de-fra", connectedAt: new Date().toISOString() })));
    await advance();
    expect(label("CONNECTED")).toBeTruthy();
    expect(screen.queryByText("Cannot disconnect while Connecting")).toBeNull();
  });
});

describe("status lines", () => {
  it.each([
    ["connected", "The network is gone: the tunnel waits for it to come back."],
    ["connected", "The server has not answered for 20 s."],
    ["connecting", "The server has not answered the handshake yet."],
    ["connected", null],
  ])("in state %s shows the notice %s in one line", async (state, notice) => {
    const env = vpnNode();
    env.node.status = { ...env.node.status, state, notice };
    render(<VpnTab />);
    await advance();
    const lines = screen.queryAllByRole("status").filter((e) => e.tagName === "P");
    expect(lines.map((e) => e.textContent)).toEqual(notice ? [notice] : []);
  });

  it.each([
    [false, true],
    [true, false],
  ])("with measurement paused by the VPN %s shows the Zired NIC line: %s", async (pausedByVpn, shown) => {
    const env = vpnNode();
    env.node.status = { ...env.node.status, physicalInterface: "eth0" };
    env.bridge.handlers.get_zired_state = () => zired({ pausedByVpn });
    render(<VpnTab />);
    await advance();
    expect(screen.queryByText("eth0 (split-tunnel)") !== null).toBe(shown);
  });

  it("reads the probe state again when the VPN's state changes", async () => {
    let paused = false;
    const env = vpnNode();
    env.node.status = vpnRecord("disconnected", { physicalInterface: "eth0" });
    env.bridge.handlers.get_zired_state = () => zired({ pausedByVpn: paused });
    env.bridge.handlers.start_vpn = () => {
      paused = true;
      return (env.node.status = vpnRecord("connected", { regionId: "auto", physicalInterface: "eth0" }));
    };
    render(<VpnTab />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await advance();
    expect(screen.getByText("● CONNECTED")).toBeTruthy();
    expect(screen.getByText("Measurement Paused")).toBeTruthy();
    expect(screen.queryByText("eth0 (split-tunnel)")).toBeNull();
  });
});
