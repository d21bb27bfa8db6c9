// The chat tab's bootstrap and its small helpers, with the messaging client replaced by a fake
// (the client itself is tested against the relay stand-in in src/agent).
import { fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, deferred, installBridge } from "../../test/bridge";
import { SEARCH_DEBOUNCE_MS } from "./DirectMessagesPanel";
import { formatContactTime, shownFailure, isTransient, badgeText, notSentText } from "./format";
import { ComposeBox } from "./components";

const register = vi.fn();
const fromCredentials = vi.fn();

vi.mock("../../agent", () => ({
  ZiveveAgent: {
    register: (...a: unknown[]) => register(...a),
    fromCredentialsAsync: async (...a: unknown[]) => fromCredentials(...a),
  },
}));

const { useChatAgent } = await import("./useChatAgent");

function fakeAgent(did: string, over: Record<string, unknown> = {}) {
  return { did, exportCredentials: () => ({ did, apiKey: "k".repeat(8) }), updateProfile: vi.fn(async () => undefined), ...over };
}

beforeEach(() => {
  vi.useFakeTimers();
  register.mockReset();
  fromCredentials.mockReset();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

describe("bootstrap", () => {
  it("four transient failures: attempts 2/4, 3/4, 4/4 after 5, 10 and 15 s, then the table's text; Retry starts over", async () => {
    installBridge({ load_agent_credentials: () => null, save_agent_credentials: () => null });
    register.mockRejectedValue(new TypeError("Failed to fetch"));
    const { result } = renderHook(() => useChatAgent("Ada"));
    await advance();
    const shown: (string | null)[] = [result.current.error];
    for (const wait of [5_000, 10_000, 15_000]) {
      await advance(wait - 1);
      expect(register).toHaveBeenCalledTimes(shown.length);
      await advance(1);
      shown.push(result.current.error);
    }
    expect(shown).toEqual(["Connecting to relay... (attempt 2/4)", "Connecting to relay... (attempt 3/4)", "Connecting to relay... (attempt 4/4)", "Network error. Check your connection."]);
    await advance(60_000);
    expect(register).toHaveBeenCalledTimes(4);
    register.mockResolvedValueOnce(fakeAgent("did:ziveve:ada"));
    result.current.retry();
    await advance();
    expect(result.current.isReady).toBe(true);
    expect(register.mock.calls.at(-1)![0]).toEqual({ name: "Ada" });
  });

  it("a taken name registers exactly once more with a four-character suffix", async () => {
    const bridge = installBridge({ load_agent_credentials: () => null, save_agent_credentials: () => null });
    register.mockRejectedValueOnce(new Error("Registration failed: Name already taken")).mockResolvedValueOnce(fakeAgent("did:ziveve:x"));
    const { result } = renderHook(() => useChatAgent(null));
    await advance();
    expect(result.current.did).toBe("did:ziveve:x");
    expect(register.mock.calls.map((c) => (c[0] as { name: string }).name)).toEqual(["Zired Node", expect.stringMatching(/^Zired Node-[0-9a-z]{4}$/)]);
    expect(JSON.parse(bridge.callsOf("save_agent_credentials")[0].json as string)).toEqual({ did: "did:ziveve:x", apiKey: "kkkkkkkk" });
  });

  it("a second refusal, or a refused store, fails without automatic retry and shows the text", async () => {
    installBridge({ load_agent_credentials: () => null, save_agent_credentials: () => { throw "Failed to write agent creds: " + "x".repeat(100); } });
    register.mockResolvedValue(fakeAgent("did:ziveve:y"));
    const { result } = renderHook(() => useChatAgent("Bo"));
    await advance();
    expect(result.current.error).toBe(("Failed to write agent creds: " + "x".repeat(100)).slice(0, 80));
    expect(result.current.isReady).toBe(false);
    await advance(60_000);
    expect(register).toHaveBeenCalledTimes(1);
  });

  it("restores the stored agent; a refused name update still ends ready", async () => {
    const bridge = installBridge({ load_agent_credentials: () => '{"did":"did:ziveve:r"}', save_agent_credentials: () => null });
    const agent = fakeAgent("did:ziveve:r", { updateProfile: vi.fn(async () => { throw new Error("Profile update failed: Name already taken"); }) });
    fromCredentials.mockReturnValue(agent);
    const { result } = renderHook(() => useChatAgent("Taken"));
    await advance();
    expect(result.current.isReady).toBe(true);
    expect(register).not.toHaveBeenCalled();
    expect(bridge.callsOf("save_agent_credentials")).toHaveLength(0);
    expect(console.warn).toHaveBeenCalledWith("Display name taken on server:", "Taken");
    // Rebuilt together with the ratchet record it saved in local storage.
    expect(fromCredentials).toHaveBeenCalledWith({ did: "did:ziveve:r" }, expect.objectContaining({ persist: "localStorage" }));
  });

  it("WebKit's text for an unreachable relay is a network error, retried by itself until the relay answers", async () => {
    installBridge({ load_agent_credentials: () => null, save_agent_credentials: () => null });
    register.mockRejectedValueOnce(new TypeError("Load failed")).mockResolvedValueOnce(fakeAgent("did:ziveve:wk"));
    const { result } = renderHook(() => useChatAgent("Wk"));
    await advance();
    expect([result.current.error, result.current.reason]).toEqual(["Connecting to relay... (attempt 2/4)", "Network error. Check your connection."]);
    await advance(5_000);
    expect(register).toHaveBeenCalledTimes(2);
    expect([result.current.isReady, result.current.did]).toEqual([true, "did:ziveve:wk"]);
  });

  it("stored text that is not JSON leads to a new registration whose credentials replace it", async () => {
    const bridge = installBridge({ load_agent_credentials: () => "not json", save_agent_credentials: () => null });
    register.mockResolvedValue(fakeAgent("did:ziveve:new"));
    const { result } = renderHook(() => useChatAgent(null));
    await advance();
    expect(result.current.did).toBe("did:ziveve:new");
    expect(bridge.callsOf("save_agent_credentials")).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith("Failed to restore agent, re-registering:", expect.any(SyntaxError));
  });
});

describe("helpers", () => {
  it.each([
    ["", 0, ""],
    ["2026-12-16T10:00:00.000Z", 59_000, "now"],
    ["2026-12-16T10:00:00.000Z", 5 * 60_000, "5m"],
    ["2026-12-16T10:00:00.000Z", 59 * 60_000 + 59_000, "59m"],
  ])("formatContactTime(%j) %i ms later is %j", (ts, later, text) => {
    expect(formatContactTime(ts, Date.parse("2026-12-16T10:00:00.000Z") + later)).toBe(text);
  });

  it.each([
    ["SyntaxError: Unexpected token < in JSON", "Relay server temporarily unavailable. Retrying...", true],
    ["Error: Request timed out after 30000ms: /v1/agent/register", "Connection timed out. Retrying...", false],
    ["TypeError: fetch failed", "Network error. Check your connection.", true],
    ["TypeError: Load failed", "Network error. Check your connection.", true],
    ["TypeError: Could not connect to 127.0.0.1: Connection refused", "Network error. Check your connection.", true],
    ["TypeError: The network connection was lost.", "Network error. Check your connection.", true],
    ["TypeError: A server with the specified hostname could not be found.", "Network error. Check your connection.", true],
    ["Error: Registration failed: Bad Request", "Error: Registration failed: Bad Request", false],
  ])("%s shows %j (transient %s)", (t, shown, transient) => {
    expect(shownFailure(t)).toBe(shown);
    expect(isTransient(t)).toBe(transient);
  });

  it.each([
    [new TypeError("Load failed"), "Not sent: Network error. Check your connection."],
    [new Error("Send failed (503): Service Unavailable"), "Not sent: Send failed (503): Service Unavailable"],
    [new SyntaxError("Unexpected token < in JSON"), "Not sent: Relay server temporarily unavailable."],
    ["Not a member of this channel", "Not sent: Not a member of this channel"],
  ])("a send failing with %s says %j", (e, text) => {
    expect(notSentText(e)).toBe(text);
  });

  it("unread badges cap at 9+", () => {
    expect([badgeText(9), badgeText(10)]).toEqual(["9", "9+"]);
  });
});

describe("user search", () => {
  it.each([
    ["the earlier search answers first", [0, 1]],
    ["the earlier search answers last", [1, 0]],
  ])("only the latest text's results show, and the spinner stays until they come: %s", async (_n, order) => {
    const { UserSearch } = await import("./DirectMessagesPanel");
    const answers = [deferred<unknown[]>(), deferred<unknown[]>()];
    const discover = vi.fn(() => answers[discover.mock.calls.length - 1].promise);
    render(<UserSearch agent={fakeAgent("did:ziveve:me", { discover }) as never} onSelect={() => {}} onBack={() => {}} />);
    const field = screen.getByPlaceholderText("Search users...");
    fireEvent.change(field, { target: { value: "al" } });
    await advance(SEARCH_DEBOUNCE_MS);
    fireEvent.change(field, { target: { value: "alice" } });
    await advance(SEARCH_DEBOUNCE_MS);
    expect(discover.mock.calls.map((c) => (c as unknown as [{ query: string }])[0].query)).toEqual(["al", "alice"]);
    const found = [[{ did: "did:ziveve:alan", name: "Alan" }], [{ did: "did:ziveve:alice", name: "Alice" }]];
    for (const i of order) {
      answers[i].resolve(found[i]);
      await advance();
      if (i === 0) expect(screen.queryByText("Alan")).toBeNull();
      if (i === 0 && order[0] === 0) expect(screen.getByRole("status")).toBeTruthy();
    }
    expect(screen.getAllByTestId("search-result").map((b) => b.textContent)).toEqual([expect.stringContaining("Alice")]);
    expect(screen.queryByRole("status")).toBeNull();
  });
});

describe("sending", () => {
  it.each([
    ["sent", null, "", null],
    ["refused", "Not sent: no channel is open.", "hello there", "Not sent: no channel is open."],
  ])("a text that was %s: the box holds %j afterwards", async (_n, answer, box, shown) => {
    const onSend = vi.fn(async () => answer);
    render(<ComposeBox onSend={onSend} isSending={false} disabled={false} placeholder="Message..." />);
    const field = screen.getByPlaceholderText("Message...") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "  hello there " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(field.value).toBe("");
    await advance();
    expect(onSend).toHaveBeenCalledWith("hello there");
    expect(field.value).toBe(box);
    expect(screen.queryByTestId("not-sent")?.textContent ?? null).toBe(shown);
  });

  it.each([
    ["no channel on the relay", [], false],
    ["a channel", [{ id: "c1", name: "general" }], true],
  ])("the channel view with %s: a box to type into only when a channel is open", async (_n, list, open) => {
    installBridge({ get_node_info: () => ({ nodeId: "zn_0123456789abcdef" }), load_agent_credentials: () => '{"did":"did:ziveve:me"}' });
    const listed = deferred<unknown[]>();
    fromCredentials.mockResolvedValue(
      fakeAgent("did:ziveve:me", { listChannels: vi.fn(() => listed.promise), joinChannel: vi.fn(async () => undefined), readChannel: vi.fn(async () => ({ messages: [] })) }),
    );
    const { ChatView } = await import("./ChatView");
    render(<ChatView />);
    await advance();
    // Until the list is read nothing is open, and nothing can be typed.
    expect(screen.getByText("Loading channels...")).toBeTruthy();
    expect(screen.queryByRole("textbox")).toBeNull();
    listed.resolve(list);
    await advance();
    expect(screen.queryByText("No channel open") === null).toBe(open);
    expect(screen.queryByRole("textbox") !== null).toBe(open);
    expect(screen.queryByText("No messages yet") !== null).toBe(open);
  });

  it("the header forgets the display name of the node's earlier identity", async () => {
    localStorage.setItem("ziveve_node_id", "zn_old0000000000");
    localStorage.setItem("ziveve_display_name", "Old Relay");
    installBridge({ get_node_info: () => ({ nodeId: "zn_0123456789abcdef" }), load_agent_credentials: () => '{"did":"did:ziveve:me"}' });
    fromCredentials.mockResolvedValue(fakeAgent("did:ziveve:me", { listChannels: vi.fn(async () => []) }));
    const { ChatView } = await import("./ChatView");
    render(<ChatView />);
    await advance();
    expect(screen.getByText("Set name in Settings")).toBeTruthy();
    expect(screen.queryByText("Old Relay")).toBeNull();
  });

  it("with no channel open, a channel post reaches nobody and says so; a failed post says why", async () => {
    const { useChannels } = await import("./useChannels");
    const postToChannel = vi.fn(async () => {
      throw new TypeError("Load failed");
    });
    const agent: Record<string, unknown> = fakeAgent("did:ziveve:me", { listChannels: vi.fn(async () => []), postToChannel, readChannel: vi.fn() });
    const { result } = renderHook(() => useChannels(agent as never));
    await advance();
    expect(await result.current.sendMessage("anyone?")).toBe("Not sent: no channel is open.");
    expect(postToChannel).not.toHaveBeenCalled();
    agent.listChannels = vi.fn(async () => [{ id: "c1", name: "general" }]);
    agent.joinChannel = vi.fn(async () => undefined);
    const again = { ...agent };
    const { result: two } = renderHook(() => useChannels(again as never));
    await advance();
    expect(two.current.activeChannel).toBe("c1");
    expect(await two.current.sendMessage("hello")).toBe("Not sent: Network error. Check your connection.");
    expect(two.current.isSending).toBe(false);
  });

  it("a direct message the client could not send says why, with no conversation open or a failed send", async () => {
    const { useDirectMessages } = await import("./useDirectMessages");
    const send = vi.fn(async () => {
      throw new Error("Recipient did:ziveve:bob not found");
    });
    const agent = fakeAgent("did:ziveve:me", { send, receive: vi.fn(async () => []), getUnreadCount: vi.fn(async () => ({})), getIdentity: vi.fn(async () => null), markReadBatch: vi.fn(async () => ({})), listen: vi.fn(() => ({ stop: () => undefined, active: true })) });
    const { result } = renderHook(() => useDirectMessages(agent as never, "did:ziveve:me"));
    expect(await result.current.sendMessage("hi")).toBe("Not sent: no conversation is open.");
    result.current.openConversation("did:ziveve:bob");
    await advance();
    expect(await result.current.sendMessage("hi")).toBe("Not sent: Recipient did:ziveve:bob not found");
    expect(result.current.messages).toEqual([]);
  });
});
