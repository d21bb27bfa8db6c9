import { useCallback, useEffect, useState } from "react";
import { getLeaderboard } from "../../lib/commands";
import { errorText } from "../../lib/errors";
import type { LeaderboardEntry } from "../../lib/types";

export const LEADERBOARD_REFRESH_MS = 60_000;

export function useLeaderboard() {
  const [leaderboard, setLeaderboard] = useState<LeaderboardEntry[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    setError(null);
    try {
      const reply = await getLeaderboard();
      setLeaderboard(reply?.entries ?? []);
    } catch (e) {
      setError(errorText(e));
      console.error("Failed to fetch leaderboard:", e);
    }
    setIsLoading(false);
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), LEADERBOARD_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  return { leaderboard, isLoading, error, refresh };
}
