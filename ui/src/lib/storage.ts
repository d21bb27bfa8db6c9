// The page's local-storage keys. Every access swallows exceptions: a failed read gives
// the default, a failed write is skipped.
export const STORAGE_KEYS = {
  displayName: "ziveve_display_name",
  twitterHandle: "ziveve_twitter_handle",
  autoConnect: "ziveve_auto_connect",
  lastRegion: "ziveve_last_region",
  /** The node id that the stored display name and handle were claimed for. */
  nodeId: "ziveve_node_id",
} as const;

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the choice is simply not kept
  }
}

export function removeStorage(key: string) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // storage unavailable: nothing was kept
  }
}

/**
 * Files the stored profile under the node id the node reports. When it is another node's (the
 * node's identity was replaced), the old display name and handle, and so the claim they stand
 * for, are forgotten; returns whether they were.
 */
export function adoptNodeId(nodeId: string): boolean {
  const known = readStorage(STORAGE_KEYS.nodeId);
  if (known === nodeId) return false;
  writeStorage(STORAGE_KEYS.nodeId, nodeId);
  // A page that kept a profile before it kept the node id cannot tell: it keeps the profile.
  if (known === null) return false;
  removeStorage(STORAGE_KEYS.displayName);
  removeStorage(STORAGE_KEYS.twitterHandle);
  return true;
}
