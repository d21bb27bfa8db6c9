import { invoke } from "./core";

export function isEnabled(): Promise<boolean> {
  return invoke<boolean>("plugin:autostart|is_enabled");
}

export function enable(): Promise<void> {
  return invoke<void>("plugin:autostart|enable");
}

export function disable(): Promise<void> {
  return invoke<void>("plugin:autostart|disable");
}
