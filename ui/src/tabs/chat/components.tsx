import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { badgeText, bubbleTime } from "./format";
import type { ChatChannel, ChatMessage } from "./types";
import { Tip } from "../../components/Tip";

export function Spinner({ size = 16 }: { size?: number }) {
  return (
    <span
      role="status"
      aria-label="Loading"
      className="inline-block animate-spin rounded-full border-2 border-emerald-600 border-t-transparent"
      style={{ width: size, height: size }}
    />
  );
}

export function ChatModeSwitch({ mode, onChange, unreadCount }: { mode: "channels" | "messages"; onChange: (m: "channels" | "messages") => void; unreadCount: number }) {
  const pill = (m: "channels" | "messages", label: string) => (
    <button
      type="button"
      aria-pressed={mode === m}
      onClick={() => onChange(m)}
      className={`relative rounded-full px-3 py-1 text-[11px] font-medium transition-colors ${
        mode === m ? "bg-emerald-600 text-white" : "bg-gray-100 text-gray-600 hover:bg-gray-200"
      }`}
    >
      {label}
      {m === "messages" && unreadCount > 0 && (
        <span data-testid="unread-badge" className="absolute -top-1 -right-1 min-w-[16px] rounded-full bg-red-500 px-1 text-[9px] leading-4 text-white">
          {badgeText(unreadCount)}
        </span>
      )}
    </button>
  );
  return (
    <div className="flex gap-2 px-3 py-2">
      {pill("channels", "Channels")}
      {pill("messages", "Messages")}
    </div>
  );
}

export function ChannelSelector({ channels, activeChannel, onSelect }: { channels: ChatChannel[]; activeChannel: string; onSelect: (id: string) => void }) {
  return (
    <div className="flex gap-1.5 overflow-x-auto px-3 pb-2">
      {channels.map((c) => {
        const pill = (
          <button
            key={c.id}
            type="button"
            onClick={() => onSelect(c.id)}
            className={`shrink-0 rounded-full px-2.5 py-0.5 text-[11px] ${
              c.id === activeChannel ? "bg-emerald-600 text-white" : "bg-gray-100 text-gray-600 hover:bg-gray-200"
            }`}
          >
            {c.name}
          </button>
        );
        return c.topic ? (
          <Tip key={c.id} text={c.topic}>
            {pill}
          </Tip>
        ) : (
          pill
        );
      })}
    </div>
  );
}

export function MessageBubble({ msg, isOwn }: { msg: ChatMessage; isOwn: boolean }) {
  const time = bubbleTime(msg.timestamp);
  return (
    <div className={`flex flex-col ${isOwn ? "items-end" : "items-start"}`} data-testid="bubble">
      {!isOwn && <span className="mb-0.5 text-[10px] text-gray-500">{msg.fromName || "Unknown User"}</span>}
      <div className={`max-w-[80%] rounded-lg px-2.5 py-1.5 text-xs break-all ${isOwn ? "bg-emerald-600 text-white" : "bg-gray-100 text-gray-800"}`}>{msg.content}</div>
      {time && <span className="mt-0.5 text-[9px] text-gray-400">{time}</span>}
    </div>
  );
}

/** Keeps the end of a list in view whenever its length changes. */
export function useScrollToEnd(length: number) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth" });
  }, [length]);
  return end;
}

export function ChannelMessages({ messages, isLoading, myDid }: { messages: ChatMessage[]; isLoading: boolean; myDid: string | null }) {
  const end = useScrollToEnd(messages.length);
  if (isLoading) return <div className="flex flex-1 items-center justify-center text-xs text-gray-400">Loading messages...</div>;
  if (messages.length === 0) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-1 text-center">
        <span className="text-2xl">💬</span>
        <p className="text-xs font-medium text-gray-600">No messages yet</p>
        <p className="text-[10px] text-gray-400">Be the first to say something</p>
      </div>
    );
  }
  return (
    <div className="flex flex-1 flex-col gap-2 overflow-y-auto px-3 py-2">
      {messages.map((m) => (
        <MessageBubble key={m.id} msg={m} isOwn={m.from === myDid} />
      ))}
      <div ref={end} />
    </div>
  );
}

/** The channel view while no channel is open: the list is still being read, or it gave none. */
export function NoChannelOpen({ listing }: { listing: boolean }) {
  if (listing) return <div className="flex flex-1 items-center justify-center text-xs text-gray-400">Loading channels...</div>;
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-1 px-6 text-center" data-testid="no-channel">
      <span className="text-2xl">💬</span>
      <p className="text-xs font-medium text-gray-600">No channel open</p>
      <p className="text-[10px] text-gray-400">There is no channel to join right now</p>
    </div>
  );
}

export function PaperPlaneIcon() {
  return (
    <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2.5} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M22 2L11 13" />
      <path d="M22 2L15 22L11 13L2 9L22 2Z" />
    </svg>
  );
}

/** Sends a text; resolves with the reason when it was not sent, else with nothing. */
export type SendText = (t: string) => Promise<string | null | void> | void;

export function ComposeBox({ onSend, isSending, disabled, placeholder }: { onSend: SendText; isSending: boolean; disabled: boolean; placeholder?: string }) {
  const [text, setText] = useState("");
  const [notSent, setNotSent] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const blank = text.trim() === "";
  const send = () => {
    if (blank || isSending || disabled) return;
    const sent = text.trim();
    setNotSent(null);
    setText("");
    input.current?.focus();
    // A text that was not sent comes back into the box (unless something new was typed) with why.
    void Promise.resolve(onSend(sent)).then(
      (why) => {
        if (!why) return;
        setText((cur) => (cur === "" ? sent : cur));
        setNotSent(why);
      },
      () => undefined,
    );
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      send();
    }
  };
  return (
    <div className="border-t border-gray-200">
      {notSent && (
        <p role="alert" className="px-3 pt-1 text-[10px] text-red-600" data-testid="not-sent">
          {notSent}
        </p>
      )}
      <div className="flex items-center gap-2 px-3 py-2">
        <input
          ref={input}
          type="text"
          value={text}
          disabled={disabled}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          placeholder={disabled ? "Connecting..." : placeholder || "Message..."}
          className="min-w-0 flex-1 rounded-full border border-gray-200 px-3 py-1.5 text-xs outline-none focus:border-emerald-500"
        />
        <button
          type="button"
          aria-label="Send"
          onClick={send}
          disabled={disabled || blank || isSending}
          className="flex h-7 w-7 items-center justify-center rounded-full bg-emerald-600 text-white disabled:opacity-40"
        >
          {isSending ? <Spinner size={12} /> : <PaperPlaneIcon />}
        </button>
      </div>
    </div>
  );
}
