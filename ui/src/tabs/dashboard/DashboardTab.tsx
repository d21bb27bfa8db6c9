import { useEffect, useRef, useState } from "react";
import { useZiredState } from "../../hooks/useZiredState";
import { useNodeInfo } from "../../hooks/useNodeInfo";
import { useVpn } from "../vpn/useVpn";
import { fetchNodeStats, forceTest, togglePause } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { countryFlag, formatTimeAgo } from "../../lib/format";
import type { NodeStatsResponse } from "../../lib/types";
import { LoadFailed } from "../../components/LoadFailed";
import { Tip } from "../../components/Tip";
import { STORAGE_KEYS, readStorage } from "../../lib/storage";
import { StatCard } from "../../components/StatCard";
import {
  BanIcon,
  BarChartIcon,
  CheckCircleIcon,
  FlameIcon,
  PauseIcon,
  PlayIcon,
  ShieldIcon,
} from "../../components/icons";

export const STATS_RETRY_MS = 5_000;
export const LAST_CHECK_REFRESH_MS = 15_000;
export const TEST_TIMEOUT_MS = 90_000;
/** While a test runs, the state is read this often, so its figures show as soon as it ends. */
export const TEST_POLL_MS = 2_000;
export const INFO_LINE_MS = 4_000;
export const TEST_ERROR_MS = 4_000;
export const PAUSE_ERROR_MS = 3_000;
export const COPIED_MS = 1_500;

const DASH = "\u2014";

/** The dashboard's line for a refused test. */
export function testFailureText(failure: string): string {
  if (failure.includes("rate") || failure.includes("cooldown") || failure.includes("wait")) {
    return "Please wait 60s between tests";
  }
  return failure.slice(0, 60);
}

/** HH:MM:SS of an RFC 3339 time, in local time. */
function clockTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

/** Why a node that is not registered yet measures nothing, in one sentence. */
export function notRegisteredText(error: string | null | undefined, nextAt: string | null | undefined): string {
  if (!error) return "Not registered yet: registering with the service...";
  return `Not registered yet: the last try failed (${error})${nextAt ? `; next try at ${clockTime(nextAt)}` : ""}.`;
}

export const IDENTITY_REFUSED_TEXT =
  "The service did not accept this node's identity: its results are kept and sent again on later checks.";

export function pendingText(batches: number): string {
  return `${batches} ${batches === 1 ? "batch" : "batches"} of results waiting to be sent`;
}

/** The end of a test cycle, as the state read after it tells it. */
export function testEndText(state: { lastCycleOffline?: boolean; lastReported?: boolean; identityRefused?: boolean; totalProbed?: number }): string {
  if (state.lastCycleOffline) return "No network — nothing was measured";
  if (state.lastReported !== false) return `Done! ${state.totalProbed ?? 0} domains probed`;
  if (state.identityRefused) return "Not delivered: the service did not accept this node's identity; the results are kept";
  return "Not delivered: the results are kept and sent again later";
}

function vpnLine(state: string, regionName: string | null): { text: string; color: string; frame: string } {
  switch (state) {
    case "connected":
      return { text: `● ${regionName || "Connected"}`, color: "text-emerald-600", frame: "border-emerald-200 bg-emerald-50" };
    case "disconnected":
      return { text: "○ Off", color: "text-gray-400", frame: "border-gray-200 bg-gray-50" };
    case "error":
      return { text: "● Error", color: "text-red-500", frame: "border-red-200 bg-red-50" };
    default: {
      const frame = ["provisioning", "connecting", "disconnecting"].includes(state)
        ? "border-amber-200 bg-amber-50"
        : "border-gray-200 bg-gray-50";
      return { text: `● ${state.charAt(0).toUpperCase()}${state.slice(1)}...`, color: "text-amber-500", frame };
    }
  }
}

