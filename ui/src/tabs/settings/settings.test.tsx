import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, deferred, installBridge, nodeInfo } from "../../test/bridge";
import { claimMessageText, SettingsTab } from "./SettingsTab";
import { TIP_DELAY_MS } from "../../components/Tip";
import { useUpdater } from "./useUpdater";

describe("claim messages", () => {
  it.each([
    ['Claim failed: HTTP 404 Not Found - {"error":"node not found"}', "The service does not know this node: the profile was not saved."],
    ['Claim failed: HTTP 401 Unauthorized - {"error":"invalid node token"}', "The service did not accept this node's identity: the profile was not saved."],
    ["Claim failed: HTTP 403 Forbidden - ", "The service did not accept this node's identity: the profile was not saved."],
    ["Claim failed: HTTP 409 Conflict - already claimed", "This node is already claimed under another name."],
    ['Claim failed: HTTP 500 Internal Server Error - {"error":"stand-in failure"}', "The service refused the profile (HTTP 500 Internal Server Error)."],
    ["Claim request failed: Couldn't connect to server", "Claim request failed: Couldn't connect to server"],
    ["Node claimed successfully", "Node claimed successfully"],
  ])("%s reads %s", (message, shown) => {
    expect(claimMessageText(message)).toBe(shown);
  });
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

const update = { rid: 9, currentVersion: "1.14.2", version: "1.15.0", date: null, body: "", rawJson: {} };

/** download_and_install that sends `events` on its channel in order, then settles. */
function installer(bridge: ReturnType<typeof installBridge>, events: unknown[], settle: () => unknown = () => null) {
  bridge.handlers["plugin:updater|download_and_install"] = async (a) => {
    const id = Number(String(a.onEvent).replace("__CHANNEL__:", ""));
    events.forEach((message, index) => bridge.runCallback(id, { index, message }));
    return settle();
  };
}

describe("useUpdater", () => {
  it.each([
    ["no update", null, "upToDate", null, null],
    ["an update", update, "available", "1.15.0", null],
  ])("a check finding %s", async (_n, reply, status, version, error) => {
    installBridge({ "plugin:updater|check": () => reply });
    const { result } = renderHook(() => useUpdater());
    expect(result.current.status).toBe("idle");
    await act(() => result.current.checkForUpdate());
    expect(result.current.status).toBe(status);
    expect(result.current.availableVersion).toBe(version);
    expect(result.current.error).toBe(error);
  });

  it("tells a refusal from a fault of the page's script", async () => {
    const bridge = installBridge({
      "plugin:updater|check": () => {
        throw "Command plugin:updater|check not allowed by ACL";
      },
    });
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdate());
    expect(result.current).toMatchObject({ status: "error", error: "Failed to check for updates" });
    delete bridge.handlers["plugin:updater|check"];
    delete window.__ZZ_INTERNALS__;
    await act(() => result.current.checkForUpdate());
    expect(result.current).toMatchObject({ status: "error", error: "The shell's page bridge is not available" });
  });

  it("follows the progress events, uncapped, then restarts", async () => {
    const bridge = installBridge({ "plugin:updater|check": () => update, "plugin:process|restart": () => null });
    const done = deferred<null>();
    let channel = 0;
    bridge.handlers["plugin:updater|download_and_install"] = (a) => {
      channel = Number(String(a.onEvent).replace("__CHANNEL__:", ""));
      return done.promise;
    };
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdate());
    let finished!: Promise<void>;
    act(() => {
      finished = result.current.downloadAndInstall();
    });
    expect(result.current).toMatchObject({ status: "downloading", downloadProgress: 0 });
    expect(bridge.callsOf("plugin:updater|download_and_install")).toEqual([{ onEvent: `__CHANNEL__:${channel}`, rid: 9 }]);
    const send = (index: number, message: unknown) => act(() => bridge.runCallback(channel, { index, message }));
    send(0, { event: "Started", data: { contentLength: 1000 } });
    send(1, { event: "Progress", data: { chunkLength: 250 } });
    expect(result.current.downloadProgress).toBe(25);
    // a message delivered early waits for the one before it
    send(3, { event: "Progress", data: { chunkLength: 700 } });
    expect(result.current.downloadProgress).toBe(25);
    send(2, { event: "Progress", data: { chunkLength: 250 } });
    expect(result.current.downloadProgress).toBe(120);
    send(4, { event: "Finished" });
    expect(result.current).toMatchObject({ status: "installing", downloadProgress: 100 });
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(0);
    done.resolve(null);
    await act(() => finished);
    expect(result.current.status).toBe("ready");
    expect(bridge.callsOf("plugin:process|restart")).toEqual([{}]);
  });

  // "Finished" means downloaded and verified: a failure after it is the install's, and none of
  // these is shown as an update ready to apply.
  it.each([
    ["before the download completes", [{ event: "Started", data: { contentLength: 1000 } }, { event: "Progress", data: { chunkLength: 100 } }], "signature verification failed", "Download failed"],
    ["at 100 % before Finished", [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 100 } }], "the update package failed verification", "Download failed"],
    ["at the administrator prompt", [{ event: "Started", data: { contentLength: 0 } }, { event: "Finished" }], "the update could not be installed: the administrator prompt was refused (pkexec status 126)", "The administrator prompt was refused"],
    ["in the package manager", [{ event: "Started", data: { contentLength: 0 } }, { event: "Finished" }], "the update could not be installed: the elevated command failed with status 1", "Installation failed"],
  ])("a failure %s", async (_n, events, refusal, error) => {
    const bridge = installBridge({ "plugin:updater|check": () => update });
    installer(bridge, events, () => {
      throw refusal;
    });
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdate());
    await act(() => result.current.downloadAndInstall());
    expect(result.current.status).toBe("error");
    expect(result.current.error).toBe(error);
    expect(bridge.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  it("stays ready with its Restart button when the restart itself fails", async () => {
    const bridge = installBridge({
      "plugin:updater|check": () => update,
      "plugin:process|restart": () => {
        throw "restart refused";
      },
    });
    installer(bridge, [{ event: "Started", data: { contentLength: 10 } }, { event: "Finished" }]);
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdate());
    await act(() => result.current.downloadAndInstall());
    expect(result.current).toMatchObject({ status: "ready", downloadProgress: 100, error: null });
    expect(bridge.callsOf("plugin:process|restart")).toEqual([{}]);
  });

  it("closes each found update once a later check replaces it and the last one at unmount", async () => {
    const replies: unknown[] = [update, { ...update, rid: 10 }, null, { ...update, rid: 11 }];
    const bridge = installBridge({
      "plugin:updater|check": () => replies.shift(),
      "plugin:resources|close": () => null,
    });
    const { result, unmount } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdate());
    expect(bridge.callsOf("plugin:resources|close")).toEqual([]);
    await act(() => result.current.checkForUpdate());
    expect(bridge.callsOf("plugin:resources|close")).toEqual([{ rid: 9 }]);
    await act(() => result.current.checkForUpdate());
    expect(result.current.status).toBe("upToDate");
    expect(bridge.callsOf("plugin:resources|close")).toEqual([{ rid: 9 }, { rid: 10 }]);
    await act(() => result.current.checkForUpdate());
    unmount();
    await act(async () => {});
    expect(bridge.callsOf("plugin:resources|close")).toEqual([{ rid: 9 }, { rid: 10 }, { rid: 11 }]);
  });

  it("does nothing without a found update", async () => {
    const bridge = installBridge({});
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.downloadAndInstall());
    expect(result.current.status).toBe("idle");
    expect(bridge.calls).toHaveLength(0);
  });
});

