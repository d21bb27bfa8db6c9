// The one object the shell injects into the page (see ../BRIDGE.md). Everything in this
// folder talks to the native side through it and nothing else.
export interface ZzInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, payload: unknown): void;
  metadata: { currentWindow: { label: string }; currentWebview: { label: string } };
}

declare global {
  interface Window {
    __ZZ_INTERNALS__?: ZzInternals;
  }
}

export function internals(): ZzInternals {
  const zz = window.__ZZ_INTERNALS__;
  if (!zz) throw new Error("The shell's page bridge is not available");
  return zz;
}
