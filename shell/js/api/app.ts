import { invoke } from "./core";

/** The application's version text, from the shell's configuration. */
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}
