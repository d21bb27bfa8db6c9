// Test support: the relay stand-in in-process and agents registered against it.
import { createRequire } from "node:module";
import { ZiveveAgent, type AgentOptions } from "./agent";

const require = createRequire(import.meta.url);

export interface StandIn {
  url: string;
  port: number;
  requests: { method: string; url: string; rawHeaders: string[]; body: Buffer; at: number }[];
  faults: { push(route: string, ...actions: object[]): void; set(route: string, actions: object[]): void; clear(): void };
  state: { relay?: RelayState } & Record<string, unknown>;
  close(): Promise<void>;
}

export interface RelayState {
  messages: Record<string, unknown>[];
  agents: Map<string, Record<string, unknown>>;
  hooks: { path: string; headers: Record<string, string>; body: string }[];
  errorStyle: string;
  sse: object[];
  sseLifetimeMs: number;
  hostile: Record<string, unknown> | null;
  [k: string]: unknown;
}

export async function startRelay(): Promise<StandIn> {
  const { startServer } = require("../../../tests/service/server.js");
  const s = (await startServer({ port: 0 })) as StandIn;
  s.state.relay ??= undefined;
  return s;
}

export function relayOf(s: StandIn): RelayState {
  if (!s.state.relay) {
    const { freshRelay } = require("../../../tests/service/routes/relay.js");
    s.state.relay = freshRelay();
  }
  return s.state.relay!;
}

let n = 0;

export async function agentOn(s: StandIn, name = `agent-${++n}`, options: AgentOptions = {}): Promise<ZiveveAgent> {
  const a = await ZiveveAgent.register({ name }, { baseUrl: s.url, postQuantum: false, ...options });
  // Backoff waits are observed, not slept through.
  a._sleep = async () => undefined;
  return a;
}

/** The requests the stand-in saw, with lower-cased headers and the body as text. */
export interface SeenRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

export function requestsOf(s: StandIn, filter?: (r: SeenRequest) => boolean): SeenRequest[] {
  return s.requests
    .map((r) => {
      const headers: Record<string, string> = {};
      for (let i = 0; i < r.rawHeaders.length; i += 2) headers[r.rawHeaders[i].toLowerCase()] = r.rawHeaders[i + 1];
      return { method: r.method, path: r.url, headers, body: r.body.toString("utf8") };
    })
    .filter((r) => r.method !== "OPTIONS" && (!filter || filter(r)));
}

export function until<T>(get: () => T | undefined | false, ms = 5000): Promise<T> {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const tick = () => {
      const v = get();
      if (v) return resolve(v);
      if (Date.now() - start > ms) return reject(new Error("condition not met in time"));
      setTimeout(tick, 10);
    };
    tick();
  });
}

/** A local-storage stand-in for Node, and the `window` the page's test set-up expects. */
export function installStorage(): Map<string, string> {
  const m = new Map<string, string>();
  const ls = {
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
    key: (i: number) => [...m.keys()][i] ?? null,
    get length() {
      return m.size;
    },
  };
  (globalThis as Record<string, unknown>).localStorage = ls;
  (globalThis as Record<string, unknown>).window ??= globalThis;
  return m;
}
