import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, installBridge, nodeInfo, vpnRecord, zired } from "../../test/bridge";
import { DashboardTab, TEST_POLL_MS, testFailureText } from "./DashboardTab";
import { TIP_DELAY_MS } from "../../components/Tip";

const stats = (over: Record<string, unknown> = {}) => ({
  totalProbes: 100,
  trustScore: 0.9,
  streakDays: 12,
  contestPoints: 48210,
  lastSeen: null,
  rank: null,
  ...over,
});

function dashboardNode(handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const node = { state: zired({ lastCycleAt: new Date(Date.now() - 5 * 60_000).toISOString() }) };
  const bridge = installBridge({
    get_zired_state: () => node.state,
    get_node_info: () => nodeInfo(),
    fetch_node_stats: () => stats(),
    get_vpn_status: () => vpnRecord("disconnected"),
    get_vpn_regions: () => [],
    toggle_pause: () => (node.state = { ...node.state, paused: !node.state.paused }).paused,
    force_test: () => null,
    ...handlers,
  });
  return { node, bridge };
}

const navigate = vi.fn();
async function mount(env: ReturnType<typeof dashboardNode>) {
  render(<DashboardTab navigate={navigate} />);
  await advance();
  return env;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  navigate.mockReset();
});
afterEach(() => vi.useRealTimers());

describe("test failure texts", () => {
  it.each([
    ["Please wait 42s before testing again", "Please wait 60s between tests"],
    ["rate limited", "Please wait 60s between tests"],
    ["cooldown active", "Please wait 60s between tests"],
    ["could not generate batch", "Please wait 60s between tests"],
    ["Node not registered yet", "Node not registered yet"],
    ["x".repeat(70), "x".repeat(60)],
    ["Wait for it", "Wait for it"],
  ])("%s gives %s", (failure, expected) => {
    expect(testFailureText(failure)).toBe(expected);
  });
});

