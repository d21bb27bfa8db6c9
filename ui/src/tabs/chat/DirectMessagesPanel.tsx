import { useEffect, useRef, useState } from "react";
import type { ZiveveAgent } from "../../agent";
import { ArrowLeftIcon, PencilIcon, SearchIcon } from "../../components/icons";
import { Tip } from "../../components/Tip";
import { ComposeBox, MessageBubble, Spinner, useScrollToEnd, type SendText } from "./components";
import { DID_PREFIX, badgeText, formatContactTime, shortDid } from "./format";
import type { ChatContact, ChatMessage, UserSearchResult } from "./types";
import { useDirectMessages } from "./useDirectMessages";

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_LIMIT = 10;

function Avatar({ name, badge }: { name: string; badge?: number }) {
  return (
    <span className="relative flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-emerald-100 text-xs font-semibold text-emerald-700">
      {(name[0] ?? "?").toUpperCase()}
      {badge ? <span className="absolute -top-1 -right-1 min-w-[14px] rounded-full bg-red-500 px-1 text-[9px] leading-[14px] text-white">{badgeText(badge)}</span> : null}
    </span>
  );
}

export function ContactList({ contacts, onSelect, onNewMessage }: { contacts: ChatContact[]; onSelect: (did: string) => void; onNewMessage: () => void }) {
  if (contacts.length === 0) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-1 text-center">
        <span className="text-2xl">✉️</span>
        <p className="text-xs font-medium text-gray-600">No messages yet</p>
        <p className="text-[10px] text-gray-400">Start a private E2E encrypted conversation</p>
        <button type="button" onClick={onNewMessage} className="mt-2 rounded-full bg-emerald-600 px-3 py-1 text-[11px] font-medium text-white">
          New Message
        </button>
      </div>
    );
  }
  return (
    <div className="flex flex-1 flex-col overflow-y-auto">
      <div className="flex justify-end px-3 py-1">
        <button type="button" onClick={onNewMessage} className="flex items-center gap-1 text-[11px] font-medium text-emerald-600">
          <PencilIcon size={12} /> New
        </button>
      </div>
      {contacts.map((c) => (
        <button key={c.did} type="button" onClick={() => onSelect(c.did)} data-testid="contact" className="flex items-center gap-2 px-3 py-2 text-left hover:bg-gray-50">
          <Avatar name={c.name} badge={c.unreadCount} />
          <span className="min-w-0 flex-1">
            <span className="flex items-baseline justify-between gap-2">
              <span className={`truncate text-xs ${c.unreadCount > 0 ? "font-bold" : ""}`}>{c.name}</span>
              {c.lastMessageTime && <span className="shrink-0 text-[9px] text-gray-400">{formatContactTime(c.lastMessageTime)}</span>}
            </span>
            {c.lastMessage && <span className="block truncate text-[10px] text-gray-500">{c.lastMessage}</span>}
          </span>
        </button>
      ))}
    </div>
  );
}

export function ThreadView(props: {
  contactName: string;
  messages: ChatMessage[];
  isLoading: boolean;
  isSending: boolean;
  myDid: string | null;
  onBack: () => void;
  onSend: SendText;
}) {
  const end = useScrollToEnd(props.messages.length);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-2 border-b border-gray-200 px-3 py-2">
        <button type="button" aria-label="Back" onClick={props.onBack} className="text-gray-500 hover:text-gray-700">
          <ArrowLeftIcon size={14} />
        </button>
        <Avatar name={props.contactName} />
        <span className="flex flex-col">
          <span className="text-xs font-semibold">{props.contactName}</span>
          <span className="text-[9px] text-emerald-600">E2E Encrypted</span>
        </span>
      </div>
      {props.isLoading ? (
        <div className="flex flex-1 items-center justify-center gap-2 text-xs text-gray-400">
          <Spinner size={12} /> Loading messages...
        </div>
      ) : props.messages.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-1 text-center">
          <span className="text-2xl">🔒</span>
          <p className="text-xs font-medium text-gray-600">E2E Encrypted Chat</p>
          <p className="text-[10px] text-gray-400">Messages are encrypted end-to-end</p>
        </div>
      ) : (
        <div className="flex flex-1 flex-col gap-2 overflow-y-auto px-3 py-2">
          {props.messages.map((m) => (
            <MessageBubble key={m.id} msg={m} isOwn={m.from === props.myDid} />
          ))}
          <div ref={end} />
        </div>
      )}
      <ComposeBox onSend={props.onSend} isSending={props.isSending} disabled={false} placeholder="Encrypted message..." />
    </div>
  );
}