function LoadingView() {
  const frame = "rounded-lg border border-gray-200 bg-gray-50";
  return (
    <div className="flex animate-pulse flex-col gap-3 p-3" aria-busy="true">
      <div className="grid grid-cols-2 gap-2">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className={`${frame} flex flex-col gap-1.5 px-3 py-2.5`}>
            <div className="h-3 w-8 rounded bg-gray-200" />
            <div className="h-5 w-14 rounded bg-gray-200" />
            <div className="h-2.5 w-16 rounded bg-gray-200" />
          </div>
        ))}
      </div>
      <div className={`${frame} p-3`}>
        <div className="h-3.5 w-32 rounded bg-gray-200" />
      </div>
      <div className={`${frame} p-3`}>
        <div className="h-3.5 w-40 rounded bg-gray-200" />
      </div>
    </div>
  );
}

export function DashboardTab({ navigate }: { navigate: (tab: string) => void }) {
  const { ziredState, isLoading: stateLoading, error: stateError, refresh } = useZiredState();
  const { nodeInfo, isLoading: infoLoading } = useNodeInfo();
  const { vpnStatus } = useVpn();

  const [stats, setStats] = useState<NodeStatsResponse | null>(null);
  const [statsUnavailable, setStatsUnavailable] = useState(false);
  const lastGoodStats = useRef<NodeStatsResponse | null>(null);
  const [lastCheck, setLastCheck] = useState("Never");
  const [testing, setTesting] = useState(false);
  const testingRef = useRef(false);
  testingRef.current = testing;
  const previousCycles = useRef<number | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);

  const cyclesCompleted = ziredState?.cyclesCompleted;
  const totalProbed = ziredState?.totalProbed;
  const lastCycleAt = ziredState?.lastCycleAt;

  useEffect(() => {
    const showStats = (s: NodeStatsResponse) => {
      setStats(s);
      lastGoodStats.current = s;
      setStatsUnavailable(false);
    };
    fetchNodeStats().then(showStats, () => {
      if (lastGoodStats.current) {
        setTimeout(() => fetchNodeStats().then(showStats, () => {}), STATS_RETRY_MS);
      } else {
        setStatsUnavailable(true);
      }
    });
  }, [cyclesCompleted]);

  const lastCycleOffline = ziredState?.lastCycleOffline ?? false;
  const lastReported = ziredState?.lastReported;
  const identityRefused = ziredState?.identityRefused ?? false;
  useEffect(() => {
    if (testing && previousCycles.current != null && cyclesCompleted != null && cyclesCompleted > previousCycles.current) {
      setTesting(false);
      setInfo(testEndText({ lastCycleOffline, lastReported, identityRefused, totalProbed }));
      setTimeout(() => setInfo(null), INFO_LINE_MS);
    }
    previousCycles.current = cyclesCompleted ?? null;
  }, [cyclesCompleted, totalProbed, testing, lastCycleOffline, lastReported, identityRefused]);

  // The test cycle sends no event when it ends: read the state until its count shows up.
  useEffect(() => {
    if (!testing) return;
    const timer = setInterval(() => void refresh(), TEST_POLL_MS);
    return () => clearInterval(timer);
  }, [testing, refresh]);

  useEffect(() => {
    const update = () => setLastCheck(formatTimeAgo(lastCycleAt));
    update();
    const timer = setInterval(update, LAST_CHECK_REFRESH_MS);
    return () => clearInterval(timer);
  }, [lastCycleAt]);

  const onTogglePause = async () => {
    try {
      await togglePause();
    } catch {
      setError("Failed to toggle pause");
      setTimeout(() => setError(null), PAUSE_ERROR_MS);
    }
    await refresh();
  };

  const onTestNow = async () => {
    setTesting(true);
    setInfo(null);
    setError(null);
    try {
      await forceTest();
      setInfo("Test started — probing ~60 domains...");
      setTimeout(() => {
        if (testingRef.current) setInfo(null);
        setTesting(false);
      }, TEST_TIMEOUT_MS);
    } catch (e) {
      setTesting(false);
      setError(testFailureText(errorText(e)));
      setTimeout(() => setError(null), TEST_ERROR_MS);
    }
  };

  const nodeId = nodeInfo?.nodeId || null;
  const onCopy = async () => {
    if (!nodeId) return;
    try {
      await navigator.clipboard.writeText(nodeId);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // nothing to show for a refused clipboard
    }
  };

  if (stateLoading || infoLoading) return <LoadingView />;

  if (stateError && !ziredState) {
    return (
      <LoadFailed
        className="flex h-full flex-col items-center justify-center gap-3 p-6"
        message="Failed to load probe state"
        onRetry={() => void refresh()}
      />
    );
  }

  const probed = ziredState?.totalProbed ?? 0;
  const blocked = ziredState?.totalBlocked ?? 0;
  // Only probes that reached their site unblocked are accessible: errors are neither.
  const accessible = Math.max(0, probed - blocked - (ziredState?.totalErrors ?? 0));
  const lastErrors = ziredState?.lastCycleErrors ?? 0;
  const paused = ziredState?.paused ?? false;
  const recent = ziredState?.recentBlocked ?? [];
  const rank = stats?.rank;
  const vpn = vpnStatus ? vpnLine(vpnStatus.state, vpnStatus.regionName) : null;
  // The node says so only while the VPN is still on.
  const pausedByVpn = ziredState?.pausedByVpn ?? false;
  // A display name is stored only after a successful claim (and forgotten when the node's identity changes).
  const claimed = !!readStorage(STORAGE_KEYS.displayName);
  const registered = ziredState?.registered ?? true;
  const pendingBatches = ziredState?.pendingBatches ?? 0;
  const row = "flex items-center justify-between rounded-lg border border-gray-200 bg-gray-50 px-3 py-2";

  return (
    <div className="flex min-h-full flex-col gap-3 p-3">
      <div className="grid grid-cols-2 gap-2">
        <StatCard icon={CheckCircleIcon} type="green" label="Accessible" value={accessible} />
        <StatCard icon={BanIcon} type="red" label="Blocked" value={blocked} />
        <StatCard icon={BarChartIcon} type="blue" label="Total Probes" value={probed} />
        <StatCard icon={FlameIcon} type="orange" label="Day Streak" value={statsUnavailable ? DASH : (stats?.streakDays ?? 0)} />
      </div>

      {!registered ? (
        <p role="status" className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-[11px] text-amber-700">
          {notRegisteredText(ziredState?.registrationError, ziredState?.nextRegistrationAt)}
        </p>
      ) : identityRefused ? (
        <p role="status" className="rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-[11px] text-red-700">
          {IDENTITY_REFUSED_TEXT}
        </p>
      ) : pausedByVpn ? (
        <p role="status" className="rounded-lg border border-sky-200 bg-sky-50 px-3 py-2 text-[11px] text-sky-800">
          <span className="font-semibold">Measurement paused</span> while the VPN is on: nothing is measured or sent
          until it disconnects.
        </p>
      ) : lastCycleOffline ? (
        <p role="status" className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-[11px] text-amber-700">
          <span className="font-semibold">No network</span> — the last check found this machine offline: nothing was
          measured or sent.
        </p>
      ) : (
        lastErrors > 0 && (
          <p role="status" className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-[11px] text-amber-700">
            <span className="font-semibold">
              {lastErrors} {lastErrors === 1 ? "error" : "errors"}
            </span>{" "}
            in the last check: not reached, counted neither accessible nor blocked.
          </p>
        )
      )}

      {pendingBatches > 0 && <p className="text-center text-[10px] text-amber-700">{pendingText(pendingBatches)}</p>}

      {recent.length > 0 && (
        <section className="rounded-lg border border-red-100 bg-red-50/50 p-3">
          <h2 className="mb-1.5 text-[10px] font-semibold tracking-wider text-red-400 uppercase">Recently Blocked</h2>
          <ul className="flex max-h-[120px] flex-col gap-1 overflow-y-auto">
            {recent.map((item, i) => (
              <li key={`${item.domain}-${i}`} className="flex items-center justify-between gap-2">
                <Tip text={item.domain}>
                  <span className="max-w-[160px] truncate text-[11px] font-medium text-gray-700">{item.domain}</span>
                </Tip>
                <span className="rounded bg-red-100 px-1.5 py-0.5 font-mono text-[9px] text-red-600">{item.blockType}</span>
              </li>
            ))}
          </ul>
        </section>
      )}

      <div className={row}>
        <span className="flex items-baseline gap-1">
          <span className="text-sm font-semibold text-emerald-600">
            {statsUnavailable ? DASH : (stats?.contestPoints ?? 0).toLocaleString()}
          </span>
          <span className="text-[10px] text-gray-500">points</span>
        </span>
        <span className="text-[10px] text-gray-500">Last check: {lastCheck}</span>
      </div>

      <div className={row}>
        <span className="flex min-w-0 items-center gap-1.5">
          <span className="text-sm leading-none">{countryFlag(nodeInfo?.country)}</span>
          <span className="text-xs font-medium text-gray-700">{nodeInfo?.country || DASH}</span>
          {nodeInfo?.city && <span className="truncate text-[10px] text-gray-500">{nodeInfo.city}</span>}
        </span>
        <Tip text={nodeId ?? "No ID"}>
          <button
            type="button"
            onClick={() => void onCopy()}
            className="max-w-[140px] truncate rounded bg-gray-100 px-1.5 py-0.5 font-mono text-[10px] text-gray-500 hover:bg-gray-200"
          >
            {copied ? "Copied!" : nodeId ? `${nodeId.slice(0, 12)}...` : "---"}
          </button>
        </Tip>
      </div>

      {vpn && (
        <button
          type="button"
          onClick={() => navigate("vpn")}
          className={`flex w-full items-center justify-between rounded-lg border px-3 py-2 transition-opacity hover:opacity-80 ${vpn.frame}`}
        >
          <span className="flex items-center gap-1.5 text-xs font-medium text-gray-700">
            <ShieldIcon size={12} /> VPN
          </span>
          <span className={`text-[10px] font-bold tracking-wide uppercase ${vpn.color}`}>{vpn.text}</span>
        </button>
      )}

      {nodeId && !rank && !claimed && (
        <button
          type="button"
          onClick={() => navigate("settings")}
          className="rounded-lg border border-dashed border-emerald-200 bg-emerald-50 px-3 py-2 text-center transition-colors hover:bg-emerald-100"
        >
          <div className="text-[11px] text-emerald-600">Claim your node to appear on the leaderboard</div>
          <div className="text-[10px] text-gray-500">Go to Settings to set your display name</div>
        </button>
      )}
      {!!rank && (
        <p className="text-center text-[10px] text-gray-500">
          Leaderboard rank: <span className="font-medium text-gray-700">#{rank}</span>
        </p>
      )}
      {/* The controls stay at the foot of the tab whatever comes and goes above them, so that a
          second click at the same place finds the same button. */}
      <div className="sticky bottom-0 -mx-3 mt-auto -mb-3 border-t border-gray-200 bg-white px-3 pt-2">
        <div className="flex gap-2">
          <button
            type="button"
            onClick={() => void onTogglePause()}
            className={`flex flex-1 items-center justify-center gap-1 rounded py-2 text-xs font-medium transition-colors ${
              paused ? "bg-emerald-600 text-white hover:bg-emerald-500" : "bg-gray-100 text-gray-700 hover:bg-gray-200"
            }`}
          >
            {paused ? (
              <>
                <PlayIcon size={12} /> Resume
              </>
            ) : (
              <>
                <PauseIcon size={12} /> Pause
              </>
            )}
          </button>
          <Tip text="Run a censorship probe on ~60 domains">
            <button
              type="button"
              onClick={() => void onTestNow()}
              disabled={testing}
              className="flex-1 rounded border border-emerald-600/30 bg-emerald-50 py-2 text-xs font-medium text-emerald-600 transition-colors hover:bg-emerald-100 disabled:opacity-40"
            >
              {testing ? "Testing..." : "Test Now"}
            </button>
          </Tip>
        </div>
        {/* One line is kept for the info and error lines (the error first while both are set), so
            that neither moves the buttons when it comes or goes. */}
        <div className="flex min-h-4 items-center justify-center" aria-live="polite">
          {error ? (
            <p className="text-center text-[10px] text-red-600">{error}</p>
          ) : (
            info && (
              <p className={`text-center text-[10px] font-medium ${info.startsWith("No network") || info.startsWith("Not delivered") ? "text-amber-600" : "text-emerald-600"}`}>
                {info}
              </p>
            )
          )}
        </div>
      </div>
    </div>
  );
}
