// The page's local-storage keys. Every access swallows exceptions: a failed read gives
// the default, a failed write is skipped.
export const STORAGE_KEYS = {
  displayName: "ziveve_display_name",
  twitterHandle: "ziveve_twitter_handle",
  autoConnect: "ziveve_auto_connect",
  lastRegion: "ziveve_last_region",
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