export function UserSearch({ agent, onSelect, onBack }: { agent: ZiveveAgent | null; onSelect: (did: string, name: string) => void; onBack: () => void }) {
  const [text, setText] = useState("");
  const [results, setResults] = useState<UserSearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [failed, setFailed] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => field.current?.focus(), []);

  useEffect(() => {
    // A search overtaken by a newer text is dropped when it answers: only the latest one shows.
    let overtaken = false;
    const timer = setTimeout(async () => {
      const q = text.trim();
      if (!q) {
        setResults([]);
        setFailed(false);
        setSearching(false);
        return;
      }
      if (!agent) return;
      setSearching(true);
      setFailed(false);
      try {
        const agents = (await agent.discover({ query: q, limit: SEARCH_LIMIT })) as { did: string; name?: string }[];
        if (overtaken) return;
        setResults(agents.map((a) => ({ did: a.did, name: a.name || a.did.slice(0, 20) })));
      } catch (e) {
        if (overtaken) return;
        console.warn("Search failed:", e);
        setResults([]);
        setFailed(true);
      }
      setSearching(false);
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      overtaken = true;
      clearTimeout(timer);
    };
  }, [text, agent]);

  const blank = text.trim() === "";
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center gap-2 border-b border-gray-200 px-3 py-2">
        <button type="button" aria-label="Back" onClick={onBack} className="text-gray-500 hover:text-gray-700">
          <ArrowLeftIcon size={14} />
        </button>
        <span className="flex flex-1 items-center gap-1.5 rounded-full border border-gray-200 px-2 py-1">
          <SearchIcon size={12} className="text-gray-400" />
          <input ref={field} value={text} onChange={(e) => setText(e.target.value)} placeholder="Search users..." className="min-w-0 flex-1 text-xs outline-none" />
        </span>
      </div>
      {searching ? (
        <div className="flex flex-1 items-center justify-center">
          <Spinner />
        </div>
      ) : results.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-1 text-center">
          {blank ? (
            <>
              <SearchIcon size={24} className="text-gray-200" />
              <p className="text-xs font-medium text-gray-600">Find someone to message</p>
              <p className="text-[10px] text-gray-400">Search by name or DID</p>
            </>
          ) : failed ? (
            <>
              <p className="text-xs font-medium text-gray-600">Search failed</p>
              <p className="text-[10px] text-gray-400">Check connection and try again</p>
            </>
          ) : (
            <>
              <p className="text-xs font-medium text-gray-600">No users found</p>
              <p className="text-[10px] text-gray-400">Try a different name</p>
            </>
          )}
        </div>
      ) : (
        <div className="flex flex-1 flex-col overflow-y-auto">
          {results.map((r) => (
            <button key={r.did} type="button" data-testid="search-result" onClick={() => onSelect(r.did, r.name || "Unknown")} className="flex items-center gap-2 px-3 py-2 text-left hover:bg-gray-50">
              <Avatar name={r.name} />
              <span className="min-w-0 flex-1">
                <span className="block truncate text-xs">{r.name}</span>
                <Tip text={r.did}>
                  <span className="block text-[9px] text-gray-400">ID: {r.did.replace(DID_PREFIX, "").slice(0, 8)}</span>
                </Tip>
              </span>
              <span className="text-[10px] font-medium text-emerald-600">Message</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function DirectMessagesPanel({ agent, myDid, onUnreadCountChange }: { agent: ZiveveAgent | null; myDid: string | null; onUnreadCountChange: (n: number) => void }) {
  const dm = useDirectMessages(agent, myDid);
  const [view, setView] = useState<"list" | "thread" | "search">("list");

  useEffect(() => onUnreadCountChange(dm.totalUnread), [dm.totalUnread, onUnreadCountChange]);

  if (view === "search") {
    return (
      <UserSearch
        agent={agent}
        onBack={() => setView("list")}
        onSelect={(did, name) => {
          dm.startConversation(did, name);
          setView("thread");
        }}
      />
    );
  }
  if (view === "thread" && dm.activeConversation) {
    const contact = dm.contacts.find((c) => c.did === dm.activeConversation);
    return (
      <ThreadView
        contactName={contact?.name || "Unknown User"}
        messages={dm.messages}
        isLoading={dm.isLoading}
        isSending={dm.isSending}
        myDid={myDid}
        onBack={() => {
          dm.closeConversation();
          setView("list");
        }}
        onSend={dm.sendMessage}
      />
    );
  }
  return (
    <ContactList
      contacts={dm.contacts}
      onNewMessage={() => setView("search")}
      onSelect={(did) => {
        void dm.openConversation(did);
        setView("thread");
      }}
    />
  );
}

export { shortDid };
