// The directory: other agents' published identities, each kept for five minutes (at most 500,
// pruned to 400), and the agents whose keys this one has pinned.
import type { IdentityRecord } from "./types";

const WARN = "[ziveve] \u26a0 ";
const IDENTITY_TTL_MS = 300000;

/** What the directory asks of its agent: the relay walk, the clock and the pin request. */
export interface DirectoryHost {
  _resilientFetch(path: string, init?: RequestInit): Promise<Response>;
  _now(): number;
  pinKeys(did: string): Promise<unknown>;
}

export class Directory {
  readonly cache = new Map<string, { record: IdentityRecord; at: number }>();
  readonly pinned = new Set<string>();

  constructor(private readonly host: DirectoryHost) {}

  async identity(did: string): Promise<IdentityRecord | null> {
    const hit = this.cache.get(did);
    if (hit && this.host._now() - hit.at < IDENTITY_TTL_MS) return hit.record;
    const res = await this.host._resilientFetch("/v1/agent/identity/" + did, { method: "GET" });
    if (!res.ok) {
      await res.body?.cancel().catch(() => undefined);
      return null;
    }
    const record = (await res.json()) as IdentityRecord;
    this.cache.set(did, { record, at: this.host._now() });
    if (this.cache.size > 500) {
      for (const k of this.cache.keys()) {
        if (this.cache.size <= 400) break;
        this.cache.delete(k);
      }
    }
    return record;
  }

  /** Pins a peer's keys once per agent object; a changed key is reported, nothing fails. */
  async autoPin(did: string): Promise<void> {
    if (this.pinned.has(did)) return;
    this.pinned.add(did);
    try {
      const r = (await this.host.pinKeys(did)) as { key_changed?: unknown; warning?: unknown };
      if (r?.key_changed === true && typeof r.warning === "string" && r.warning) {
        console.warn(`${WARN}Key change detected for ${did}: ${r.warning}`);
      }
    } catch {
      // a pin is advice: the send goes on
    }
  }
}
