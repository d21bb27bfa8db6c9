// Loaded on first use by a dynamic import, so it stays a small chunk of its own.
import { invoke } from "./core";

export async function openUrl(url: string | URL, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url: String(url), with: openWith });
}

export async function openPath(path: string, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_path", { path, with: openWith });
}

export async function revealItemInDir(paths: string | string[]): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { paths: typeof paths === "string" ? [paths] : paths });
}
