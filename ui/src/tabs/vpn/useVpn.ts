import { useCallback, useEffect, useRef, useState } from "react";
import { getVpnRegions, getVpnStatus, startVpn, stopVpn } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import { STORAGE_KEYS, writeStorage } from "../../lib/storage";
import type { VpnRegionResponse, VpnStatusResponse } from "../../lib/types";
import { isTransitional } from "./format";

export const AUTO_CONNECT_DELAY_MS = 1_500;
export const TRANSITION_POLL_MS = 1_000;
export const CONNECTED_POLL_MS = 30_000;

function readAutoConnect(): { enabled: boolean; region: string } | null {
  try {
    const enabled = window.localStorage.getItem(STORAGE_KEYS.autoConnect) === "true";
    const region = window.localStorage.getItem(STORAGE_KEYS.lastRegion) || "auto";
    return { enabled, region };
  } catch {
    return null;
  }
}

export function useVpn() {
  const [vpnStatus, setVpnStatus] = useState<VpnStatusResponse | null>(null);
  const [regions, setRegions] = useState<VpnRegionResponse[]>([]);
  const [regionsLoading, setRegionsLoading] = useState(true);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  // Requests of an unmounted instance run to their end; their results are dropped.
  const live = useRef(true);

  const refresh = useCallback(async () => {
    if (live.current) setError(null);
    try {
      const status = await getVpnStatus();
      if (live.current) setVpnStatus(status);
    } catch (e) {
      if (live.current) setError(errorText(e));
      console.error("Failed to fetch VPN status:", e);
    }
    if (live.current) setIsLoading(false);
  }, []);

  const run = useCallback(
    async (request: () => Promise<VpnStatusResponse>) => {
      if (busy.current) return;
      busy.current = true;
      setError(null);
      try {
        const status = await request();
        if (live.current) setVpnStatus(status);
      } catch (e) {
        await refresh();
        if (live.current) setError(errorText(e));
      } finally {
        busy.current = false;
      }
    },
    [refresh],
  );

  const connect = useCallback(
    (regionId: string) =>
      run(() => {
        writeStorage(STORAGE_KEYS.lastRegion, regionId);
        return startVpn(regionId);
      }),
    [run],
  );

  const disconnect = useCallback(() => run(() => stopVpn()), [run]);

  useEffect(() => {
    live.current = true;
    void refresh().then(() => {
      const auto = readAutoConnect();
      if (!auto?.enabled) return;
      // Not cancelled at unmount: the start-up connect belongs to the node, not the tab.
      setTimeout(async () => {
        try {
          const status = await getVpnStatus();
          if (status.state !== "disconnected") return;
          console.info(`Auto-connecting VPN to ${auto.region}...`);
          const connected = await startVpn(auto.region);
          if (live.current) setVpnStatus(connected);
        } catch (e) {
          console.warn("Auto-connect failed:", e);
        }
      }, AUTO_CONNECT_DELAY_MS);
    });
    getVpnRegions()
      .then(
        (list) => {
          if (live.current) setRegions(Array.isArray(list) ? list : []);
        },
        (e) => console.error("Failed to load regions:", e),
      )
      .finally(() => {
        if (live.current) setRegionsLoading(false);
      });
    return () => {
      live.current = false;
    };
  }, [refresh]);

  const state = vpnStatus?.state;
  useEffect(() => {
    const every = isTransitional(state) ? TRANSITION_POLL_MS : state === "connected" ? CONNECTED_POLL_MS : 0;
    if (!every) return;
    const timer = setInterval(() => void refresh(), every);
    return () => clearInterval(timer);
  }, [state, refresh]);

  return { vpnStatus, regions, regionsLoading, isLoading, error, refresh, connect, disconnect };
}
