import { internals } from "./internals";
import { invoke } from "./core";

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

/**
 * Delivers every emission of `event`, from any source, to `handler`. Resolves with a
 * function that removes the handler and tells the shell to stop delivering.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<UnlistenFn> {
  const zz = internals();
  const callback = zz.transformCallback((raw) => handler(raw as EventMessage<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callback,
    });
  } catch (e) {
    zz.unregisterCallback(callback);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    zz.unregisterCallback(callback);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}
