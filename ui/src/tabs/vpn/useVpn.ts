import { useCallback, useEffect, useMemo, useRef, useState } from "react";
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

type Kind = "connect" | "disconnect";

/** A refused or failed request, with the state the status read after it found. */
interface RequestFailure {
  text: string;
  state: string | null;
}

// While a request of this instance is under way, a record that still shows the state from
// before it (read before the node took the request up) says what the node is doing instead:
// the connect is provisioning, the disconnect is disconnecting.
function shownStatus(
  status: VpnStatusResponse | null,
  inFlight: Record<Kind, number>,
): VpnStatusResponse | null {
  if (!status) return status;
  if (inFlight.disconnect > 0 && (status.state === "connected" || status.state === "error"))
    return { ...status, state: "disconnecting" };
  if (inFlight.connect > 0 && (status.state === "disconnected" || status.state === "error"))
    return { ...status, state: "provisioning" };
  return status;
}

export function useVpn() {
  const [status, setStatus] = useState<VpnStatusResponse | null>(null);
  const [regions, setRegions] = useState<VpnRegionResponse[]>([]);
  const [regionsLoading, setRegionsLoading] = useState(true);
  const [isLoading, setIsLoading] = useState(true);
  const [readError, setReadError] = useState<string | null>(null);
  const [requestError, setRequestError] = useState<RequestFailure | null>(null);
  // start_vpn and stop_vpn calls of this instance still waiting for their reply.
  const [inFlight, setInFlight] = useState<Record<Kind, number>>({ connect: 0, disconnect: 0 });
  const busy = useRef<Record<Kind, boolean>>({ connect: false, disconnect: false });
  // Requests of an unmounted instance run to their end; their results are dropped.
  const live = useRef(true);

  const track = useCallback(async <T>(kind: Kind, request: Promise<T>): Promise<T> => {
    const bump = (by: number) => {
      if (live.current) setInFlight((n) => ({ ...n, [kind]: n[kind] + by }));
    };
    bump(1);
    try {
      return await request;
    } finally {
      bump(-1);
    }
  }, []);

  // A refusal stays shown while the state it was given in lasts: the polls of a connect under
  // way must not wipe "Cannot disconnect while Connecting".
  const store = useCallback((record: VpnStatusResponse) => {
    if (!live.current) return;
    setStatus(record);
    setRequestError((f) => (f && f.state !== record.state ? null : f));
  }, []);

  const read = useCallback(async (): Promise<VpnStatusResponse | null> => {
    if (live.current) setReadError(null);
    let record: VpnStatusResponse | null = null;
    try {
      record = await getVpnStatus();
      store(record);
    } catch (e) {
      if (live.current) setReadError(errorText(e));
      console.error("Failed to fetch VPN status:", e);
    }
    if (live.current) setIsLoading(false);
    return record;
  }, [store]);

  const refresh = useCallback(async () => {
    await read();
  }, [read]);

  const run = useCallback(
    async (kind: Kind, request: () => Promise<VpnStatusResponse>) => {
      // A connect waits for nothing of this instance to be under way. A disconnect may go out
      // while a connect is under way: the node answers it (while provisioning or connecting it
      // refuses, and the tab shows why) instead of the click being dropped unseen.
      if (busy.current.disconnect || (kind === "connect" && busy.current.connect)) return;
      busy.current[kind] = true;
      setReadError(null);
      setRequestError(null);
      try {
        store(await track(kind, request()));
      } catch (e) {
        const after = await read();
        if (live.current) setRequestError({ text: errorText(e), state: after?.state ?? null });
      } finally {
        busy.current[kind] = false;
      }
    },
    [read, store, track],
  );

  const connect = useCallback(
    (regionId: string) =>
      run("connect", () => {
        writeStorage(STORAGE_KEYS.lastRegion, regionId);
        return startVpn(regionId);
      }),
    [run],
  );

  const disconnect = useCallback(() => run("disconnect", () => stopVpn()), [run]);

  useEffect(() => {
    live.current = true;
    void read().then(() => {
      const auto = readAutoConnect();
      if (!auto?.enabled) return;
      // Not cancelled at unmount: the start-up connect belongs to the node, not the tab.
      setTimeout(async () => {
        try {
          const current = await getVpnStatus();
          if (current.state !== "disconnected") return;
          console.info(`Auto-connecting VPN to ${auto.region}...`);
          // Shown and polled as it runs, like a connect of the user's, without the busy mark.
          store(await track("connect", startVpn(auto.region)));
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
  }, [read, store, track]);

  const vpnStatus = useMemo(() => shownStatus(status, inFlight), [status, inFlight]);
  const state = vpnStatus?.state;
  useEffect(() => {
    const every = isTransitional(state) ? TRANSITION_POLL_MS : state === "connected" ? CONNECTED_POLL_MS : 0;
    if (!every) return;
    const timer = setInterval(() => void read(), every);
    return () => clearInterval(timer);
  }, [state, read]);

  const error = requestError?.text ?? readError;
  return { vpnStatus, regions, regionsLoading, isLoading, error, refresh, connect, disconnect };
}
