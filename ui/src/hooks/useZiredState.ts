import { useEffect } from "react";
import { listen } from "@shell-api/event";
import { getZiredState } from "../lib/commands";
import type { ZiredStateResponse } from "../lib/types";
import { useRefreshing } from "./useRefreshing";

export const CYCLE_COMPLETE_EVENT = "zired-cycle-complete";
// Sent by the node after each flip of the pause flag, from the tray or from a page.
export const PAUSE_CHANGED_EVENT = "zired-pause-changed";
/** While the node is not registered yet, its state is read this often: registration sends no event. */
export const UNREGISTERED_POLL_MS = 3_000;

export function useZiredState() {
  const {
    value: ziredState,
    isLoading,
    error,
    refresh,
  } = useRefreshing<ZiredStateResponse | null>(getZiredState, null, "probe state");

  useEffect(() => {
    void refresh();
    const subscriptions = [CYCLE_COMPLETE_EVENT, PAUSE_CHANGED_EVENT].map((event) => {
      const subscription = listen(event, () => void refresh());
      subscription.catch(() => {});
      return subscription;
    });
    return () => {
      // A subscription may resolve after unmount; unsubscribe whenever it does.
      for (const s of subscriptions) s.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [refresh]);

  const unregistered = ziredState?.registered === false;
  useEffect(() => {
    if (!unregistered) return;
    const timer = setInterval(() => void refresh(), UNREGISTERED_POLL_MS);
    return () => clearInterval(timer);
  }, [unregistered, refresh]);

  return { ziredState, isLoading, error, refresh };
}
