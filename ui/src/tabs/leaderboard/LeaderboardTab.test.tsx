import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, installBridge, nodeInfo } from "../../test/bridge";
import { LeaderboardTab } from "./LeaderboardTab";

const entry = (rank: number, over: Record<string, unknown> = {}) => ({
  rank,
  nodeId: `zn_node${rank}_abcdefgh`,
  displayName: `Node ${rank}`,
  country: "DE",
  totalProbes: 1,
  trustScore: 1,
  streakDays: rank,
  contestPoints: 1000 * rank,
  ...over,
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

function board(reply: () => unknown) {
  return installBridge({ get_leaderboard: reply, get_node_info: () => nodeInfo({ nodeId: "zn_node2_abcdefgh" }) });
}

describe("LeaderboardTab", () => {
  it("renders the rows, marks the own node and tells null from empty names", async () => {
    board(() => ({
      entries: [
        entry(1, { displayName: null }),
        entry(2),
        entry(3, { displayName: "", country: "", contestPoints: 12345, streakDays: 0 }),
      ],
    }));
    render(<LeaderboardTab />);
    expect(document.querySelectorAll("[data-placeholder]")).toHaveLength(8);
    await advance();
    const rows = [...document.querySelectorAll("tbody tr")];
    expect(rows.map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent))).toEqual([
      ["1", "zn_node1...", "\u{1F1E9}\u{1F1EA}", "1,000", "1d"],
      ["2", "Node 2", "\u{1F1E9}\u{1F1EA}", "2,000", "2d"],
      ["3", "", "\u{1F30D}", "12,345", "0d"],
    ]);
    expect(rows[1].getAttribute("aria-current")).toBe("true");
    expect(rows[0].getAttribute("aria-current")).toBeNull();
  });

  it("refreshes every minute and keeps the list when a later read fails", async () => {
    let fail = false;
    const bridge = board(() => {
      if (fail) throw "Leaderboard HTTP 503 Service Unavailable";
      return { entries: [entry(1)] };
    });
    render(<LeaderboardTab />);
    await advance();
    fail = true;
    await advance(60_000);
    expect(bridge.callsOf("get_leaderboard")).toHaveLength(2);
    expect(screen.getByText("Node 1")).toBeTruthy();
    expect(screen.queryByText("Failed to load leaderboard")).toBeNull();
  });

  it("shows the error view only with nothing to show, and Retry reads again", async () => {
    let fail = true;
    const bridge = board(() => {
      if (fail) throw "Leaderboard request failed: timeout";
      return { entries: [] };
    });
    render(<LeaderboardTab />);
    await advance();
    expect(screen.getByText("Failed to load leaderboard")).toBeTruthy();
    expect(screen.queryByText(/timeout/)).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: /Retry/ }));
    await advance();
    expect(bridge.callsOf("get_leaderboard")).toHaveLength(2);
    expect(screen.getByText("No leaderboard data yet. Keep probing!")).toBeTruthy();
    expect(screen.getByText("Points")).toBeTruthy();
  });
});
