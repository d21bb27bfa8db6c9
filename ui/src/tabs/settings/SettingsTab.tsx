import { useEffect, useRef, useState, type ReactNode } from "react";
import * as autostart from "@shell-api/autostart";
import { relaunch } from "@shell-api/process";
import { useNodeInfo } from "../../hooks/useNodeInfo";
import { claimNode, loadAgentCredentials } from "../../lib/commands";
import { scriptErrorMessage } from "../../lib/errors";
import { LEADERBOARD_PAGE, PRIVACY_PAGE, openExternalPage } from "../../lib/external";
import { STORAGE_KEYS, readStorage, writeStorage } from "../../lib/storage";
import { ExternalLinkIcon } from "../../components/icons";
import { Switch } from "../../components/Switch";
import { Tip } from "../../components/Tip";
import { useUpdater } from "./useUpdater";

export const SAVE_MESSAGE_MS = 8_000;
export const COPIED_MS = 1_500;
const DID_PREFIX = "did:ziveve:";

/**
 * What the handle field holds of a typed text: a fixed "@" stands in front of the field, so one
 * leading "@" typed (after any blanks) is that one and is not shown again.
 */
export function handleFieldText(typed: string): string {
  return typed.replace(/^(\s*)@/, "$1");
}

/** The handle as sent: the field trimmed (its leading "@" is already gone); null when blank. */
export function sentHandle(field: string): string | null {
  return field.trim() || null;
}

/**
 * The line shown for a claim's reply: the service's refusals in a plain sentence instead of the
 * node's raw "Claim failed: HTTP <status> - <body>"; every other message as the node gave it.
 */
export function claimMessageText(message: string): string {
  const m = /^Claim failed: HTTP (\d{3})([^-]*)/.exec(message);
  if (!m) return message;
  switch (m[1]) {
    case "401":
    case "403":
      return "The service did not accept this node's identity: the profile was not saved.";
    case "404":
      return "The service does not know this node: the profile was not saved.";
    case "409":
      return "This node is already claimed under another name.";
    default:
      return `The service refused the profile (HTTP ${m[1]}${m[2].trimEnd()}).`;
  }
}

function Card({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="rounded-lg border border-gray-200 bg-gray-50 p-3">
      {title && <h2 className="mb-2 text-[10px] font-semibold tracking-wider text-gray-500 uppercase">{title}</h2>}
      {children}
    </section>
  );
}

function InfoRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 py-0.5 text-[11px]">
      <span className="text-gray-500">{label}</span>
      <span className="min-w-0 text-right break-words text-gray-700">{children}</span>
    </div>
  );
}

