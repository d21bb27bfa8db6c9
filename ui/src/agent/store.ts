// The ratchet store of one agent: the state of every direction, the lock that makes a look-up and
// its change one unit, and what the receiving side remembers of the messages it accepted. A state
// enters only through `adopt` (a restore, where a state already in memory wins) and changes only
// through `commit` (a step sent, or a received message that authenticated) or `forget`.
import { KeyedMutex } from "./mutex";
import { exportState, type ExportedRatchetState, type RatchetState } from "./ratchet";

const SEEN_LIMIT = 10000;

/** Adds to an ordered set of at most SEEN_LIMIT, dropping the oldest thousand when it overflows. */
export function remember(set: Set<string>, v: string): void {
  set.add(v);
  if (set.size > SEEN_LIMIT) {
    let n = 1000;
    for (const k of set) {
      if (n-- <= 0) break;
      set.delete(k);
    }
  }
}

export class RatchetStore {
  readonly states = new Map<string, RatchetState>();
  readonly lock = new KeyedMutex();
  /** Ids of delivered messages, oldest first. */
  readonly seenIds = new Set<string>();
  /** Sender and nonce of every accepted message: a copy under a new id is refused. */
  readonly seenNonces = new Set<string>();
  /** Ids being decrypted right now, so that a stream and a poll never both take one message. */
  readonly inflight = new Set<string>();
  /** Senders already told that their post-quantum messages cannot be opened here. */
  readonly pqWarned = new Set<string>();
  /** Messages dropped. */
  failCount = 0;

  get(dirKey: string): RatchetState | undefined {
    return this.states.get(dirKey);
  }

  commit(dirKey: string, state: RatchetState): void {
    this.states.set(dirKey, state);
  }

  /** Takes a restored state unless the direction has one already (so a load never rolls one back). */
  adopt(dirKey: string, state: RatchetState): boolean {
    if (this.states.has(dirKey)) return false;
    this.states.set(dirKey, state);
    return true;
  }

  /** Drops the direction's state when it is still `state`. */
  forget(dirKey: string, state: RatchetState): boolean {
    if (this.states.get(dirKey) !== state) return false;
    this.states.delete(dirKey);
    return true;
  }

  /** The exported form of every state, in the map's order. */
  exported(): Record<string, ExportedRatchetState> {
    const out: Record<string, ExportedRatchetState> = {};
    for (const [k, s] of this.states) out[k] = exportState(s);
    return out;
  }
}
