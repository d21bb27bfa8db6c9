import { internals } from "./internals";
import { invoke } from "./core";

/** Marks an element whose press moves the window; the shell's core script does the dragging. */
export const DRAG_REGION_ATTRIBUTE = "data-zz-drag-region";

function currentLabel(): string {
  return internals().metadata.currentWindow.label;
}

/** Hides the window that hosts the page. */
export function hideWindow(): Promise<void> {
  return invoke<void>("plugin:window|hide", { label: currentLabel() });
}

export function startDragging(): Promise<void> {
  return invoke<void>("plugin:window|start_dragging", { label: currentLabel() });
}
