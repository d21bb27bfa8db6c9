// A stand-in for the shell's page bridge under jsdom: each command is answered by a handler
// that returns a value (or a promise) or throws a string, which becomes a string rejection
// exactly as the native side sends it.
import { act } from "@testing-library/react";
import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: string): Record<string, unknown>[];
  handlers: Record<string, Handler>;
  emit(event: string, payload?: unknown): void;
  listeners(event: string): number;
  runCallback(id: number, payload: unknown): void;
}

export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const callbacks = new Map<number, (p: unknown) => void>();
  const listeners = new Map<number, { event: string; handler: number }>();
  let nextId = 1;
  const calls: FakeBridge["calls"] = [];
  const builtIn: Record<string, Handler> = {
    "plugin:event|listen": (a) => {
      const id = nextId++;
      listeners.set(id, { event: a.event as string, handler: a.handler as number });
      return id;
    },
    "plugin:event|unlisten": (a) => {
      listeners.delete(a.eventId as number);
      return null;
    },
  };
  const bridge: FakeBridge = {
    calls,
    handlers,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit(event, payload = {}) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
    },
    listeners: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    runCallback: (id, payload) => callbacks.get(id)?.(payload),
  };
  window.__ZZ_INTERNALS__ = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const handler = handlers[cmd] ?? builtIn[cmd];
      return new Promise((resolve, reject) => {
        if (!handler) return reject(`Unknown command ${cmd}`);
        try {
          Promise.resolve(handler(args)).then(resolve, (e) => reject(typeof e === "string" ? e : String(e)));
        } catch (e) {
          reject(typeof e === "string" ? e : String(e));
        }
      });
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, payload) {
      callbacks.get(id)?.(payload);
    },
    metadata: { currentWindow: { label: "popup" }, currentWebview: { label: "popup" } },
  };
  return bridge;
}

/** Lets pending promises settle and fake timers run for `ms`, inside act(). */
export async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A promise with its settle functions, for replies a test releases by hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export const zired = (over: Record<string, unknown> = {}) => ({
  totalProbed: 100,
  totalBlocked: 7,
  lastCycleProbed: 20,
  lastCycleBlocked: 1,
  lastCycleErrors: 0,
  lastReported: true,
  lastCycleAt: null,
  cyclesCompleted: 5,
  paused: false,
  recentBlocked: [],
  totalErrors: 3,
  lastCycleOffline: false,
  pausedByVpn: false,
  offlineNow: false,
  registered: true,
  registrationError: null as string | null,
  nextRegistrationAt: null as string | null,
  pendingBatches: 0,
  identityRefused: false,
  ...over,
});

export const nodeInfo = (over: Record<string, unknown> = {}) => ({
  nodeId: "zn_0123456789abcdef",
  country: "DE",
  city: "Berlin",
  registeredAt: "2026-01-01T00:00:00Z",
  version: "1.14.1",
  ...over,
});

export const vpnRecord = (state: string, over: Record<string, unknown> = {}): Record<string, unknown> => ({
  state,
  regionId: null,
  regionName: null,
  endpoint: null,
  connectedAt: null,
  expiresAt: null,
  sessionId: null,
  error: null,
  physicalInterface: null,
  wgInstalled: true,
  tunnelStats: null,
  ...over,
});
