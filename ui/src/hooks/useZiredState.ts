import { useCallback, useEffect, useState } from "react";
import { listen } from "@shell-api/event";
import { getZiredState } from "../lib/commands";
import { errorText } from "../lib/errors";
import type { ZiredStateResponse } from "../lib/types";

export const CYCLE_COMPLETE_EVENT = "zired-cycle-complete";
// Sent by the node after each flip of the pause flag, from the tray or from a page.
export const PAUSE_CHANGED_EVENT = "zired-pause-changed";

export function useZiredState() {
  const [ziredState, setZiredState] = useState<ZiredStateResponse | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    setError(null);
    try {
      setZiredState(await getZiredState());
    } catch (e) {
      setError(errorText(e));
      console.error("Failed to fetch probe state:", e);
    }
    setIsLoading(false);
  }, []);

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

  return { ziredState, isLoading, error, refresh };
}
