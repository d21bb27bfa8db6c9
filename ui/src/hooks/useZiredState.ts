import { useCallback, useEffect, useState } from "react";
import { listen } from "@shell-api/event";
import { getZiredState } from "../lib/commands";
import { errorText } from "../lib/errors";
import type { ZiredStateResponse } from "../lib/types";

export const CYCLE_COMPLETE_EVENT = "zired-cycle-complete";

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
    const subscription = listen(CYCLE_COMPLETE_EVENT, () => void refresh());
    subscription.catch(() => {});
    return () => {
      // The subscription may resolve after unmount; unsubscribe whenever it does.
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [refresh]);

  return { ziredState, isLoading, error, refresh };
}
