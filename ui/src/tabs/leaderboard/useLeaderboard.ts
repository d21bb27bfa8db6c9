import { useEffect } from "react";
import { useRefreshing } from "../../hooks/useRefreshing";
import { getLeaderboard } from "../../lib/commands";
import type { LeaderboardEntry } from "../../lib/types";

export const LEADERBOARD_REFRESH_MS = 60_000;

async function readEntries(): Promise<LeaderboardEntry[]> {
  return (await getLeaderboard())?.entries ?? [];
}

export function useLeaderboard() {
  const {
    value: leaderboard,
    isLoading,
    error,
    refresh,
  } = useRefreshing<LeaderboardEntry[]>(readEntries, [], "leaderboard");

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), LEADERBOARD_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  return { leaderboard, isLoading, error, refresh };
}
