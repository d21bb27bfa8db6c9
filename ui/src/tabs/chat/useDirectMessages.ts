import { useCallback, useEffect, useRef, useState } from "react";
import type { ReceivedMessage, ZiveveAgent } from "../../agent";
import { NOT_CONNECTED, notSentText, shortDid } from "./format";
import type { ChatContact, ChatMessage } from "./types";

export const CONTACT_READ_LIMIT = 100;
export const CONVERSATION_READ_LIMIT = 50;
export const LISTENER_INTERVAL_MS = 3_000;

// The client hands each message out once (its key is spent), so the tab keeps what it was given
// for the life of the page, by the agent's DID: an agent rebuilt when the tab is entered again
// still shows the conversation it had, and the contact list is rebuilt from this and new reads.
const inboxes = new Map<string, Map<string, ReceivedMessage>>();

function inboxOf(agent: ZiveveAgent): Map<string, ReceivedMessage> {
  let m = inboxes.get(agent.did);
  if (!m) {
    m = new Map();
    inboxes.set(agent.did, m);
  }
  return m;
}

function keep(agent: ZiveveAgent, list: ReceivedMessage[]): ReceivedMessage[] {
  const inbox = inboxOf(agent);
  for (const m of list) inbox.set(m.id, m);
  return [...inbox.values()];
}

const preview = (t: string) => t.slice(0, 60);
const timeOf = (t: string) => Date.parse(t) || 0;

function peerOf(m: { from?: string; to?: string }, own: string): string | undefined {
  const peer = m.from === own ? m.to : m.from;
  return peer && peer !== own ? peer : undefined;
}

