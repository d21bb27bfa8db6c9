import { useCallback, useRef, useState } from "react";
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

export function useUpdater() {
  const [status, setStatus] = useState<UpdaterStatus>("idle");
  const [availableVersion, setAvailableVersion] = useState<string | null>(null);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const update = useRef<Update | null>(null);

  const checkForUpdate = useCallback(async () => {
    setStatus("checking");
    setError(null);
    try {
      const found = await check();
      if (found) {
        update.current = found;
        setAvailableVersion(found.version);
        setStatus("available");
      } else {
        setStatus("upToDate");
      }
    } catch (e) {
      setError(scriptErrorMessage(e, "Failed to check for updates"));
      setStatus("error");
    }
  }, []);

  const downloadAndInstall = useCallback(async () => {
    const pending = update.current;
    if (!pending) return;
    setStatus("downloading");
    setDownloadProgress(0);
    let total = 0;
    let received = 0;
    let progress = 0;
    const onEvent = (event: DownloadEvent) => {
      switch (event.event) {
        case "Started":
          if (event.data?.contentLength) total = event.data.contentLength;
          break;
        case "Progress":
          received += event.data?.chunkLength ?? 0;
          progress = total > 0 ? Math.round((received / total) * 100) : 0;
          setDownloadProgress(progress);
          break;
        case "Finished":
          progress = 100;
          setStatus("installing");
          setDownloadProgress(100);
          break;
      }
    };
    try {
      await pending.downloadAndInstall(onEvent);
      progress = 100;
      setStatus("ready");
      setDownloadProgress(100);
      await relaunch();
    } catch (e) {
      if (progress >= 100) {
        setStatus("ready");
        setDownloadProgress(100);
      } else {
        setError(scriptErrorMessage(e, "Download failed"));
        setStatus("error");
      }
    }
  }, []);

  return { status, availableVersion, downloadProgress, error, checkForUpdate, downloadAndInstall };
}
