// The listener: the event stream first, polling once three stream attempts have failed.
import type { AgentCore } from "./core";
import type { ListenOptions, ListenerHandle, MessageHandler, RawMessage, ReceivedMessage } from "./types";
import { query } from "./transport";
import { EventStreamParser, type StreamEvent } from "./sse";

/** What a listener reads of the agent. */
export type Listening = Pick<
  AgentCore,
  "_decryptMessages" | "_fetch" | "_listeners" | "_transportPrefs" | "apiKey" | "baseUrl" | "longPoll" | "markRead" | "ping" | "receive"
>;


export type { ListenOptions, ListenerHandle, MessageHandler };

const STREAM_LIFETIME_MS = 60000;

export function listen(agent: Listening, handler: MessageHandler, opts: ListenOptions = {}, onError?: (e: unknown) => void): ListenerHandle {
  const I = Math.max(opts.interval ?? 2000, 500);
  const adaptive = opts.adaptive !== false;
  const autoMarkRead = opts.autoMarkRead !== false;
  const unreadOnly = opts.unreadOnly !== false;
  let D = I;
  let E = 0;
  let F = 0;
  let since: string | undefined;
  let lastEventId = "";
  let active = true;
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const wakers = new Set<() => void>();
  let hb: ReturnType<typeof setInterval> | undefined;
  let streamAbort: AbortController | undefined;

  const handle: ListenerHandle = {
    stop() {
      if (!active) return;
      active = false;
      for (const t of timers) clearTimeout(t);
      timers.clear();
      for (const w of wakers) w();
      wakers.clear();
      if (hb !== undefined) clearInterval(hb);
      streamAbort?.abort();
      agent._listeners.delete(handle);
    },
    get active() {
      return active;
    },
  };
  agent._listeners.add(handle);
  opts.signal?.addEventListener("abort", () => handle.stop(), { once: true });
  if (opts.signal?.aborted) handle.stop();

  const wait = (ms: number) =>
    new Promise<void>((resolve) => {
      if (!active) return resolve();
      const done = () => {
        timers.delete(t);
        wakers.delete(done);
        resolve();
      };
      const t = setTimeout(done, ms);
      timers.add(t);
      wakers.add(done);
    });

  if (opts.heartbeat !== false && active) {
    agent.ping().catch(() => undefined);
    hb = setInterval(() => agent.ping().catch(() => undefined), opts.heartbeatInterval ?? 60000);
  }

  const deliver = async (batch: ReceivedMessage[]) => {
    for (const m of batch) {
      if (!active) return;
      try {
        await handler(m);
      } catch (e) {
        onError?.(e);
        continue;
      }
      if (autoMarkRead) await agent.markRead(m.id).catch(() => undefined);
    }
    if (batch.length > 0) since = batch[batch.length - 1].timestamp;
  };

  const pollLoop = async () => {
    while (active) {
      try {
        const batch = await agent.receive({
          since,
          from: opts.from,
          threadId: opts.threadId,
          messageType: opts.messageType,
          unreadOnly,
          limit: 50,
        });
        if (batch.length > 0) {
          E = 0;
          if (adaptive) D = Math.max(I / 2, 500);
          await deliver(batch);
        } else {
          E++;
          if (adaptive && E > 3 && !agent.longPoll) D = Math.min(D * 1.5, I * 4);
        }
      } catch (e) {
        if (!active) return;
        onError?.(e);
        D = Math.min(D * 2, I * 8);
      }
      if (!active) return;
      await wait(agent.longPoll ? 100 : D);
    }
  };

  type Attempt = "ok" | "fail" | "stopped";
  const streamAttempt = async (): Promise<Attempt> => {
    const ctrl = new AbortController();
    streamAbort = ctrl;
    let abandoned = false;
    const lifetime = setTimeout(() => {
      abandoned = true;
      ctrl.abort();
    }, STREAM_LIFETIME_MS);
    try {
      const headers: Record<string, string> = { "X-Agent-Key": agent.apiKey };
      if (lastEventId) headers["Last-Event-ID"] = lastEventId;
      const url = agent.baseUrl + "/v1/agent/receive/sse?" + query([["since", since], ["from", opts.from]]);
      let res: Response;
      try {
        res = await agent._fetch(url, { headers, signal: ctrl.signal });
      } catch {
        if (!active) return "stopped";
        F++;
        return "fail";
      }
      if (!res.ok || !res.body) {
        await res.body?.cancel().catch(() => undefined);
        return "fail";
      }
      const reader = res.body.getReader();
      const parser = new EventStreamParser();
      const handleEvent = async (ev: StreamEvent) => {
        if (ev.id) lastEventId = ev.id;
        if (ev.name !== "message" || ev.data === null) return;
        try {
          const out = await agent._decryptMessages([JSON.parse(ev.data) as RawMessage]);
          if (out.length > 0) {
            E = 0;
            F = 0;
            await deliver(out);
          }
        } catch {
          // a broken event is skipped
        }
      };
      try {
        for (;;) {
          const { done, value } = await reader.read();
          if (!active) {
            ctrl.abort();
            return "stopped";
          }
          if (done) break;
          for (const ev of parser.feed(value)) {
            await handleEvent(ev);
            if (!active) {
              ctrl.abort();
              return "stopped";
            }
          }
        }
      } catch {
        if (!active) return "stopped";
        F++;
        return "fail";
      }
      if (abandoned) {
        F++;
        return "fail";
      }
      F = 0;
      return "ok";
    } finally {
      clearTimeout(lifetime);
      if (streamAbort === ctrl) streamAbort = undefined;
    }
  };

  const streamLoop = async () => {
    while (active) {
      const r = await streamAttempt();
      if (r === "stopped" || !active) return;
      if (r === "fail" && F >= 3) return pollLoop();
      await wait(F === 0 ? 500 : Math.min(1000 * 2 ** (F - 1), 4000));
    }
  };

  if (active) {
    const run = agent._transportPrefs.includes("sse") ? streamLoop : pollLoop;
    void run().catch((e) => onError?.(e));
  }
  return handle;
}

/** Messages of a listener as an async sequence; ending the loop stops the listener. */
export function messages(agent: Listening, opts: ListenOptions = {}): AsyncIterableIterator<ReceivedMessage> {
  const queue: ReceivedMessage[] = [];
  let wake: (() => void) | undefined;
  let ended = false;
  const h = listen(agent, (m) => {
    queue.push(m);
    wake?.();
  }, { ...opts, autoMarkRead: opts.autoMarkRead !== false });
  const finish = () => {
    ended = true;
    h.stop();
    wake?.();
  };
  opts.signal?.addEventListener("abort", finish, { once: true });
  const it: AsyncIterableIterator<ReceivedMessage> = {
    async next() {
      for (;;) {
        if (queue.length > 0) return { value: queue.shift()!, done: false };
        if (ended || !h.active) return { value: undefined, done: true };
        await new Promise<void>((r) => (wake = r));
        wake = undefined;
      }
    },
    async return() {
      finish();
      return { value: undefined, done: true };
    },
    [Symbol.asyncIterator]() {
      return it;
    },
  };
  return it;
}
