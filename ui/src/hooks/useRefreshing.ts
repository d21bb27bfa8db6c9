import { useCallback, useRef, useState } from "react";
import { errorText } from "../lib/errors";

// One value read from the node, with the page's loading and error marks. `refresh` reads it
// again: a failed read keeps the last value, stores the refusal text and logs it under
// "Failed to fetch <what>:"; loading ends with the first read, whatever its outcome. The
// caller decides when to refresh (at mount, on an event, on a timer).
export function useRefreshing<T>(read: () => Promise<T>, initial: T, what: string) {
  const [value, setValue] = useState<T>(initial);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // The latest reader, so that `refresh` keeps one identity for the caller's effects.
  const reader = useRef(read);
  reader.current = read;

  const refresh = useCallback(async () => {
    setError(null);
    try {
      setValue(await reader.current());
    } catch (e) {
      setError(errorText(e));
      console.error(`Failed to fetch ${what}:`, e);
    }
    setIsLoading(false);
  }, [what]);

  return { value, isLoading, error, refresh };
}
