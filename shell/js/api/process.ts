import { invoke } from "./core";

/** Restarts the application (the new version after an update). */
export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}
