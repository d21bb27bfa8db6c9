import { useNodeInfo } from "../../hooks/useNodeInfo";
import { countryFlag } from "../../lib/format";
import { LEADERBOARD_PAGE, openExternalPage } from "../../lib/external";
import { ExternalLinkIcon } from "../../components/icons";
import { LoadFailed } from "../../components/LoadFailed";
import { Tip } from "../../components/Tip";
import { useLeaderboard } from "./useLeaderboard";

const PLACEHOLDER_WIDTHS = ["w-4", "w-20", "w-6", "w-10", "w-6"];

export function LeaderboardTab() {
  const { leaderboard, isLoading, error, refresh } = useLeaderboard();
  const { nodeInfo } = useNodeInfo();
  const ownId = nodeInfo?.nodeId || null;
  const showError = !!error && !isLoading && leaderboard.length === 0;

  return (
    <div className="flex flex-col p-3">
      <div className="mb-2 flex items-center justify-between">
        <h2 className="text-xs font-semibold tracking-wider text-gray-500 uppercase">Top Probers</h2>
        <button
          type="button"
          onClick={() => void openExternalPage(LEADERBOARD_PAGE)}
          className="flex items-center gap-0.5 text-[10px] text-emerald-600 hover:text-emerald-500"
        >
          View Full Leaderboard <ExternalLinkIcon size={10} />
        </button>
      </div>

      {showError ? (
        <LoadFailed
          className="flex flex-col items-center gap-3 py-8"
          message="Failed to load leaderboard"
          onRetry={() => void refresh()}
        />
      ) : (
        <>
          <div className="overflow-y-auto rounded-lg border border-gray-200">
            <table className="w-full text-xs">
              <thead>
                <tr className="border-b border-gray-200 text-[10px] font-medium text-gray-500">
                  <th className="px-2 py-1.5 text-left font-medium">#</th>
                  <th className="px-2 py-1.5 text-left font-medium">Node</th>
                  <th className="px-2 py-1.5 text-center font-medium">🌍</th>
                  <th className="px-2 py-1.5 text-right font-medium">Points</th>
                  <th className="px-2 py-1.5 text-right font-medium">Streak</th>
                </tr>
              </thead>
              <tbody>
                {isLoading
                  ? Array.from({ length: 8 }, (_, i) => (
                      <tr key={i} className="animate-pulse border-b border-gray-100 last:border-b-0" data-placeholder="">
                        {PLACEHOLDER_WIDTHS.map((w, c) => (
                          <td key={c} className="px-2 py-2">
                            <div className={`h-3 ${w} rounded bg-gray-200 ${c >= 3 ? "ml-auto" : c === 2 ? "mx-auto" : ""}`} />
                          </td>
                        ))}
                      </tr>
                    ))
                  : leaderboard.map((entry) => {
                      const own = !!ownId && entry.nodeId === ownId;
                      const name = entry.displayName ?? `${(entry.nodeId ?? "").slice(0, 8)}...`;
                      return (
                        <tr
                          key={`${entry.rank}-${entry.nodeId}`}
                          aria-current={own ? "true" : undefined}
                          className={`border-b border-gray-100 last:border-b-0 ${own ? "bg-emerald-50" : "hover:bg-gray-50"}`}
                        >
                          <td className="px-2 py-1.5 font-mono text-gray-500">{entry.rank}</td>
                          <td className={`max-w-[120px] truncate px-2 py-1.5 font-medium ${own ? "text-emerald-600" : "text-gray-700"}`}>
                            {name}
                          </td>
                          <Tip text={entry.country ?? ""}>
                            <td className="px-2 py-1.5 text-center">{countryFlag(entry.country)}</td>
                          </Tip>
                          <td className="px-2 py-1.5 text-right font-mono text-gray-900">{(entry.contestPoints ?? 0).toLocaleString()}</td>
                          <td className="px-2 py-1.5 text-right text-gray-500">{entry.streakDays ?? 0}d</td>
                        </tr>
                      );
                    })}
              </tbody>
            </table>
          </div>
          {!isLoading && !error && leaderboard.length === 0 && (
            <p className="py-8 text-center text-xs text-gray-500">No leaderboard data yet. Keep probing!</p>
          )}
        </>
      )}
    </div>
  );
}