describe("the handle field", () => {
  // The field stands behind a fixed "@": a typed one is that one, shown once and not sent.
  it.each([
    ["", "", null],
    ["   ", "   ", null],
    ["alice", "alice", "alice"],
    ["@alice", "alice", "alice"],
    ["  @alice ", "  alice ", "alice"],
    ["@@alice", "@alice", "@alice"],
    ["@", "", null],
  ])("%j typed shows %j and is sent as %j", async (typed, shown, sent) => {
    const bridge = settingsNode();
    render(<SettingsTab />);
    await advance();
    fireEvent.change(nameField(), { target: { value: "Relay" } });
    fireEvent.change(handleField(), { target: { value: typed } });
    expect(handleField().value).toBe(shown);
    fireEvent.click(saveButton());
    await advance();
    expect(bridge.callsOf("claim_node")).toEqual([{ displayName: "Relay", twitterHandle: sent }]);
  });
});

function settingsNode(claim: (a: Record<string, unknown>) => unknown = () => ({ success: true, message: "Node claimed successfully" })) {
  return installBridge({
    get_node_info: () => nodeInfo(),
    load_agent_credentials: () => JSON.stringify({ did: "did:ziveve:abcdefghijklmnopqrst", apiKey: "k" }),
    "plugin:autostart|is_enabled": () => true,
    "plugin:autostart|enable": () => null,
    "plugin:autostart|disable": () => null,
    "plugin:updater|check": () => null,
    claim_node: claim,
  });
}