function useCopied(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const copy = (text: string) => {
    // Without a clipboard (or with one that refuses at once) the copy is simply not made.
    let writing: Promise<void> | undefined;
    try {
      writing = navigator.clipboard?.writeText(text);
    } catch {
      return;
    }
    writing?.then(
      () => {
        setCopied(true);
        setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };
  return [copied, copy];
}

export function SettingsTab() {
  const { nodeInfo, isLoading } = useNodeInfo();
  const updater = useUpdater();
  const [displayName, setDisplayName] = useState(() => readStorage(STORAGE_KEYS.displayName) ?? "");
  const [handle, setHandle] = useState(() => readStorage(STORAGE_KEYS.twitterHandle) ?? "");
  const [saving, setSaving] = useState(false);
  const [saveMessage, setSaveMessage] = useState<{ success: boolean; text: string } | null>(null);
  const [autoStart, setAutoStart] = useState(false);
  const [autoStartLoading, setAutoStartLoading] = useState(true);
  const [autoConnect, setAutoConnect] = useState(() => readStorage(STORAGE_KEYS.autoConnect) === "true");
  const [chatId, setChatId] = useState<string | null>(null);
  const [nodeIdCopied, copyNodeId] = useCopied();
  const [chatIdCopied, copyChatId] = useCopied();
  const checkedOnce = useRef(false);

  const { checkForUpdate } = updater;
  useEffect(() => {
    loadAgentCredentials().then(
      (text) => {
        if (!text || !text.trim()) return;
        try {
          const did = JSON.parse(text)?.did;
          if (typeof did === "string" && did) setChatId(did);
        } catch {
          // unreadable credentials: no chat id
        }
      },
      () => {},
    );
    autostart.isEnabled().then(
      (enabled) => {
        setAutoStart(!!enabled);
        setAutoStartLoading(false);
      },
      () => setAutoStartLoading(false),
    );
    // One check per mount, also under the development double mount.
    if (!checkedOnce.current) {
      checkedOnce.current = true;
      void checkForUpdate();
    }
  }, [checkForUpdate]);

  // A page that finds the node under another identity has forgotten the old one's profile
  // (useNodeInfo): the fields show what is kept for this one.
  const nodeIdRead = nodeInfo?.nodeId;
  useEffect(() => {
    if (!nodeIdRead) return;
    setDisplayName(readStorage(STORAGE_KEYS.displayName) ?? "");
    setHandle(readStorage(STORAGE_KEYS.twitterHandle) ?? "");
  }, [nodeIdRead]);

  const trimmedName = displayName.trim();

  const onSave = async () => {
    if (!trimmedName || saving) return;
    setSaving(true);
    setSaveMessage(null);
    const twitterHandle = sentHandle(handle);
    try {
      const result = await claimNode(trimmedName, twitterHandle);
      if (result.success) {
        writeStorage(STORAGE_KEYS.displayName, trimmedName);
        if (twitterHandle) writeStorage(STORAGE_KEYS.twitterHandle, twitterHandle);
      }
      setSaveMessage({ success: result.success, text: result.success ? result.message : claimMessageText(result.message) });
    } catch (e) {
      setSaveMessage({ success: false, text: scriptErrorMessage(e, "Something went wrong") });
    }
    setSaving(false);
    setTimeout(() => setSaveMessage(null), SAVE_MESSAGE_MS);
  };

  const onToggleAutoStart = async () => {
    try {
      if (autoStart) {
        await autostart.disable();
        setAutoStart(false);
      } else {
        await autostart.enable();
        setAutoStart(true);
      }
    } catch (e) {
      console.error("Auto-start toggle failed:", e);
    }
  };

  const onToggleAutoConnect = () => {
    const next = !autoConnect;
    setAutoConnect(next);
    writeStorage(STORAGE_KEYS.autoConnect, next ? "true" : "false");
  };

  if (isLoading) {
    return <div className="p-6 text-center text-xs text-gray-500">Loading...</div>;
  }

  const nodeId = nodeInfo?.nodeId || null;
  const location = `${nodeInfo?.country || "Unknown"}${nodeInfo?.city ? `, ${nodeInfo.city}` : ""}`;
  const input =
    "w-full rounded border border-gray-200 bg-white px-2 py-1.5 text-xs text-gray-800 placeholder:text-gray-400 select-text";

  return (
    <div className="flex flex-col gap-3 p-3">
      <Card title="Profile">
        <label className="block text-[10px] font-medium text-gray-500" htmlFor="display-name">
          Display Name
        </label>
        <input
          id="display-name"
          className={`${input} mt-1`}
          placeholder="Your name or alias"
          maxLength={30}
          value={displayName}
          onChange={(e) => setDisplayName(e.target.value)}
        />
        <label className="mt-2 block text-[10px] font-medium text-gray-500" htmlFor="twitter-handle">
          Twitter / X Handle
        </label>
        <div className="mt-1 flex items-center rounded border border-gray-200 bg-white focus-within:shadow-[0_0_0_1px_#10b981]">
          <span className="pl-2 text-xs text-gray-400">@</span>
          <input
            id="twitter-handle"
            className="w-full rounded bg-transparent px-1 py-1.5 text-xs text-gray-800 placeholder:text-gray-400 select-text focus:shadow-none"
            placeholder="handle"
            maxLength={20}
            value={handle}
            // The "@" stands in front of the field already: a typed or pasted one is not shown twice.
            onChange={(e) => setHandle(handleFieldText(e.target.value))}
          />
        </div>
        <button
          type="button"
          onClick={() => void onSave()}
          disabled={!trimmedName || saving}
          className="mt-2.5 w-full rounded bg-emerald-600 py-1.5 text-xs font-semibold text-white transition-colors hover:bg-emerald-500 disabled:opacity-40"
        >
          {saving ? "Saving..." : "Save Profile"}
        </button>
        {saveMessage && (
          <p role="status" className={`mt-1.5 text-[10px] break-words ${saveMessage.success ? "text-emerald-600" : "text-red-600"}`}>
            {saveMessage.text}
          </p>
        )}
      </Card>

      <Card>
        <div className="flex items-center justify-between gap-3">
          <div>
            <div className="text-xs font-medium text-gray-700">Start at login</div>
            <div className="text-[10px] text-gray-500">Run probes automatically</div>
          </div>
          <Switch
            on={autoStart}
            disabled={autoStartLoading}
            label={autoStart ? "Disable auto-start" : "Enable auto-start"}
            onToggle={() => void onToggleAutoStart()}
          />
        </div>
        <div className="mt-3 flex items-center justify-between gap-3 border-t border-gray-200 pt-3">
          <div>
            <div className="text-xs font-medium text-gray-700">Auto-connect VPN</div>
            <div className="text-[10px] text-gray-500">Connect to last region on launch</div>
          </div>
          <Switch on={autoConnect} label={autoConnect ? "Disable auto-connect" : "Enable auto-connect"} onToggle={onToggleAutoConnect} />
        </div>
      </Card>

      <Card title="Updates">
        <UpdatesCard {...updater} />
      </Card>

      <Card title="Node Info">
        <InfoRow label="Node ID">
          <Tip text={nodeId ?? "---"}>
            <button
              type="button"
              onClick={() => nodeId && copyNodeId(nodeId)}
              className="max-w-[180px] rounded bg-gray-100 px-1.5 py-0.5 font-mono text-[10px] break-all text-gray-600 hover:bg-gray-200"
            >
              {nodeIdCopied ? "Copied!" : (nodeId ?? "Not registered yet")}
            </button>
          </Tip>
        </InfoRow>
        <InfoRow label="Chat ID">
          {chatId ? (
            <Tip text={chatId}>
              <button
                type="button"
                onClick={() => copyChatId(chatId)}
                className="rounded bg-gray-100 px-1.5 py-0.5 font-mono text-[10px] text-gray-600 hover:bg-gray-200"
              >
                {chatIdCopied ? "Copied!" : chatId.replace(DID_PREFIX, "").slice(0, 12)}
              </button>
            </Tip>
          ) : (
            <span className="text-gray-400 italic">Not registered</span>
          )}
        </InfoRow>
        <InfoRow label="Country">{location}</InfoRow>
        <InfoRow label="Version">
          <span className="font-mono">{nodeInfo?.version || "\u2026"}</span>
        </InfoRow>
      </Card>

      <div className="flex items-center justify-center gap-4 pb-1">
        <button
          type="button"
          onClick={() => void openExternalPage(LEADERBOARD_PAGE)}
          className="flex items-center gap-0.5 text-[11px] text-emerald-600 hover:text-emerald-500"
        >
          Open Dashboard <ExternalLinkIcon size={10} />
        </button>
        <button
          type="button"
          onClick={() => void openExternalPage(PRIVACY_PAGE)}
          className="flex items-center gap-0.5 text-[11px] text-gray-500 hover:text-gray-600"
        >
          Privacy Policy <ExternalLinkIcon size={10} />
        </button>
      </div>
    </div>
  );
}

function UpdatesCard({
  status,
  availableVersion,
  downloadProgress,
  error,
  checkForUpdate,
  downloadAndInstall,
}: ReturnType<typeof useUpdater>) {
  const action = (text: string, onClick: () => void, disabled = false) => (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      className="shrink-0 rounded border border-emerald-600/30 bg-emerald-50 px-2.5 py-1 text-[11px] font-medium text-emerald-600 transition-colors hover:bg-emerald-100 disabled:opacity-40"
    >
      {text}
    </button>
  );
  const line = "text-[11px] text-gray-600";
  switch (status) {
    case "idle":
      return (
        <div className="flex items-center justify-between">
          <span className={line}>Check for updates</span>
          {action("Check Now", () => void checkForUpdate())}
        </div>
      );
    case "checking":
      return (
        <div className="flex items-center justify-between">
          <span className={line}>Checking...</span>
          {action("Checking...", () => {}, true)}
        </div>
      );
    case "upToDate":
      return (
        <div className="flex items-center justify-between">
          <span className="text-[11px] text-emerald-600">Up to date</span>
          {action("Check Again", () => void checkForUpdate())}
        </div>
      );
    case "available":
      return (
        <div className="flex items-center justify-between">
          <span className={line}>v{availableVersion} available</span>
          {action("Update Now", () => void downloadAndInstall())}
        </div>
      );
    case "downloading":
      return (
        <div>
          <div className="flex items-center justify-between text-[11px] text-gray-600">
            <span>Downloading...</span>
            <span className="font-mono">{downloadProgress}%</span>
          </div>
          <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-gray-200">
            <div className="h-full rounded-full bg-emerald-500 transition-[width]" style={{ width: `${Math.min(downloadProgress, 100)}%` }} />
          </div>
        </div>
      );
    case "installing":
      // The download is done and the shell is installing it: the application restarts after.
      return (
        <div>
          <div className="flex items-center justify-between text-[11px] text-gray-600">
            <span>Installing...</span>
            <span className="font-mono">100%</span>
          </div>
          <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-gray-200">
            <div className="h-full w-full animate-pulse rounded-full bg-emerald-500" />
          </div>
          <p className="mt-1.5 text-[10px] text-gray-500">The app restarts when the update is installed</p>
        </div>
      );
    case "ready":
      return (
        <div className="flex items-center justify-between">
          <span className="text-[11px] text-emerald-600">Update ready — restart to apply</span>
          {action("Restart", () => void relaunch().catch(() => {}))}
        </div>
      );
    case "error":
      return (
        <div className="flex items-center justify-between gap-2">
          <span className="min-w-0 text-[11px] break-words text-red-500">{error}</span>
          {action("Retry", () => void checkForUpdate())}
        </div>
      );
  }
}
