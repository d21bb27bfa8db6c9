import { Channel, invoke } from "./core";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: Record<string, unknown>;
}

/** An update found by `check`; holds the shell's resource id needed to install it. */
export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;

  constructor(record: UpdateRecord) {
    this.rid = record.rid;
    this.currentVersion = record.currentVersion;
    this.version = record.version;
    this.date = record.date;
    this.body = record.body;
    this.rawJson = record.rawJson;
  }

  /** Downloads, verifies and installs; resolves once installed. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>(onEvent);
    try {
      await invoke("plugin:updater|download_and_install", { onEvent: channel.toJSON(), rid: this.rid });
    } finally {
      channel.close();
    }
  }

  /** Releases the shell's resource behind this update. */
  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

/** Asks the shell's updater for a newer release; null when there is none. */
export async function check(): Promise<Update | null> {
  const record = await invoke<UpdateRecord | null>("plugin:updater|check", {});
  return record ? new Update(record) : null;
}