/** The tooltip the element shows under the pointer. */
async function tipOf(el: HTMLElement): Promise<string | null> {
  fireEvent.mouseEnter(el);
  await advance(TIP_DELAY_MS);
  const text = screen.getByRole("tooltip").textContent;
  fireEvent.mouseLeave(el);
  return text;
}

const nameField = () => screen.getByPlaceholderText("Your name or alias") as HTMLInputElement;
const handleField = () => screen.getByPlaceholderText("handle") as HTMLInputElement;
const saveButton = () => screen.getByRole("button", { name: /Save Profile|Saving\.\.\./ }) as HTMLButtonElement;

describe("SettingsTab", () => {
  it("sends and stores the trimmed profile", async () => {
    const bridge = settingsNode();
    render(<SettingsTab />);
    await advance();
    expect(saveButton().disabled).toBe(true);
    fireEvent.change(nameField(), { target: { value: "   " } });
    expect(saveButton().disabled).toBe(true);
    fireEvent.change(nameField(), { target: { value: "  Berlin Relay " } });
    fireEvent.change(handleField(), { target: { value: "@@relay" } });
    fireEvent.click(saveButton());
    await advance();
    expect(bridge.callsOf("claim_node")).toEqual([{ displayName: "Berlin Relay", twitterHandle: "@relay" }]);
    expect(localStorage.getItem("ziveve_display_name")).toBe("Berlin Relay");
    expect(localStorage.getItem("ziveve_twitter_handle")).toBe("@relay");
    expect(screen.getByText("Node claimed successfully").className).toContain("text-emerald-600");
    expect(nameField().value).toBe("  Berlin Relay ");
  });

  it("keeps the stored handle when the field is empty and stores nothing on a failed claim", async () => {
    localStorage.setItem("ziveve_twitter_handle", "old");
    const bridge = settingsNode(() => ({ success: false, message: "Claim failed: HTTP 409 Conflict - name taken" }));
    render(<SettingsTab />);
    await advance();
    expect(handleField().value).toBe("old");
    fireEvent.change(handleField(), { target: { value: "" } });
    fireEvent.change(nameField(), { target: { value: "Taken" } });
    fireEvent.click(saveButton());
    await advance();
    expect(bridge.callsOf("claim_node")).toEqual([{ displayName: "Taken", twitterHandle: null }]);
    expect(screen.getByText("This node is already claimed under another name.").className).toContain("text-red-600");
    expect(localStorage.getItem("ziveve_display_name")).toBeNull();
    expect(localStorage.getItem("ziveve_twitter_handle")).toBe("old");
  });

  it("says Something went wrong when the node refuses, and the first save's timer clears a later message", async () => {
    let n = 0;
    settingsNode(() => {
      if (++n === 1) throw "Node not registered yet";
      return { success: true, message: "Node claimed successfully" };
    });
    render(<SettingsTab />);
    await advance();
    fireEvent.change(nameField(), { target: { value: "Relay" } });
    fireEvent.click(saveButton());
    await advance();
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    await advance(5_000);
    fireEvent.click(saveButton());
    await advance();
    expect(screen.getByText("Node claimed successfully")).toBeTruthy();
    await advance(3_000);
    expect(screen.queryByText("Node claimed successfully")).toBeNull();
  });

  it("shows the chat id, the autostart state and flips it only after the shell agrees", async () => {
    const bridge = settingsNode();
    render(<SettingsTab />);
    await advance();
    expect(screen.getByText("abcdefghijkl")).toBeTruthy();
    expect(await tipOf(screen.getByText("abcdefghijkl"))).toBe("did:ziveve:abcdefghijklmnopqrst");
    const toggle = screen.getByRole("switch", { name: "Disable auto-start" });
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    bridge.handlers["plugin:autostart|disable"] = () => {
      throw "autostart file not writable";
    };
    fireEvent.click(toggle);
    await advance();
    expect(screen.getByRole("switch", { name: "Disable auto-start" })).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("Auto-start toggle failed:", "autostart file not writable");
    bridge.handlers["plugin:autostart|disable"] = () => null;
    fireEvent.click(toggle);
    await advance();
    expect(screen.getByRole("switch", { name: "Enable auto-start" }).getAttribute("aria-checked")).toBe("false");
  });

  it.each([
    ["the same node", "zn_0123456789abcdef", "Berlin Relay", "relay"],
    ["a new identity of the node", "zn_old0000000000", "", ""],
  ])("with the profile kept for %s, the fields show %j and %j", async (_n, keptId, name, handle) => {
    localStorage.setItem("ziveve_node_id", keptId);
    localStorage.setItem("ziveve_display_name", "Berlin Relay");
    localStorage.setItem("ziveve_twitter_handle", "relay");
    settingsNode();
    render(<SettingsTab />);
    await advance();
    expect([nameField().value, handleField().value]).toEqual([name, handle]);
    expect(localStorage.getItem("ziveve_display_name")).toBe(name || null);
  });

  it("says what is happening while the update installs, then restarts", async () => {
    const bridge = settingsNode();
    bridge.handlers["plugin:updater|check"] = () => update;
    bridge.handlers["plugin:process|restart"] = () => null;
    const installed = deferred<null>();
    installer(bridge, [{ event: "Started", data: { contentLength: 10 } }, { event: "Progress", data: { chunkLength: 10 } }, { event: "Finished" }], () => installed.promise);
    render(<SettingsTab />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Update Now" }));
    await advance();
    expect(screen.getByText("Installing...")).toBeTruthy();
    expect(screen.getByText("The app restarts when the update is installed")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Update Now|Retry|Restart/ })).toBeNull();
    installed.resolve(null);
    await advance();
    expect(bridge.callsOf("plugin:process|restart")).toEqual([{}]);
  });

  it("writes the auto-connect choice and reads it back at the next mount", async () => {
    settingsNode();
    const { unmount } = render(<SettingsTab />);
    await advance();
    fireEvent.click(screen.getByRole("switch", { name: "Enable auto-connect" }));
    expect(localStorage.getItem("ziveve_auto_connect")).toBe("true");
    unmount();
    render(<SettingsTab />);
    await advance();
    expect(screen.getByRole("switch", { name: "Disable auto-connect" })).toBeTruthy();
  });

  it.each([
    ["nothing stored", null],
    ["unreadable JSON", "{not json"],
    ["no did", JSON.stringify({ apiKey: "x" })],
    ["blank text", "   "],
  ])("reads Not registered with %s", async (_n, stored) => {
    const bridge = settingsNode();
    bridge.handlers.load_agent_credentials = () => stored;
    render(<SettingsTab />);
    await advance();
    expect(screen.getByText("Not registered")).toBeTruthy();
  });

  it("shows what it can at once while the node has no identity, and the node once it registers", async () => {
    const bridge = settingsNode(() => {
      throw "Node not registered yet";
    });
    let registered = false;
    bridge.handlers.get_node_info = () => (registered ? nodeInfo() : nodeInfo({ nodeId: null, country: null, city: null }));
    render(<SettingsTab />);
    await advance();
    expect(screen.queryByText("Loading...")).toBeNull();
    expect(await tipOf(screen.getByRole("button", { name: "Not registered yet" }))).toBe("---");
    expect(screen.getByText("Unknown")).toBeTruthy();
    registered = true;
    await advance(60_000);
    expect(screen.getByRole("button", { name: "zn_0123456789abcdef" })).toBeTruthy();
  });
});

describe("copying the node id", () => {
  it.each([
    ["no clipboard API", undefined],
    ["a clipboard that throws at once", { writeText: () => { throw new Error("denied"); } }],
    ["a clipboard that refuses", { writeText: () => Promise.reject(new Error("denied")) }],
  ])("with %s the click is ignored", async (_n, clipboard) => {
    settingsNode();
    const had = Object.getOwnPropertyDescriptor(navigator, "clipboard");
    Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
    try {
      render(<SettingsTab />);
      await advance();
      const button = screen.getByRole("button", { name: "zn_0123456789abcdef" });
      // An error thrown in a click handler surfaces as the window's error event, not at the click.
      const thrown: unknown[] = [];
      const onError = (e: ErrorEvent) => {
        thrown.push(e.error);
        e.preventDefault();
      };
      window.addEventListener("error", onError);
      fireEvent.click(button);
      await advance();
      window.removeEventListener("error", onError);
      expect(thrown).toEqual([]);
      expect(button.textContent).toBe("zn_0123456789abcdef");
    } finally {
      if (had) Object.defineProperty(navigator, "clipboard", had);
      else delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});
