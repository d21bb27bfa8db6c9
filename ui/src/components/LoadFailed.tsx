import { RefreshIcon } from "./icons";

export interface LoadFailedProps {
  message: string;
  onRetry: () => void;
  /** Lays the panel out in its view. */
  className: string;
  /** Names the failure line for the page's browser tests. */
  testId?: string;
}

/** What a view shows when its data could not be loaded: the failure line and a Retry button. */
export function LoadFailed({ message, onRetry, className, testId }: LoadFailedProps) {
  return (
    <div className={className}>
      <p className="text-xs text-red-600" data-testid={testId}>
        {message}
      </p>
      <button
        type="button"
        onClick={onRetry}
        className="flex items-center gap-1.5 rounded bg-gray-100 px-3 py-1.5 text-[11px] font-medium text-gray-700 hover:bg-gray-200"
      >
        <RefreshIcon size={12} /> Retry
      </button>
    </div>
  );
}