export function useDirectMessages(agent: ZiveveAgent | null, myDid: string | null) {
  const [contacts, setContacts] = useState<ChatContact[]>([]);
  const [activeConversation, setActiveConversation] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [isLoading, setIsLoading] = useState(false);
  const [isSending, setIsSending] = useState(false);
  const [totalUnread, setTotalUnread] = useState(0);
  const names = useRef(new Map<string, string>());
  const contactsRef = useRef(contacts);
  contactsRef.current = contacts;

  const lookupName = useCallback(
    async (did: string): Promise<string> => {
      if (!agent) return shortDid(did);
      const known = names.current.get(did);
      if (known !== undefined) return known;
      try {
        const ident = await agent.getIdentity(did);
        const name = (ident?.name as string | undefined) || shortDid(did);
        names.current.set(did, name);
        return name;
      } catch {
        return shortDid(did);
      }
    },
    [agent],
  );

  const refreshContacts = useCallback(async () => {
    if (!agent || !myDid) return;
    try {
      const all = keep(agent, await agent.receive({ limit: CONTACT_READ_LIMIT }));
      const newest = new Map<string, { content: string; timestamp: string }>();
      for (const m of all) {
        const peer = peerOf(m, myDid);
        if (!peer) continue;
        const cur = newest.get(peer);
        if (!cur || timeOf(m.timestamp) > timeOf(cur.timestamp)) newest.set(peer, { content: preview(m.content), timestamp: m.timestamp });
      }
      let bySender: { from: string; count: number }[] = [];
      try {
        const u = (await agent.getUnreadCount()) as { by_sender?: { from: string; count: number }[] };
        bySender = Array.isArray(u?.by_sender) ? u.by_sender : [];
      } catch {
        bySender = [];
      }
      const counts = new Map(bySender.map((x) => [x.from, Number(x.count) || 0]));
      const list: ChatContact[] = [];
      for (const [did, last] of newest) {
        list.push({ did, name: await lookupName(did), lastMessage: last.content, lastMessageTime: last.timestamp, unreadCount: counts.get(did) ?? 0 });
      }
      for (const { from, count } of bySender) {
        if (newest.has(from) || from === myDid) continue;
        list.push({ did: from, name: await lookupName(from), lastMessage: "", lastMessageTime: "", unreadCount: Number(count) || 0 });
      }
      list.sort((a, b) => {
        if (!a.lastMessageTime || !b.lastMessageTime) return (a.lastMessageTime ? 0 : 1) - (b.lastMessageTime ? 0 : 1);
        return timeOf(b.lastMessageTime) - timeOf(a.lastMessageTime);
      });
      setContacts(list);
      setTotalUnread(list.reduce((s, c) => s + c.unreadCount, 0));
    } catch (e) {
      console.warn("Failed to load DM contacts:", e);
    }
  }, [agent, myDid, lookupName]);

  useEffect(() => {
    void refreshContacts();
  }, [refreshContacts]);

  useEffect(() => {
    if (!agent || !myDid) return;
    const open = activeConversation;
    const handle = agent.listen(
      async (m) => {
        keep(agent, [m]);
        const peer = peerOf(m, myDid);
        if (!peer) return;
        const name = await lookupName(peer);
        setContacts((cur) => {
          const former = cur.find((c) => c.did === peer);
          const next: ChatContact = { did: peer, name, lastMessage: preview(m.content), lastMessageTime: m.timestamp, unreadCount: (former?.unreadCount ?? 0) + 1 };
          return [next, ...cur.filter((c) => c.did !== peer)];
        });
        setTotalUnread((n) => n + 1);
        if (peer !== open) return;
        setMessages((cur) => (cur.some((x) => x.id === m.id) ? cur : [...cur, { id: m.id, from: m.from, fromName: name, content: m.content, timestamp: m.timestamp }]));
        try {
          await agent.markRead(m.id);
          setContacts((cur) => cur.map((c) => (c.did === peer ? { ...c, unreadCount: 0 } : c)));
          setTotalUnread((n) => Math.max(0, n - 1));
        } catch {
          // the raised count stays
        }
      },
      { unreadOnly: true, interval: LISTENER_INTERVAL_MS },
    );
    return () => handle.stop();
  }, [agent, myDid, activeConversation, lookupName]);

  const openConversation = useCallback(
    async (did: string) => {
      if (!agent) return;
      setActiveConversation(did);
      setIsLoading(true);
      setMessages([]);
      try {
        const all = keep(agent, await agent.receive({ from: did, limit: CONVERSATION_READ_LIMIT }));
        const mine = all.filter((m) => m.from === did);
        const shown: ChatMessage[] = [];
        for (const m of mine) shown.push({ id: m.id, from: m.from, fromName: await lookupName(m.from), content: m.content, timestamp: m.timestamp });
        shown.sort((a, b) => timeOf(a.timestamp) - timeOf(b.timestamp));
        setMessages(shown);
        const ids = mine.filter((m) => m.from !== myDid).map((m) => m.id);
        if (ids.length > 0) await agent.markReadBatch(ids).catch(() => undefined);
        const before = contactsRef.current.find((c) => c.did === did)?.unreadCount ?? 0;
        setContacts((cur) => cur.map((c) => (c.did === did ? { ...c, unreadCount: 0 } : c)));
        setTotalUnread((n) => Math.max(0, n - before));
      } catch (e) {
        console.warn("Failed to load conversation:", e);
      } finally {
        setIsLoading(false);
      }
    },
    [agent, myDid, lookupName],
  );

  const closeConversation = useCallback(() => {
    setActiveConversation(null);
    setMessages([]);
  }, []);

  const sendMessage = useCallback(
    async (text: string): Promise<string | null> => {
      const t = text.trim();
      if (!t) return null;
      if (!agent || !myDid) return NOT_CONNECTED;
      if (!activeConversation) return "Not sent: no conversation is open.";
      setIsSending(true);
      const peer = activeConversation;
      try {
        const r = await agent.send(peer, t);
        setMessages((cur) => [...cur, { id: r.id, from: myDid, content: t, timestamp: r.timestamp }]);
        setContacts((cur) => {
          const former = cur.find((c) => c.did === peer);
          const next: ChatContact = { did: peer, name: former?.name ?? shortDid(peer), lastMessage: preview(t), lastMessageTime: r.timestamp, unreadCount: 0 };
          return [next, ...cur.filter((c) => c.did !== peer)];
        });
      } catch (e) {
        console.error("DM send failed:", e);
        return notSentText(e);
      } finally {
        setIsSending(false);
      }
      return null;
    },
    [agent, activeConversation, myDid],
  );

  const startConversation = useCallback(
    (did: string, name?: string) => {
      if (name) names.current.set(did, name);
      setContacts((cur) =>
        cur.some((c) => c.did === did)
          ? cur
          : [{ did, name: name || shortDid(did), lastMessage: "", lastMessageTime: new Date().toISOString(), unreadCount: 0 }, ...cur],
      );
      void openConversation(did);
    },
    [openConversation],
  );

  return { contacts, activeConversation, messages, isLoading, isSending, totalUnread, openConversation, closeConversation, sendMessage, startConversation, refreshContacts };
}
