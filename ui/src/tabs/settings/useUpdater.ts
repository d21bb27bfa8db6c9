import { useCallback, useEffect, useRef, useState } from "react";
import { check, type DownloadEvent, type Update } from "@shell-api/updater";
import { relaunch } from "@shell-api/process";
import { scriptErrorMessage } from "../../lib/errors";

export type UpdaterStatus =
  | "idle"
  | "checking"
  | "upToDate"
  | "available"
  | "downloading"
  | "installing"
  | "ready"
  | "error";

// The shell's refusal text for a dismissed or denied administrator prompt.
const PROMPT_REFUSED = "the administrator prompt was refused";

/** Why an install failed, once the package had downloaded and verified. */
function installFailure(e: unknown): string {
  if (typeof e === "string" && e.includes(PROMPT_REFUSED)) return "The administrator prompt was refused";
  return scriptErrorMessage(e, "Installation failed");
}

export function useUpdater() {
  const [status, setStatus] = useState<UpdaterStatus>("idle");
  const [availableVersion, setAvailableVersion] = useState<string | null>(null);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const update = useRef<Update | null>(null);

  // The shell keeps each found update until the page closes it: the one replaced by a newer
  // check, and the last one when the tab goes.
  const hold = useCallback((next: Update | null) => {
    const previous = update.current;
    update.current = next;
    if (previous && previous !== next) void previous.close().catch(() => {});
  }, []);
  useEffect(() => () => hold(null), [hold]);

  const checkForUpdate = useCallback(async () => {
    setStatus("checking");
    setError(null);
    try {
      const found = await check();
      hold(found);
      if (found) {
        setAvailableVersion(found.version);
        setStatus("available");
      } else {
        setStatus("upToDate");
      }
    } catch (e) {
      setError(scriptErrorMessage(e, "Failed to check for updates"));
      setStatus("error");
    }
  }, [hold]);

  const downloadAndInstall = useCallback(async () => {
    const pending = update.current;
    if (!pending) return;
    setStatus("downloading");
    setDownloadProgress(0);
    let total = 0;
    let received = 0;
    // "Finished" comes once the package downloaded and verified; what fails after it is the
    // install, not the download.
    let downloaded = false;
    const onEvent = (event: DownloadEvent) => {
      switch (event.event) {
        case "Started":
          if (event.data?.contentLength) total = event.data.contentLength;
          break;
        case "Progress":
          received += event.data?.chunkLength ?? 0;
          setDownloadProgress(total > 0 ? Math.round((received / total) * 100) : 0);
          break;
        case "Finished":
          downloaded = true;
          setStatus("installing");
          setDownloadProgress(100);
          break;
      }
    };
    try {
      await pending.downloadAndInstall(onEvent);
    } catch (e) {
      setError(downloaded ? installFailure(e) : scriptErrorMessage(e, "Download failed"));
      setStatus("error");
      return;
    }
    setStatus("ready");
    setDownloadProgress(100);
    try {
      await relaunch();
    } catch {
      // The ready line stays, with its Restart button.
    }
  }, []);

  return { status, availableVersion, downloadProgress, error, checkForUpdate, downloadAndInstall };
}