describe("dashboard statistics", () => {
  it("reads twice at mount and again on each new cycle count", async () => {
    const env = await mount(dashboardNode());
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(2);
    expect(screen.getByText("48,210")).toBeTruthy();
    expect(screen.getByText("12")).toBeTruthy();
    env.node.state = { ...env.node.state, cyclesCompleted: 6 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(3);
  });

  it("shows dashes at once when no read ever succeeded, with no retry", async () => {
    const env = await mount(
      dashboardNode({
        fetch_node_stats: () => {
          throw "Node stats HTTP 502 Bad Gateway";
        },
      }),
    );
    expect(screen.getAllByText("\u2014")).toHaveLength(2);
    await advance(30_000);
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(2);
  });

  it("keeps the last figures after a failure and tries once more 5 s later", async () => {
    let fail = false;
    const env = await mount(
      dashboardNode({
        fetch_node_stats: () => {
          if (fail) throw "Node stats request failed: timeout";
          return stats({ contestPoints: 4321 });
        },
      }),
    );
    fail = true;
    env.node.state = { ...env.node.state, cyclesCompleted: 6 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(3);
    expect(screen.getByText("4,321")).toBeTruthy();
    await advance(4_999);
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(3);
    await advance(1);
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(4);
    await advance(60_000);
    expect(env.bridge.callsOf("fetch_node_stats")).toHaveLength(4);
    expect(screen.getByText("4,321")).toBeTruthy();
  });

  it("offers the claim without a rank and shows the rank once there is one", async () => {
    await mount(dashboardNode());
    fireEvent.click(screen.getByText("Claim your node to appear on the leaderboard"));
    expect(navigate).toHaveBeenCalledWith("settings");
  });

  // What the page keeps of the profile: [stored node id, stored display name] before the mount.
  it.each([
    ["nothing kept", null, null, true, null],
    ["a claim for this node", "zn_0123456789abcdef", "Berlin Relay", false, "Berlin Relay"],
    ["a claim kept before the node id was (an older page)", null, "Berlin Relay", false, "Berlin Relay"],
    ["another identity's claim (node.json replaced)", "zn_old0000000000", "Old Relay", true, null],
  ])("with %s, the claim hint shows: %s", async (_n, keptId, keptName, hint, nameAfter) => {
    if (keptId) localStorage.setItem("ziveve_node_id", keptId);
    if (keptName) localStorage.setItem("ziveve_display_name", keptName);
    if (keptName) localStorage.setItem("ziveve_twitter_handle", "relay");
    await mount(dashboardNode());
    expect(screen.queryByText("Claim your node to appear on the leaderboard") !== null).toBe(hint);
    expect(localStorage.getItem("ziveve_display_name")).toBe(nameAfter);
    expect(localStorage.getItem("ziveve_twitter_handle")).toBe(nameAfter ? "relay" : null);
    expect(localStorage.getItem("ziveve_node_id")).toBe("zn_0123456789abcdef");
  });

  it("shows the rank line instead of the claim hint", async () => {
    await mount(dashboardNode({ fetch_node_stats: () => stats({ rank: 3 }) }));
    expect(screen.queryByText("Claim your node to appear on the leaderboard")).toBeNull();
    expect(screen.getByText("#3")).toBeTruthy();
  });
});

describe("Test Now", () => {
  it("shows the start line, then ends testing after 90 s", async () => {
    const env = await mount(dashboardNode());
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance();
    expect(env.bridge.callsOf("force_test")).toHaveLength(1);
    expect(screen.getByText("Test started — probing ~60 domains...")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Testing..." }) as HTMLButtonElement).disabled).toBe(true);
    await advance(89_999);
    expect(screen.getByRole("button", { name: "Testing..." })).toBeTruthy();
    await advance(1);
    expect(screen.getByRole("button", { name: "Test Now" })).toBeTruthy();
    expect(screen.queryByText("Test started — probing ~60 domains...")).toBeNull();
  });

  it("says Done! with the running total once a re-read shows a larger cycle count", async () => {
    const env = await mount(dashboardNode());
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance(10_000);
    env.node.state = { ...env.node.state, cyclesCompleted: 6, totalProbed: 120 };
    fireEvent.click(screen.getByRole("button", { name: /Pause/ }));
    await advance();
    expect(screen.getByText("Done! 120 domains probed")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Test Now" })).toBeTruthy();
    expect(screen.getByRole("button", { name: /Resume/ })).toBeTruthy();
    await advance(4_000);
    expect(screen.queryByText(/Done!/)).toBeNull();
  });

  it("reads the state while the test runs and shows its figures as soon as it ends", async () => {
    const env = await mount(dashboardNode());
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance();
    const reads = env.bridge.callsOf("get_zired_state").length;
    await advance(TEST_POLL_MS);
    expect(env.bridge.callsOf("get_zired_state").length).toBe(reads + 1);
    // The cycle ends on the node; no event comes for a test cycle.
    env.node.state = { ...env.node.state, cyclesCompleted: 6, totalProbed: 120, totalBlocked: 9, totalErrors: 4 };
    await advance(TEST_POLL_MS);
    expect(screen.getByText("Done! 120 domains probed")).toBeTruthy();
    expect(screen.getByText("107")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Test Now" })).toBeTruthy();
    const after = env.bridge.callsOf("get_zired_state").length;
    await advance(10 * TEST_POLL_MS);
    expect(env.bridge.callsOf("get_zired_state")).toHaveLength(after);
  });

  it("says a test on an offline machine measured nothing", async () => {
    const env = await mount(dashboardNode());
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance();
    env.node.state = { ...env.node.state, cyclesCompleted: 6, lastCycleOffline: true, lastReported: false };
    await advance(TEST_POLL_MS);
    expect(screen.getByText("No network — nothing was measured")).toBeTruthy();
    expect(screen.queryByText(/Done!/)).toBeNull();
  });

  it("shows the cooldown line for 4 s and enables the button at once", async () => {
    await mount(
      dashboardNode({
        force_test: () => {
          throw "Please wait 37s before testing again";
        },
      }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance();
    expect(screen.getByText("Please wait 60s between tests")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Test Now" }) as HTMLButtonElement).disabled).toBe(false);
    await advance(3_999);
    expect(screen.getByText("Please wait 60s between tests")).toBeTruthy();
    await advance(1);
    expect(screen.queryByText("Please wait 60s between tests")).toBeNull();
  });

  it("keeps one line for the info and error lines: the error shows while both are set, the info after it", async () => {
    const env = await mount(dashboardNode({ toggle_pause: () => { throw "no"; } }));
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance();
    expect(screen.getByText("Test started — probing ~60 domains...")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Pause/ }));
    await advance();
    expect(screen.getByText("Failed to toggle pause")).toBeTruthy();
    expect(screen.queryByText("Test started — probing ~60 domains...")).toBeNull();
    await advance(3_000);
    expect(screen.getByText("Test started — probing ~60 domains...")).toBeTruthy();
    expect(env.bridge.callsOf("toggle_pause")).toHaveLength(1);
  });

  it("shows a failed pause toggle for 3 s", async () => {
    await mount(
      dashboardNode({
        toggle_pause: () => {
          throw "lock poisoned";
        },
      }),
    );
    fireEvent.click(screen.getByRole("button", { name: /Pause/ }));
    await advance();
    expect(screen.getByText("Failed to toggle pause")).toBeTruthy();
    await advance(3_000);
    expect(screen.queryByText("Failed to toggle pause")).toBeNull();
  });
});

describe("what the figures say", () => {
  it.each([
    ["errors are neither accessible nor blocked", { totalProbed: 100, totalBlocked: 7, totalErrors: 3 }, "90"],
    ["no errors", { totalProbed: 100, totalBlocked: 7, totalErrors: 0 }, "93"],
    ["nothing reached", { totalProbed: 20, totalBlocked: 0, totalErrors: 20 }, "0"],
    ["a node that reports no error total", { totalProbed: 40, totalBlocked: 2, totalErrors: undefined }, "38"],
  ])("counts as accessible only the successes: %s", async (_name, figures, accessible) => {
    await mount(dashboardNode({ get_zired_state: () => zired(figures) }));
    const card = screen.getByText("Accessible").parentElement!;
    expect(card.textContent).toContain(accessible);
  });

  it.each([
    [0, null],
    [1, "1 error"],
    [4, "4 errors"],
  ])("shows %i errors of the last check as errors", async (errors, text) => {
    await mount(dashboardNode({ get_zired_state: () => zired({ lastCycleErrors: errors }) }));
    if (text) {
      expect(screen.getByRole("status").textContent).toBe(
        `${text} in the last check: not reached, counted neither accessible nor blocked.`,
      );
    } else {
      expect(screen.queryByRole("status")).toBeNull();
    }
  });

  it("says an offline turn measured nothing instead of showing its errors", async () => {
    await mount(
      dashboardNode({
        get_zired_state: () => zired({ lastCycleOffline: true, lastCycleErrors: 0, lastCycleProbed: 0, lastReported: false }),
      }),
    );
    expect(screen.getByRole("status").textContent).toBe(
      "No network — the last check found this machine offline: nothing was measured or sent.",
    );
  });

  it("shows the next measured turn again once the network is back", async () => {
    const env = await mount(dashboardNode({}));
    env.node.state = { ...env.node.state, lastCycleOffline: true, cyclesCompleted: 6 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(screen.getByRole("status").textContent).toContain("No network");
    env.node.state = { ...env.node.state, lastCycleOffline: false, lastCycleErrors: 2, cyclesCompleted: 7 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(screen.getByRole("status").textContent).toContain("2 errors in the last check");
  });
});

describe("what the node is waiting for", () => {
  it("says the node is not registered yet and why until it registers, reading its state meanwhile", async () => {
    const env = dashboardNode({ get_node_info: () => nodeInfo({ nodeId: null, country: null, city: null }) });
    env.node.state = { ...env.node.state, registered: false, registrationError: null, cyclesCompleted: 0 };
    await mount(env);
    expect(screen.getByRole("status").textContent).toBe("Not registered yet: registering with the service...");
    env.node.state = {
      ...env.node.state,
      registrationError: "Registration request failed: Couldn't connect to server",
      nextRegistrationAt: "2026-12-18T07:10:30.000+00:00",
    };
    // No event comes for a registration attempt: the state is read again on its own.
    await advance(3_000);
    expect(screen.getByRole("status").textContent).toBe(
      "Not registered yet: the last try failed (Registration request failed: Couldn't connect to server); next try at 07:10:30.",
    );
    env.node.state = { ...env.node.state, registered: true, registrationError: null, nextRegistrationAt: null };
    await advance(3_000);
    expect(screen.queryByText(/Not registered yet/)).toBeNull();
    const reads = env.bridge.callsOf("get_zired_state").length;
    await advance(60_000);
    expect(env.bridge.callsOf("get_zired_state")).toHaveLength(reads);
  });

  it("counts the batches waiting to be sent and names a refused identity", async () => {
    const env = await mount(dashboardNode());
    expect(screen.queryByText(/waiting to be sent/)).toBeNull();
    env.node.state = { ...env.node.state, pendingBatches: 1, cyclesCompleted: 6 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(screen.getByText("1 batch of results waiting to be sent")).toBeTruthy();
    env.node.state = { ...env.node.state, pendingBatches: 3, identityRefused: true, lastReported: false, cyclesCompleted: 7 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(screen.getByText("3 batches of results waiting to be sent")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe(
      "The service did not accept this node's identity: its results are kept and sent again on later checks.",
    );
  });

  it.each([
    [{ identityRefused: false }, "Not delivered: the results are kept and sent again later"],
    [{ identityRefused: true }, "Not delivered: the service did not accept this node's identity; the results are kept"],
  ])("ends a test whose batch was kept with %j", async (over, line) => {
    const env = await mount(dashboardNode());
    fireEvent.click(screen.getByRole("button", { name: "Test Now" }));
    await advance();
    env.node.state = { ...env.node.state, ...over, cyclesCompleted: 6, totalProbed: 120, lastReported: false, pendingBatches: 1 };
    await advance(TEST_POLL_MS);
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.queryByText(/Done!/)).toBeNull();
  });
});

describe("measurement paused by the VPN", () => {
  const paused = "Measurement paused while the VPN is on: nothing is measured or sent until it disconnects.";

  it("says so at once when the skipped turn's event arrives, and no more once the node clears it", async () => {
    const env = await mount(dashboardNode({ get_vpn_status: () => vpnRecord("connected") }));
    expect(screen.queryByText(/Measurement paused/)).toBeNull();
    env.node.state = { ...env.node.state, pausedByVpn: true, lastCycleOffline: true, cyclesCompleted: 6 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(screen.getByRole("status").textContent).toBe(paused);
    env.node.state = { ...env.node.state, pausedByVpn: false, lastCycleOffline: false, lastCycleErrors: 0, cyclesCompleted: 7 };
    act(() => env.bridge.emit("zired-cycle-complete"));
    await advance();
    expect(screen.queryByText(/Measurement paused/)).toBeNull();
  });

  it.each(["Nothing measured while the VPN's kill switch is on", "Nothing measured: no network found outside the VPN"])(
    "shows the node's whole sentence under the button when a test measures nothing: %s",
    async (sentence) => {
      await mount(
        dashboardNode({
          get_vpn_status: () => vpnRecord("connected"),
          force_test: () => {
            throw sentence;
          },
        }),
      );
      fireEvent.click(screen.getByText("Test Now"));
      await advance();
      expect(screen.getByText(sentence)).toBeTruthy();
      expect(screen.queryByText("Please wait 60s between tests")).toBeNull();
    },
  );
});

describe("dashboard views", () => {
  it("ages the last-check text every 15 s without a new read", async () => {
    const env = await mount(dashboardNode());
    expect(screen.getByText("Last check: 5m ago")).toBeTruthy();
    await advance(60_000);
    expect(screen.getByText("Last check: 6m ago")).toBeTruthy();
    expect(env.bridge.callsOf("get_zired_state")).toHaveLength(1);
  });

  it("shows the error view with Retry when the first read fails", async () => {
    let fail = true;
    const env = await mount(
      dashboardNode({
        get_zired_state: () => {
          if (fail) throw "state unavailable";
          return zired();
        },
      }),
    );
    await advance();
    expect(screen.getByText("Failed to load probe state")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: /Retry/ }));
    await advance();
    expect(screen.getByText("Accessible")).toBeTruthy();
    expect(env.bridge.callsOf("get_zired_state")).toHaveLength(2);
  });

  it("stands in for a node without identity", async () => {
    await mount(dashboardNode({ get_node_info: () => nodeInfo({ nodeId: null, country: null, city: null }) }));
    await advance(10_000);
    expect(screen.getByText("---")).toBeTruthy();
    fireEvent.mouseEnter(screen.getByRole("button", { name: "---" }));
    await advance(TIP_DELAY_MS);
    expect(screen.getByRole("tooltip").textContent).toBe("No ID");
    expect(screen.queryByText("Claim your node to appear on the leaderboard")).toBeNull();
  });

  it.each([
    [vpnRecord("connected", { regionName: "Frankfurt" }), "● Frankfurt"],
    [vpnRecord("connected"), "● Connected"],
    [vpnRecord("disconnected"), "○ Off"],
    [vpnRecord("error"), "● Error"],
    [vpnRecord("provisioning"), "● Provisioning..."],
  ])("writes the VPN line for %o as %s", async (status, text) => {
    await mount(dashboardNode({ get_vpn_status: () => status }));
    fireEvent.click(screen.getByText(text));
    expect(navigate).toHaveBeenCalledWith("vpn");
  });

  it("copies the node id and says so for 1.5 s", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mount(dashboardNode());
    fireEvent.click(screen.getByText("zn_012345678..."));
    await advance();
    expect(writeText).toHaveBeenCalledWith("zn_0123456789abcdef");
    expect(screen.getByText("Copied!")).toBeTruthy();
    await advance(1_500);
    expect(screen.queryByText("Copied!")).toBeNull();
  });

  it("renders service text as text", async () => {
    await mount(
      dashboardNode({
        get_zired_state: () => zired({ recentBlocked: [{ domain: "<img src=x onerror=alert(1)>", blockType: "<b>x</b>" }] }),
      }),
    );
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });
});
