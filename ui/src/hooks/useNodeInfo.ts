import { useEffect, useState } from "react";
import { getNodeInfo } from "../lib/commands";
import type { NodeInfoResponse } from "../lib/types";
import { adoptNodeId } from "../lib/storage";

export const NODE_INFO_RETRIES = 5;
export const NODE_INFO_RETRY_MS = 2_000;
/** While the node is not registered yet (it keeps trying), its identity is read this often. */
export const NODE_INFO_UNREGISTERED_MS = 10_000;

export function useNodeInfo() {
  const [nodeInfo, setNodeInfo] = useState<NodeInfoResponse | null>(null);
  const [isLoading, setIsLoading] = useState(true);

  useEffect(() => {
    let cancelled = false;
    let retries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const retryLater = () => {
      if (retries >= NODE_INFO_RETRIES) return false;
      retries += 1;
      timer = setTimeout(attempt, NODE_INFO_RETRY_MS);
      return true;
    };

    async function attempt() {
      try {
        const info = await getNodeInfo();
        if (cancelled) return;
        // Before anything is shown of it: what the page keeps of another identity goes first.
        if (info?.nodeId) adoptNodeId(info.nodeId);
        setNodeInfo(info);
        if (!info?.nodeId) {
          // An answer without an identity is what there is to show now; the node registers
          // later on its own, so keep reading until it has.
          setIsLoading(false);
          if (!retryLater()) timer = setTimeout(attempt, NODE_INFO_UNREGISTERED_MS);
          return;
        }
      } catch (e) {
        console.error("Failed to fetch node info:", e);
        if (cancelled) return;
        if (retryLater()) return;
      }
      if (!cancelled) setIsLoading(false);
    }

    void attempt();
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, []);

  return { nodeInfo, isLoading };
}
