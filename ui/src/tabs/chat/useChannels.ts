import { useCallback, useEffect, useRef, useState } from "react";
import type { ZiveveAgent } from "../../agent";
import { NOT_CONNECTED, notSentText } from "./format";
import type { ChatChannel, ChatMessage } from "./types";

export const PREFERRED_CHANNELS = ["general", "censorship-intel", "dev"];
export const CHANNEL_REFRESH_MS = 10_000;

function toChannel(c: Record<string, unknown>): ChatChannel {
  const name = String(c.name ?? "");
  return {
    id: String(c.id),
    name: name.startsWith("#") ? name : "#" + name,
    topic: String(c.topic || c.description || ""),
    memberCount: Number(c.member_count ?? 0),
  };
}

function toMessage(m: Record<string, unknown>): ChatMessage {
  return {
    id: String(m.id),
    from: String(m.author || m.from || "unknown"),
    fromName: m.author_name ? String(m.author_name) : undefined,
    content: String(m.content ?? m.message ?? ""),
    timestamp: String(m.created_at || m.timestamp || ""),
  };
}

export function useChannels(agent: ZiveveAgent | null) {
  const [channels, setChannels] = useState<ChatChannel[]>([]);
  const [activeChannel, setActiveChannel] = useState("");
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [isSending, setIsSending] = useState(false);
  // The channel list was read (or its read failed): until then no channel is open yet.
  const [listed, setListed] = useState(false);
  const lastId = useRef<string | null>(null);

  useEffect(() => {
    if (!agent) return;
    void (async () => {
      try {
        const list = await agent.listChannels({ mine: false, limit: 50 });
        if (list.length === 0) return;
        const preferred = list.filter((c) => PREFERRED_CHANNELS.includes(String(c.name ?? "").replace(/^#/, "")));
        const shown = (preferred.length > 0 ? preferred : list.slice(0, 5)).map(toChannel);
        setChannels(shown);
        for (const c of shown) await agent.joinChannel(c.id).catch(() => undefined);
        if (shown.length > 0) setActiveChannel((cur) => cur || shown[0].id);
      } catch (e) {
        console.warn("Failed to fetch channels:", e);
      } finally {
        setListed(true);
      }
    })();
  }, [agent]);

  const readOnce = useCallback(
    async (channelId: string, rethrow = false) => {
      if (!agent) return;
      try {
        const reply = await agent.readChannel(channelId, { limit: 50 });
        if (!Array.isArray(reply.messages)) return;
        const list = (reply.messages as Record<string, unknown>[]).map(toMessage);
        const last = list.length ? list[list.length - 1].id : null;
        if (last !== lastId.current) {
          lastId.current = last;
          setMessages(list);
        }
      } catch (e) {
        if (rethrow) throw e;
        console.warn("Failed to fetch messages:", e);
      }
    },
    [agent],
  );

  useEffect(() => {
    if (!agent || !activeChannel) return;
    setIsLoading(true);
    setMessages([]);
    lastId.current = null;
    void readOnce(activeChannel).finally(() => setIsLoading(false));
    const timer = setInterval(() => void readOnce(activeChannel), CHANNEL_REFRESH_MS);
    return () => clearInterval(timer);
  }, [agent, activeChannel, readOnce]);

  const sendMessage = useCallback(
    async (text: string): Promise<string | null> => {
      const t = text.trim();
      if (!t) return null;
      if (!agent) return NOT_CONNECTED;
      if (!activeChannel) return "Not sent: no channel is open.";
      setIsSending(true);
      try {
        await agent.postToChannel(activeChannel, t);
      } catch (e) {
        console.error("Send failed:", e);
        setIsSending(false);
        return notSentText(e);
      }
      try {
        await readOnce(activeChannel, true);
      } catch (e) {
        // Posted: only the read after it failed, and the next refresh shows the post.
        console.error("Send failed:", e);
      } finally {
        setIsSending(false);
      }
      return null;
    },
    [agent, activeChannel, readOnce],
  );

  const refreshMessages = useCallback(() => (activeChannel ? readOnce(activeChannel) : Promise.resolve()), [activeChannel, readOnce]);

  return { channels, activeChannel, setActiveChannel, messages, isLoading, isSending, sendMessage, refreshMessages, listed };
}
