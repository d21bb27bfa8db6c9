import { useCallback, useState } from "react";
import { useNodeInfo } from "../../hooks/useNodeInfo";
import { readStorage, STORAGE_KEYS } from "../../lib/storage";
import { LoadFailed } from "../../components/LoadFailed";
import { ChannelMessages, ChannelSelector, ChatModeSwitch, ComposeBox, NoChannelOpen, Spinner } from "./components";
import { Tip } from "../../components/Tip";
import { DirectMessagesPanel } from "./DirectMessagesPanel";
import { DID_PREFIX } from "./format";
import { useChannels } from "./useChannels";
import { useChatAgent } from "./useChatAgent";

export const COPIED_MS = 1_500;

function DidButton({ did }: { did: string }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    navigator.clipboard
      ?.writeText(did)
      .then(() => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      })
      .catch(() => undefined);
  };
  return (
    <Tip text={did}>
      <button type="button" onClick={copy} data-testid="own-did" className="font-mono text-[10px] text-gray-500 hover:text-gray-700">
        {copied ? "Copied!" : did.replace(DID_PREFIX, "").slice(0, 10)}
      </button>
    </Tip>
  );
}

export function ChatView() {
  const { nodeInfo } = useNodeInfo();
  const stored = readStorage(STORAGE_KEYS.displayName);
  const displayName = stored ? stored : nodeInfo?.nodeId ? `Zired ${nodeInfo.nodeId.slice(0, 8)}` : null;
  const { agent, did, isReady, isRegistering, error, reason, retry } = useChatAgent(displayName);
  const channels = useChannels(agent);
  const [mode, setMode] = useState<"channels" | "messages">("channels");
  const [unread, setUnread] = useState(0);
  const onUnread = useCallback((n: number) => setUnread(n), []);

  if (!isReady) {
    if (isRegistering) {
      return (
        <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
          <Spinner size={20} />
          <p className="text-xs text-gray-600">Setting up encrypted identity...</p>
          <p className="text-[10px] text-gray-400">Generating E2E keypairs</p>
        </div>
      );
    }
    if (error) {
      return (
        <div className="flex h-full flex-col items-center justify-center">
          <LoadFailed className="flex flex-col items-center justify-center gap-3 p-6 text-center" message={error} onRetry={retry} testId="chat-error" />
          {reason && reason !== error && (
            <p className="px-6 text-center text-[10px] text-gray-500" data-testid="chat-error-reason">
              {reason}
            </p>
          )}
        </div>
      );
    }
    return <div className="p-6 text-center text-xs text-gray-500">Initializing...</div>;
  }

  return (
    <div className="flex h-full flex-col">
      <div className="flex items-start justify-between px-3 pt-2">
        <div className="flex flex-col">
          <span className="text-[10px] font-semibold tracking-wider text-gray-500 uppercase">Chat</span>
          {/* Channel posts travel in clear: the mark belongs to direct messages only. */}
          {mode === "messages" && <span className="text-[10px] text-emerald-600">● E2E Encrypted</span>}
        </div>
        <div className="flex flex-col items-end">
          <span className="text-[11px] text-gray-700">{stored || "Set name in Settings"}</span>
          {did && <DidButton did={did} />}
        </div>
      </div>
      <ChatModeSwitch mode={mode} onChange={setMode} unreadCount={unread} />
      {mode === "channels" ? (
        <div className="flex min-h-0 flex-1 flex-col">
          <ChannelSelector channels={channels.channels} activeChannel={channels.activeChannel} onSelect={channels.setActiveChannel} />
          {channels.activeChannel ? (
            <>
              <ChannelMessages messages={channels.messages} isLoading={channels.isLoading} myDid={did} />
              <ComposeBox onSend={channels.sendMessage} isSending={channels.isSending} disabled={!agent} placeholder="Message..." />
            </>
          ) : (
            // Nothing to write into until a channel is open.
            <NoChannelOpen listing={!channels.listed} />
          )}
        </div>
      ) : (
        <DirectMessagesPanel agent={agent} myDid={did} onUnreadCountChange={onUnread} />
      )}
    </div>
  );
}
