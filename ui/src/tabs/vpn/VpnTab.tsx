import { useEffect, useRef, useState, type ReactNode } from "react";
import { invoke } from "@shell-api/core";
import { useZiredState } from "../../hooks/useZiredState";
import type { VpnStatusResponse } from "../../lib/types";
import {
  CLEANUP_HINT,
  classifyVpnError,
  formatBytes,
  formatDuration,
  formatPackets,
  formatTimeLeft,
  isCleanupPending,
  isTransitional,
  orderRegions,
  type TimeLeft,
} from "./format";
import { useVpn } from "./useVpn";
import { Switch } from "../../components/Switch";

export const RECONNECT_LIMIT = 3;
export const RECONNECT_BASE_DELAY_MS = 2_000;
export const EXPIRED_BANNER_MS = 5_000;
export const REGION_SWITCH_DELAY_MS = 1_500;

const STATE_LABELS: Record<string, { label: string; color: string }> = {
  disconnected: { label: "DISCONNECTED", color: "text-gray-400" },
  provisioning: { label: "PROVISIONING...", color: "text-amber-500" },
  connecting: { label: "CONNECTING...", color: "text-amber-500" },
  connected: { label: "CONNECTED", color: "text-emerald-600" },
  disconnecting: { label: "DISCONNECTING...", color: "text-amber-500" },
  error: { label: "ERROR", color: "text-red-500" },
};
const UNKNOWN_STATE = { label: "UNKNOWN", color: "text-gray-400" };

const reconnectingMessage = (attempt: number) => `Reconnecting (${attempt}/${RECONNECT_LIMIT})...`;
const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function ErrorBlock({ error }: { error: string }) {
  const classified = classifyVpnError(error);
  return (
    <div className="text-[11px] text-red-500">
      <p className="break-words">{classified.text}</p>
      {classified.kind === "cleanup" && <p className="mt-1 font-medium">{CLEANUP_HINT}</p>}
      {classified.kind === "admin" && (
        <button
          type="button"
          onClick={() => void invoke("restart_elevated").catch(() => {})}
          className="mt-1.5 rounded border border-red-200 bg-white px-2 py-1 text-[10px] font-medium text-red-600 hover:bg-red-50"
        >
          Restart as Administrator
        </button>
      )}
    </div>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-baseline justify-between gap-3 text-[11px]">
      <span className="shrink-0 text-gray-500">{label}</span>
      <span className="min-w-0 truncate text-right font-medium text-gray-700">{children}</span>
    </div>
  );
}

interface EndedAttempt {
  attempt: number;
  generation: number;
}

