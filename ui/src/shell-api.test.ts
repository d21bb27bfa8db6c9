import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, invoke } from "@shell-api/core";
import { listen } from "@shell-api/event";
import { getVersion } from "@shell-api/app";
import { hideWindow } from "@shell-api/window";
import { openPath, openUrl, revealItemInDir } from "@shell-api/opener";
import { check } from "@shell-api/updater";

type Call = { cmd: string; args: Record<string, unknown> };

function bridge(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  const callbacks = new Map<number, (p: unknown) => void>();
  let next = 1;
  window.__ZZ_INTERNALS__ = {
    invoke: (cmd, args = {}) => {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    transformCallback: (fn) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id) => void callbacks.delete(id),
    runCallback: (id, p) => callbacks.get(id)?.(p),
    metadata: { currentWindow: { label: "popup" }, currentWebview: { label: "popup" } },
  };
  return { calls, callbacks };
}

afterEach(() => {
  delete window.__ZZ_INTERNALS__;
});

describe("invoke", () => {
  it("passes replies and string rejections through unchanged", async () => {
    bridge((cmd) => {
      if (cmd === "bad") throw "Command bad not allowed by ACL";
      return { ok: cmd };
    });
    await expect(invoke("good")).resolves.toEqual({ ok: "good" });
    const failure = await invoke("bad").catch((e: unknown) => e);
    expect(failure).toBe("Command bad not allowed by ACL");
  });

  it("sends an empty record when there are no arguments", async () => {
    const { calls } = bridge(() => "1.14.2");
    await expect(getVersion()).resolves.toBe("1.14.2");
    await hideWindow();
    expect(calls).toEqual([
      { cmd: "plugin:app|version", args: {} },
      { cmd: "plugin:window|hide", args: { label: "popup" } },
    ]);
  });

  it("fails as a script error when the shell is absent", async () => {
    const failure = await invoke("get_zired_state").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
  });
});

describe("listen", () => {
  it("delivers emissions and unlistens once, dropping its callback", async () => {
    const { calls, callbacks } = bridge((cmd) => (cmd === "plugin:event|listen" ? 41 : null));
    const seen: unknown[] = [];
    const unlisten = await listen("zired-cycle-complete", (m) => seen.push(m.payload));
    const handler = calls[0].args.handler as number;
    expect(calls[0]).toEqual({
      cmd: "plugin:event|listen",
      args: { event: "zired-cycle-complete", target: { kind: "Any" }, handler },
    });
    callbacks.get(handler)?.({ event: "zired-cycle-complete", id: 41, payload: { n: 1 } });
    expect(seen).toEqual([{ n: 1 }]);
    unlisten();
    unlisten();
    expect(calls.filter((c) => c.cmd === "plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "zired-cycle-complete", eventId: 41 } },
    ]);
    expect(callbacks.has(handler)).toBe(false);
  });

  it("rejects with the refusal and leaves no callback behind", async () => {
    const { callbacks } = bridge(() => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(callbacks.size).toBe(0);
  });
});

describe("Channel", () => {
  it("hands messages on in index order, ignores repeats, and flushes the rest on close", () => {
    const { callbacks } = bridge(() => null);
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    expect(channel.toJSON()).toBe(`__CHANNEL__:${channel.id}`);
    const deliver = (index: number, message: string) => callbacks.get(channel.id)?.({ index, message });
    deliver(1, "b");
    expect(got).toEqual([]);
    deliver(0, "a");
    deliver(0, "a again");
    deliver(3, "d");
    expect(got).toEqual(["a", "b"]);
    channel.close();
    expect(got).toEqual(["a", "b", "d"]);
    expect(callbacks.has(channel.id)).toBe(false);
  });

  it("is closed when the updater's install settles, even on failure", async () => {
    const { callbacks } = bridge((cmd) => {
      if (cmd === "plugin:updater|check") return { rid: 3, currentVersion: "1.14.2", version: "1.15.0", rawJson: {} };
      throw "signature verification failed";
    });
    const update = await check();
    expect(update?.version).toBe("1.15.0");
    const onEvent = vi.fn();
    await expect(update!.downloadAndInstall(onEvent)).rejects.toBe("signature verification failed");
    expect(callbacks.size).toBe(0);
  });
});

describe("opener", () => {
  it("sends the three commands with their arguments", async () => {
    const { calls } = bridge(() => null);
    await openUrl("https://ziveve.net/probes");
    await openPath("/tmp/x", "xdg-open");
    await revealItemInDir("/tmp/a");
    await revealItemInDir(["/tmp/a", "/tmp/b"]);
    expect(calls).toEqual([
      { cmd: "plugin:opener|open_url", args: { url: "https://ziveve.net/probes", with: undefined } },
      { cmd: "plugin:opener|open_path", args: { path: "/tmp/x", with: "xdg-open" } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { paths: ["/tmp/a"] } },
      { cmd: "plugin:opener|reveal_item_in_dir", args: { paths: ["/tmp/a", "/tmp/b"] } },
    ]);
  });
});
