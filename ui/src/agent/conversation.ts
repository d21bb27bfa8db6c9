// One thread with one peer.
import type { AgentCore } from "./core";
import type { ListenerHandle, ReceivedMessage, SendOptions, SendResult } from "./types";

/** What a conversation reads of the agent. */
export type ConversationHost = Pick<
  AgentCore,
  "did" | "listen" | "markRead" | "receive" | "send"
>;


export interface HistoryEntry {
  id: string;
  from: string;
  content: string;
  timestamp: string;
  signatureValid: boolean;
  messageType: string;
}

const HISTORY_MAX = 1000;

function entryOf(m: ReceivedMessage): HistoryEntry {
  return { id: m.id, from: m.from, content: m.content, timestamp: m.timestamp, signatureValid: m.signatureValid, messageType: m.messageType };
}

export class Conversation {
  agent: ConversationHost;
  peerDid: string;
  threadId: string;
  _messageHistory: HistoryEntry[] = [];
  _lastMessageId: string | undefined;
  _listener: ListenerHandle | undefined;
  _replyHandlers: ((m: ReceivedMessage) => unknown)[] = [];

  constructor(agent: ConversationHost, peerDid: string, threadId: string) {
    this.agent = agent;
    this.peerDid = peerDid;
    this.threadId = threadId;
  }

  _add(e: HistoryEntry): void {
    if (this._messageHistory.length >= HISTORY_MAX) this._messageHistory.splice(0, this._messageHistory.length - (HISTORY_MAX - 1));
    this._messageHistory.push(e);
  }

  async say(message: string, options: SendOptions = {}): Promise<SendResult> {
    const opts: SendOptions = { ...options, threadId: this.threadId };
    if (this._lastMessageId) opts.replyTo = this._lastMessageId;
    else delete opts.replyTo;
    const r = await this.agent.send(this.peerDid, message, opts);
    this._lastMessageId = r.id;
    this._add({ id: r.id, from: this.agent.did, content: message, timestamp: r.timestamp, signatureValid: true, messageType: options.messageType || "text" });
    return r;
  }

  async history(options: { limit?: number } = {}): Promise<HistoryEntry[]> {
    const got = await this.agent.receive({ threadId: this.threadId, from: this.peerDid, limit: options.limit || 100 });
    const seen = new Set<string>();
    const all: HistoryEntry[] = [];
    for (const e of [...this._messageHistory, ...got.map(entryOf)]) {
      if (seen.has(e.id)) continue;
      seen.add(e.id);
      all.push(e);
    }
    return all.sort((a, b) => Date.parse(a.timestamp) - Date.parse(b.timestamp));
  }

  onReply(handler: (m: ReceivedMessage) => unknown): void {
    this._replyHandlers.push(handler);
    if (this._listener?.active) return;
    this._listener = this.agent.listen(
      async (m) => {
        this._add(entryOf(m));
        this._lastMessageId = m.id;
        for (const h of this._replyHandlers) {
          try {
            await h(m);
          } catch {
            // the next handler still runs
          }
        }
      },
      { from: this.peerDid, threadId: this.threadId, autoMarkRead: true },
    );
  }

  waitForReply(timeoutMs = 30000): Promise<ReceivedMessage> {
    return new Promise((resolve, reject) => {
      let settled = false;
      let next: ReturnType<typeof setTimeout> | undefined;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        if (next !== undefined) clearTimeout(next);
        reject(new Error(`No reply received within ${timeoutMs}ms`));
      }, timeoutMs);
      const poll = async () => {
        let got: ReceivedMessage[];
        try {
          got = await this.agent.receive({ from: this.peerDid, threadId: this.threadId, unreadOnly: true, limit: 1 });
        } catch (e) {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          reject(e);
          return;
        }
        if (settled) return;
        if (got.length > 0) {
          settled = true;
          clearTimeout(timer);
          const m = got[0];
          this._add(entryOf(m));
          this._lastMessageId = m.id;
          await this.agent.markRead(m.id).catch(() => undefined);
          resolve(m);
          return;
        }
        next = setTimeout(poll, 1500);
      };
      void poll();
    });
  }

  close(): void {
    this._listener?.stop();
    this._listener = undefined;
    this._replyHandlers = [];
  }

  get length(): number {
    return this._messageHistory.length;
  }

  get lastMessage(): HistoryEntry | undefined {
    return this._messageHistory[this._messageHistory.length - 1];
  }
}