export function VpnTab() {
  const { vpnStatus, regions, regionsLoading, isLoading, error, connect, disconnect } = useVpn();
  const { ziredState, refresh: refreshZired } = useZiredState();

  const [selectedRegion, setSelectedRegion] = useState("auto");
  const [reconnectMessage, setReconnectMessage] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const [expiredBanner, setExpiredBanner] = useState(false);
  const [autoReconnect, setAutoReconnect] = useState(true);
  const [endedAttempt, setEndedAttempt] = useState<EndedAttempt | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const lastSessionRegion = useRef("auto");
  const wasConnected = useRef(false);
  const attemptCount = useRef(0);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bannerTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const switchingRef = useRef(false);
  // Bumped by every Cancel: an attempt started before it ends the chain when it fails.
  const cancelGeneration = useRef(0);
  const statusRef = useRef<VpnStatusResponse | null>(null);
  const autoReconnectRef = useRef(autoReconnect);
  const mounted = useRef(true);

  statusRef.current = vpnStatus;
  autoReconnectRef.current = autoReconnect;
  const state = vpnStatus?.state ?? "disconnected";
  const connected = state === "connected";
  // What a teardown left may still block the network: Disconnect runs the clean-up again.
  const cleanupPending = state === "error" && isCleanupPending(vpnStatus?.error);
  const transitional = isTransitional(state);

  if (vpnStatus?.regionId) lastSessionRegion.current = vpnStatus.regionId;

  const cancelTimer = () => {
    if (reconnectTimer.current) clearTimeout(reconnectTimer.current);
    reconnectTimer.current = null;
  };

  const startAttempt = (attempt: number) => {
    attemptCount.current = attempt;
    setReconnectMessage(reconnectingMessage(attempt));
    const generation = cancelGeneration.current;
    reconnectTimer.current = setTimeout(async () => {
      reconnectTimer.current = null;
      await connect(lastSessionRegion.current);
      // Judged by the effect below, after the state change this connect brought is handled.
      if (mounted.current) setEndedAttempt({ attempt, generation });
    }, RECONNECT_BASE_DELAY_MS * 2 ** (attempt - 1));
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      cancelTimer();
      if (bannerTimer.current) clearTimeout(bannerTimer.current);
    };
  }, []);

  // Reacts to the state and the switch. Declared before the attempt judge so that, in a
  // commit that carries both, the state is handled first.
  useEffect(() => {
    cancelTimer();
    if (state === "connected") {
      wasConnected.current = true;
      attemptCount.current = 0;
      setReconnectMessage(null);
      return;
    }
    if (state === "disconnected" && wasConnected.current) {
      if (!switchingRef.current) {
        setExpiredBanner(true);
        if (bannerTimer.current) clearTimeout(bannerTimer.current);
        bannerTimer.current = setTimeout(() => setExpiredBanner(false), EXPIRED_BANNER_MS);
      }
      if (autoReconnect) {
        wasConnected.current = false;
        startAttempt(1);
      }
    }
  }, [state, autoReconnect]);

  useEffect(() => {
    if (!endedAttempt) return;
    const { attempt, generation } = endedAttempt;
    if (statusRef.current?.state === "connected") return;
    if (!autoReconnectRef.current || generation !== cancelGeneration.current) return;
    if (attempt < RECONNECT_LIMIT) {
      startAttempt(attempt + 1);
    } else {
      setReconnectMessage(`Reconnect failed after ${RECONNECT_LIMIT} attempts`);
      attemptCount.current = 0;
    }
  }, [endedAttempt]);

  // Whether probes run outside the tunnel follows the VPN's state: read it again on each change.
  const probeStateFor = useRef(state);
  useEffect(() => {
    if (probeStateFor.current === state) return;
    probeStateFor.current = state;
    void refreshZired();
  }, [state, refreshZired]);

  const connectedAt = vpnStatus?.connectedAt;
  useEffect(() => {
    setNow(Date.now());
    if (!connectedAt) return;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [connectedAt]);

  const cancelReconnect = () => {
    cancelGeneration.current += 1;
    wasConnected.current = false;
    attemptCount.current = 0;
    setReconnectMessage(null);
    cancelTimer();
    const current = statusRef.current?.state;
    if (current === "provisioning" || current === "connecting" || current === "connected") void disconnect();
  };

  const onMainButton = () => {
    attemptCount.current = 0;
    setReconnectMessage(null);
    if (connected || cleanupPending) {
      wasConnected.current = false;
      cancelTimer();
      void disconnect();
    } else {
      void connect(selectedRegion);
    }
  };

  const onRegionClick = (regionId: string) => {
    setSelectedRegion(regionId);
    if (!connected || regionId === vpnStatus?.regionId || switchingRef.current) return;
    switchingRef.current = true;
    setSwitching(true);
    wasConnected.current = false;
    attemptCount.current = 0;
    setReconnectMessage(null);
    cancelTimer();
    // Connect only once the old tunnel is down (and no sooner than the usual pause), so the
    // connect is never dropped while the disconnect is still under way.
    void Promise.all([disconnect(), delay(REGION_SWITCH_DELAY_MS)]).then(() => {
      switchingRef.current = false;
      if (mounted.current) setSwitching(false);
      void connect(regionId);
    });
  };

  if (isLoading) {
    return <div className="p-6 text-center text-xs text-gray-500">Loading VPN...</div>;
  }

  const label = STATE_LABELS[state] ?? UNKNOWN_STATE;
  const duration = connectedAt ? formatDuration(connectedAt, now) : "\u2014";
  const timeLeft: TimeLeft = connectedAt ? formatTimeLeft(vpnStatus?.expiresAt, now) : { text: "", urgent: false };
  const stats = vpnStatus?.tunnelStats;
  const ordered = orderRegions(regions);
  const listDisabled = transitional || switching;

  return (
    <div className="flex flex-col gap-3 p-3">
      <section className="rounded-lg border border-gray-200 bg-gray-50 p-3">
        <div className="flex items-center justify-between">
          <span className="text-xs font-semibold text-gray-700">VPN Status</span>
          <span className={`text-[11px] font-bold tracking-wide ${label.color}`}>● {label.label}</span>
        </div>
        {connected && (
          <div className="mt-2 flex flex-col gap-1">
            <Row label="Region">{vpnStatus?.regionName || vpnStatus?.regionId || "\u2014"}</Row>
            <Row label="Endpoint">
              <span className="font-mono">{vpnStatus?.endpoint || "\u2014"}</span>
            </Row>
            <Row label="Duration">{duration}</Row>
            {timeLeft.text && (
              <Row label="Session">
                <span className={timeLeft.urgent ? "font-bold text-amber-600" : undefined}>
                  {timeLeft.text}
                  {timeLeft.urgent && autoReconnect && " · will reconnect"}
                </span>
              </Row>
            )}
            {vpnStatus?.physicalInterface && ziredState && !ziredState.pausedByVpn && (
              <Row label="Zired NIC">
                <span className="text-emerald-600">{vpnStatus.physicalInterface} (split-tunnel)</span>
              </Row>
            )}
          </div>
        )}
        {vpnStatus?.notice && (
          <p role="status" className="mt-2 text-[11px] text-amber-700">
            {vpnStatus.notice}
          </p>
        )}
        {state === "error" && vpnStatus?.error && (
          <div className="mt-2">
            <ErrorBlock error={vpnStatus.error} />
          </div>
        )}
      </section>

      {expiredBanner && !connected && !transitional && (
        <div role="status" className="flex items-center gap-1.5 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-[11px] text-amber-700">
          <span aria-hidden="true">⏱</span>
          <span>
            <span className="font-semibold">Session expired</span>
            {autoReconnect && " — reconnecting..."}
          </span>
        </div>
      )}

      {connected && stats && (
        <div className="grid grid-cols-2 gap-2">
          <div className="rounded-lg border border-gray-200 bg-gray-50 px-3 py-2">
            <div className="text-[10px] text-gray-500">Uploaded</div>
            <div className="text-sm font-semibold text-blue-600">{formatBytes(stats.txBytes)}</div>
            <div className="text-[9px] text-gray-400">{formatPackets(stats.txPackets)}</div>
          </div>
          <div className="rounded-lg border border-gray-200 bg-gray-50 px-3 py-2">
            <div className="text-[10px] text-gray-500">Downloaded</div>
            <div className="text-sm font-semibold text-emerald-600">{formatBytes(stats.rxBytes)}</div>
            <div className="text-[9px] text-gray-400">{formatPackets(stats.rxPackets)}</div>
          </div>
        </div>
      )}

      {!connected && !transitional && (
        <div className="flex items-center gap-1.5 rounded-lg border border-emerald-100 bg-emerald-50 px-3 py-2 text-[10px] text-emerald-700">
          <span aria-hidden="true" className="text-emerald-500">●</span>
          <span>Built-in WireGuard — no external tools needed</span>
        </div>
      )}

      <section>
        <h2 className="mb-1.5 text-[10px] font-semibold tracking-wider text-gray-500 uppercase">
          {connected ? "Switch Region" : "Select Region"}
        </h2>
        <ul
          aria-disabled={listDisabled}
          className={`max-h-[180px] overflow-y-auto rounded-lg border border-gray-200 ${
            listDisabled ? "pointer-events-none opacity-50" : ""
          }`}
        >
          {ordered.length === 0 && (
            // The list's own height while the regions load, so that what is below it (the
            // Connect and Disconnect button) stays where the user is about to click it.
            <li className="flex h-[178px] items-center justify-center text-[11px] text-gray-400">
              {regionsLoading ? "Loading regions…" : "No regions available"}
            </li>
          )}
          {ordered.map((region) => {
            const isConnectedRow = connected && vpnStatus?.regionId === region.id;
            const isSelected = region.id === selectedRegion;
            const tone = isConnectedRow
              ? "bg-emerald-100 text-emerald-700"
              : isSelected
                ? "bg-emerald-50 text-emerald-700"
                : "text-gray-600 hover:bg-gray-50";
            return (
              <li key={region.id} className="border-b border-gray-100 last:border-b-0">
                <button
                  type="button"
                  disabled={listDisabled}
                  aria-pressed={isSelected}
                  onClick={() => onRegionClick(region.id)}
                  className={`flex w-full items-center justify-between px-3 py-1.5 text-left text-[11px] transition-colors ${tone}`}
                >
                  <span className="truncate font-medium">{region.id === "auto" ? "⚡ Auto (ML)" : region.name}</span>
                  <span className="shrink-0 pl-2 text-[10px] opacity-80">
                    {isConnectedRow ? "● Connected" : region.country}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      </section>

      {!transitional && (
        <div className="flex items-center justify-between text-[11px] text-gray-600">
          <span>Auto-reconnect on expiry</span>
          <Switch on={autoReconnect} label="Auto-reconnect on expiry" onToggle={() => setAutoReconnect((on) => !on)} />
        </div>
      )}

      {reconnectMessage && (
        <div role="status" className="flex items-center justify-between gap-2 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-[11px] text-amber-700">
          <span>
            <span aria-hidden="true">↻ </span>
            {reconnectMessage}
          </span>
          <button type="button" onClick={cancelReconnect} className="rounded px-1.5 py-0.5 text-[10px] font-medium text-amber-700 hover:bg-amber-100">
            Cancel
          </button>
        </div>
      )}

      {reconnectMessage ? (
        <button
          type="button"
          onClick={cancelReconnect}
          className={`w-full rounded-lg border bg-white py-2 text-xs font-semibold ${
            transitional ? "border-red-200 text-red-600 hover:bg-red-50" : "border-amber-200 text-amber-600 hover:bg-amber-50"
          }`}
        >
          Cancel Reconnect
        </button>
      ) : transitional ? (
        <button type="button" disabled className="w-full cursor-wait rounded-lg bg-gray-100 py-2 text-xs font-semibold text-gray-400">
          {label.label}
        </button>
      ) : connected || cleanupPending ? (
        <button
          type="button"
          onClick={onMainButton}
          className="w-full rounded-lg border border-red-200 bg-white py-2 text-xs font-semibold text-red-600 hover:bg-red-50"
        >
          Disconnect
        </button>
      ) : (
        <button
          type="button"
          onClick={onMainButton}
          className="w-full rounded-lg bg-emerald-600 py-2 text-xs font-semibold text-white hover:bg-emerald-500"
        >
          Connect
        </button>
      )}

      {error && !vpnStatus?.error && <ErrorBlock error={error} />}

      {connected && ziredState && ziredState.pausedByVpn && (
        <section role="status" className="rounded-lg border border-sky-200 bg-sky-50 p-3">
          <div className="text-[11px] font-semibold text-sky-800">Measurement Paused</div>
          <div className="mt-1 text-[10px] text-sky-800">
            Measurement is paused while the VPN is on: probes outside the tunnel cannot reach your own network, so
            nothing is measured or sent until the VPN disconnects.
          </div>
        </section>
      )}
      {connected && ziredState && !ziredState.pausedByVpn && (
        <section className="rounded-lg border border-emerald-200 bg-emerald-50 p-3">
          <div className="text-[11px] font-semibold text-emerald-700">Split-Tunnel Probing Active</div>
          <div className="mt-1 text-[10px] text-emerald-700">
            {ziredState.lastCycleBlocked} / {ziredState.lastCycleProbed} blocked
            <span className="mx-1">·</span>
            {ziredState.cyclesCompleted} cycles
          </div>
          <div className="mt-1 text-[10px] text-emerald-600/80">Probes bypass VPN to measure your real network censorship.</div>
        </section>
      )}
    </div>
  );
}
