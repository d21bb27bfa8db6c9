import { internals } from "./internals";

/**
 * Runs a node or plugin command. Resolves with its reply; rejects with the error text as a
 * plain string, exactly as the native side sent it, so callers can tell a refusal (a string)
 * from a fault of the page's own script (an Error).
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await internals().invoke(cmd, args)) as T;
}

export function transformCallback(fn: (payload: unknown) => void, once = false): number {
  return internals().transformCallback(fn, once);
}

interface ChannelMessage<T> {
  index: number;
  message: T;
}

/**
 * A stream of messages from one command (the updater's progress). Messages carry an index
 * so they are handed on in order even if the native side's deliveries were reordered; the
 * stream ends with the command's own reply, after which `close` drops the callback.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private pending = new Map<number, T>();

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = transformCallback((raw) => this.receive(raw as ChannelMessage<T>));
  }

  private receive(raw: ChannelMessage<T>) {
    if (!raw || typeof raw.index !== "number" || raw.index < this.next) return;
    this.pending.set(raw.index, raw.message);
    while (this.pending.has(this.next)) {
      const message = this.pending.get(this.next) as T;
      this.pending.delete(this.next);
      this.next += 1;
      this.onmessage(message);
    }
  }

  /** Delivers whatever is still buffered, in index order, and stops listening. */
  close() {
    for (const index of [...this.pending.keys()].sort((a, b) => a - b)) {
      const message = this.pending.get(index) as T;
      this.pending.delete(index);
      this.onmessage(message);
    }
    internals().unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
