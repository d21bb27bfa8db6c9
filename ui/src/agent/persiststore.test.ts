// @vitest-environment node
// The stores of the sealed ratchet record: IndexedDB's round trip, a write on request, and the
// warnings of every store that fails, through the relay stand-in.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { mkdtempSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ZiveveAgent, type AgentOptions } from "./agent";
import { encodeBase64 } from "./encoding";
import { agentOn, installStorage, relayOf, startRelay, type StandIn } from "./testkit";

let s: StandIn;
installStorage();
beforeAll(async () => {
  s = await startRelay();
});
afterAll(() => s.close());

function idbRecord(did: string): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open("ziveve-agent", 1);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const req = open.result.transaction("ratchet", "readonly").objectStore("ratchet").get(did);
      req.onsuccess = () => {
        resolve(req.result);
        open.result.close();
      };
      req.onerror = () => reject(req.error);
    };
  });
}

const states = (a: ZiveveAgent) => JSON.stringify(a.exportCredentials().ratchetStates);

describe("IndexedDB", () => {
  test("two agents' records lie side by side under their DIDs and each restores its states, kept keys included", async () => {
    const o: AgentOptions = { persist: "indexedDB", postQuantum: false };
    const a = await agentOn(s, undefined, o);
    const b = await agentOn(s, undefined, o);
    for (const t of ["one", "two", "three"]) await a.send(b.did, t);
    const raws = relayOf(s).messages.filter((m) => m.to === b.did);
    // "two" is held back: its key is kept by the receiver.
    expect((await b._decryptMessages([raws[0], raws[2]])).map((m) => m.content)).toEqual(["one", "three"]);
    await Promise.all([a._persistChain, b._persistChain]);
    for (const x of [a, b]) expect(Object.keys(JSON.parse(String(await idbRecord(x.did))))).toEqual(["n", "c", "v"]);

    const cred = (x: ZiveveAgent) => ({ ...x.exportCredentials(), ratchetStates: undefined });
    const [a2, b2] = await Promise.all([ZiveveAgent.fromCredentialsAsync(cred(a), { baseUrl: s.url, ...o }), ZiveveAgent.fromCredentialsAsync(cred(b), { baseUrl: s.url, ...o })]);
    expect(states(a2)).toBe(states(a));
    expect(states(b2)).toBe(states(b));
    expect(b2._ratchetStates.get(`${a.did}:${b.did}`)!.skippedKeys.size).toBe(1);
    expect((await b2._decryptMessages([raws[1]])).map((m) => m.content)).toEqual(["two"]);
  });

  test("without IndexedDB in the page nothing is written and nothing read, and nothing fails", async () => {
    const a = await agentOn(s, undefined, { persist: "indexedDB", postQuantum: false });
    const b = await agentOn(s, undefined, { postQuantum: false });
    const idb = globalThis.indexedDB;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    try {
      delete (globalThis as { indexedDB?: IDBFactory }).indexedDB;
      await a.send(b.did, "one");
      await a._persistChain;
      const again = await ZiveveAgent.fromCredentialsAsync({ ...a.exportCredentials(), ratchetStates: undefined }, { baseUrl: s.url, persist: "indexedDB" });
      expect(again._ratchetStates.size).toBe(0);
      expect(warn).not.toHaveBeenCalled();
    } finally {
      globalThis.indexedDB = idb;
      warn.mockRestore();
    }
    expect(await idbRecord(a.did)).toBeUndefined();
  });
});

describe("a write on request", () => {
  test.each([
    ["memory with a path writes the file", { persist: "memory" as const }, true, true],
    ["memory without a path writes nothing", { persist: "memory" as const }, false, false],
    ["file writes the file", { persist: "file" as const }, true, true],
  ])("%s", async (_n, o, withPath, written) => {
    const path = join(mkdtempSync(join(tmpdir(), "zz-flush-")), "ratchet.json");
    const a = await agentOn(s, undefined, { ...o, postQuantum: false, persistPath: withPath ? path : undefined });
    const b = await agentOn(s, undefined, { postQuantum: false });
    await a.send(b.did, "one");
    await a._persistChain;
    await a.flushRatchetState();
    expect(existsSync(path)).toBe(written);
    expect(a._persistMode).toBe(o.persist);
    if (!written) return;
    const opened = await ZiveveAgent.fromCredentialsAsync({ ...a.exportCredentials(), ratchetStates: undefined }, { baseUrl: s.url, persist: "file", persistPath: path });
    expect(states(opened)).toBe(states(a));
    expect(Object.keys(JSON.parse(readFileSync(path, "utf8")))).toEqual(["n", "c", "v"]);
  });
});

describe("failing stores warn and never fail the send or the restore", () => {
  const W = "[ziveve] \u26a0 ";
  type Row = [string, (baseUrl: string) => AgentOptions, "write" | "read", string];
  const rows: Row[] = [
    ["a relay that cannot be reached, on write", () => ({ persist: "relay" }), "write", `${W}Relay ratchet persist failed: `],
    ["a relay that cannot be reached, on read", () => ({ persist: "relay" }), "read", `${W}Relay ratchet load failed: `],
    ["a custom store that throws, on write", () => ({ persist: "custom", onPersist: () => Promise.reject(new Error("disk full")) }), "write", `${W}Ratchet state persistence failed (custom): disk full`],
    ["a custom store that throws, on read", () => ({ persist: "custom", onLoad: () => Promise.reject(new Error("gone")) }), "read", `${W}Ratchet state load failed (custom): gone`],
    ["a record that is not JSON", () => ({ persist: "custom", onLoad: () => "{not json" }), "read", `${W}Ratchet state restore failed (corrupt data, starting fresh): `],
    ["a file that cannot be written", () => ({ persist: "file", persistPath: "/proc/zz-no-such-dir/ratchet.json" }), "write", `${W}Ratchet state persistence failed (file): `],
  ];
  test.each(rows)("%s", async (_n, make, when, text) => {
    const b = await agentOn(s, undefined, { postQuantum: false });
    const a = await agentOn(s, undefined, { postQuantum: false });
    const dead = "http://127.0.0.1:9"; // the discard port: nothing listens on loopback there
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    try {
      if (when === "write") {
        Object.assign(a, { _persistMode: make(dead).persist, _onPersist: make(dead).onPersist, _persistPath: make(dead).persistPath });
        // The relay store writes to the agent's own relay: the unreachable one stands in for it
        // only around the write, so the message itself still goes out.
        if (make(dead).persist === "relay") {
          const fetch = a._fetch;
          a._fetch = (url, init) => (url.endsWith("/v1/agent/memory/ratchet/state") ? fetch(url.replace(s.url, dead), init) : fetch(url, init));
        }
        const sent = await a.send(b.did, "still sent");
        await a._persistChain;
        expect(sent.id).toBeTruthy();
        expect((await b.receive()).map((m) => m.content)).toEqual(["still sent"]);
      } else {
        const o = make(dead);
        const restored = await ZiveveAgent.fromCredentialsAsync(a.exportCredentials(), { baseUrl: o.persist === "relay" ? dead : s.url, ...o });
        expect(restored.did).toBe(a.did);
      }
      const said = warn.mock.calls.map((c) => String(c[0]));
      expect(said).toHaveLength(1);
      expect(said[0].startsWith(text)).toBe(true);
      expect(said[0]).not.toContain(encodeBase64(a.signingKeyPair.secretKey).slice(0, 16));
    } finally {
      warn.mockRestore();
    }
  });
});
