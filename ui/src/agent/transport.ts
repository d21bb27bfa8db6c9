// The HTTP layer: timed requests, the address-list walk, retries and direct-message delivery.
import type { AgentCore } from "./core";

export class RefusalError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "Error";
  }
}

/** What the HTTP layer reads of the agent: its addresses, time-out, fetch and clock. */
export type TransportHost = Pick<AgentCore, "baseUrl" | "fallbackRelays" | "timeout" | "_fetch" | "_sleep" | "_random">;

export interface RetryOptions {
  maxRetries?: number;
  baseDelay?: number;
  maxDelay?: number;
}

/** Reads an error body as JSON; a body that cannot be read counts as an empty record. */
export async function readJsonOrEmpty(res: Response): Promise<Record<string, unknown>> {
  try {
    const v = JSON.parse(await res.text());
    return v && typeof v === "object" ? v : {};
  } catch {
    return {};
  }
}

/** `error.message`, else `error`, else the status text. */
export async function nestedReason(res: Response): Promise<string> {
  const body = await readJsonOrEmpty(res);
  const e = body.error as unknown;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string" && (e as { message: string }).message) {
    return (e as { message: string }).message;
  }
  if (typeof e === "string" && e) return e;
  return res.statusText;
}

/** `error` when present and not empty, else the status text. */
export async function flatReason(res: Response): Promise<string> {
  const body = await readJsonOrEmpty(res);
  const e = body.error;
  if (typeof e === "string" && e) return e;
  if (e !== undefined && e !== null && e !== "" && typeof e !== "object") return String(e);
  return res.statusText;
}

interface Deadline {
  at: number;
  fire: () => void;
}

/**
 * The deadlines of the requests in flight, watched by one timer: a request that ends in time
 * costs no timer of its own. The timer is armed for the earliest deadline and, when it fires,
 * ends what is due and arms itself for the next; it never keeps a Node process alive by itself.
 */
const deadlines = new Set<Deadline>();
let watchdog: ReturnType<typeof setTimeout> | undefined;
let watchdogAt = Infinity;
// A timer this late has been lost (a replaced clock, a suspended page): it is armed anew.
const WATCHDOG_LOST_MS = 1000;

const clock = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

function armWatchdog(at: number, now: number): void {
  if (watchdog !== undefined) clearTimeout(watchdog);
  watchdogAt = at;
  watchdog = setTimeout(checkDeadlines, Math.max(0, Math.ceil(at - now)));
  (watchdog as { unref?: () => void }).unref?.();
}

function checkDeadlines(): void {
  watchdog = undefined;
  watchdogAt = Infinity;
  const now = clock();
  let next = Infinity;
  for (const d of deadlines) {
    if (d.at <= now) {
      deadlines.delete(d);
      d.fire();
    } else if (d.at < next) next = d.at;
  }
  if (next < Infinity) armWatchdog(next, now);
}

function watchDeadline(ms: number, fire: () => void): Deadline {
  const now = clock();
  const d = { at: now + ms, fire };
  deadlines.add(d);
  if (d.at < watchdogAt || now - watchdogAt > WATCHDOG_LOST_MS) armWatchdog(d.at, now);
  return d;
}

/**
 * `address` is the address of the list the URL was built on; the first address is left out of a
 * time-out's text. `ctrl` aborts the request at its deadline (a new one by default).
 */
export function timedFetch(
  host: TransportHost,
  url: string,
  init: RequestInit = {},
  address: string = host.baseUrl,
  ctrl: AbortController = new AbortController(),
): Promise<Response> {
  let timedOut = false;
  const fire = () => {
    timedOut = true;
    ctrl.abort();
  };
  // A zero time-out must fail every time, not race the first bytes of a fast server.
  const deadline = host.timeout > 0 ? watchDeadline(host.timeout, fire) : undefined;
  if (host.timeout <= 0) fire();
  let answer: Promise<Response>;
  try {
    // Object.assign, not an object spread: the same own properties, at a fraction of the cost
    // of a spread in the engines of today, once per request.
    answer = Promise.resolve(host._fetch(url, Object.assign({}, init, { signal: ctrl.signal })));
  } catch (e) {
    answer = Promise.reject(e);
  }
  // Settled in one step (no async frame around it): the deadline is dropped either way.
  return answer.then(
    (res) => {
      if (deadline !== undefined) deadlines.delete(deadline);
      return res;
    },
    (e) => {
      if (deadline !== undefined) deadlines.delete(deadline);
      if (timedOut) {
        const target = address === host.baseUrl && url.startsWith(address) ? url.slice(address.length) : url;
        throw new Error(`Request timed out after ${host.timeout}ms: ${target}`);
      }
      throw e;
    },
  );
}

export function retryAfterMs(value: string | null): number {
  if (value === null || value === "") return 1000;
  const n = parseInt(value, 10);
  if (!Number.isFinite(n) || n <= 0) return 0;
  return Math.min(n * 1000, 5000);
}

export async function resilientFetch(host: TransportHost, path: string, init: RequestInit = {}): Promise<Response> {
  let last: unknown;
  const list = [host.baseUrl, ...host.fallbackRelays];
  for (let i = 0; i < list.length; i++) {
    let res: Response;
    try {
      res = await timedFetch(host, list[i] + path, init, i === 0 ? host.baseUrl : "");
    } catch (e) {
      last = e;
      continue;
    }
    if ((res.status >= 200 && res.status <= 299) || (res.status >= 400 && res.status <= 499 && res.status !== 429)) {
      return res;
    }
    const wait = res.status === 429 ? retryAfterMs(res.headers.get("Retry-After")) : 0;
    await res.body?.cancel().catch(() => undefined);
    if (wait > 0) await host._sleep(wait);
  }
  throw last ?? new Error("All relays failed");
}

// Abort controllers of requests that ended in time and whose answers were read to the end, kept
// for the next delivery: making one costs more than the rest of a request's own work. The fetch
// of a finished request has nothing left to abort, and a controller serves a bounded number of
// requests, so what the fetches hang on its signal stays bounded too.
interface Lease {
  ctrl: AbortController;
  uses: number;
}
const spareControllers: Lease[] = [];
const CONTROLLER_USES = 16;
const SPARE_CONTROLLERS = 4;

function leaseController(): Lease {
  return spareControllers.pop() ?? { ctrl: new AbortController(), uses: 0 };
}

function returnController(lease: Lease): void {
  lease.uses += 1;
  if (!lease.ctrl.signal.aborted && lease.uses < CONTROLLER_USES && spareControllers.length < SPARE_CONTROLLERS) spareControllers.push(lease);
}

/**
 * Posts until a 2xx answer whose body is JSON (its value), a 4xx (a `RefusalError`), or the last
 * retry. The first attempt, the usual whole of it, runs as one chain of steps; what follows a
 * failed first attempt is the loop below.
 */
export function fetchWithRetry(host: TransportHost, url: string, init: RequestInit, retry: RetryOptions = {}, address: string = host.baseUrl): Promise<unknown> {
  const maxRetries = retry.maxRetries ?? 3;
  // No attempt at all is allowed for.
  if (!(maxRetries >= 0)) return Promise.reject(new Error("Send failed after retries"));
  try {
    const lease = leaseController();
    return timedFetch(host, url, init, address, lease.ctrl).then(
      (res) => {
        if (res.status < 200 || res.status > 299) return retryAfterStatus(host, url, init, retry, address, res);
        return res
          .text()
          .then((text) => {
            // Read to the end: the request is over, and its controller may serve another.
            returnController(lease);
            return JSON.parse(text) as unknown;
          })
          .then(undefined, (e) => retryLoop(host, url, init, retry, address, 0, e));
      },
      (e) => (e instanceof RefusalError ? Promise.reject(e) : retryLoop(host, url, init, retry, address, 0, e)),
    );
  } catch (e) {
    return Promise.reject(e);
  }
}

/** What a non-2xx answer means: a 4xx is thrown as a `RefusalError`, anything else returned to retry. */
async function statusFailure(res: Response): Promise<Error> {
  const msg = `Send failed (${res.status}): ${await nestedReason(res)}`;
  if (res.status >= 400 && res.status <= 499) throw new RefusalError(msg);
  return new Error(msg);
}

async function retryAfterStatus(host: TransportHost, url: string, init: RequestInit, retry: RetryOptions, address: string, res: Response): Promise<unknown> {
  let last: unknown;
  try {
    last = await statusFailure(res);
  } catch (e) {
    if (e instanceof RefusalError) throw e;
    last = e;
  }
  return retryLoop(host, url, init, retry, address, 0, last);
}

/** The attempts after attempt `done`, which failed with `last` (not a refusal). */
async function retryLoop(host: TransportHost, url: string, init: RequestInit, retry: RetryOptions, address: string, done: number, last: unknown): Promise<unknown> {
  const maxRetries = retry.maxRetries ?? 3;
  const baseDelay = retry.baseDelay ?? 500;
  const maxDelay = retry.maxDelay ?? 10000;
  for (let n = done + 1; n <= maxRetries; n++) {
    // The back-off after attempt n - 1.
    await host._sleep(Math.min(baseDelay * 2 ** (n - 1), maxDelay) * (0.5 + 0.5 * host._random()));
    try {
      const lease = leaseController();
      const res = await timedFetch(host, url, init, address, lease.ctrl);
      if (res.status >= 200 && res.status <= 299) {
        try {
          const text = await res.text();
          returnController(lease);
          return JSON.parse(text);
        } catch (e) {
          last = e;
        }
      } else {
        last = await statusFailure(res);
      }
    } catch (e) {
      if (e instanceof RefusalError) throw e;
      last = e;
    }
  }
  throw last ?? new Error("Send failed after retries");
}

/** Form-encoded query of the given keys, in order, skipping empty text, 0, false and missing values. */
export function query(pairs: [string, unknown][]): string {
  const q = new URLSearchParams();
  for (const [k, v] of pairs) {
    if (v === undefined || v === null || v === "" || v === 0 || v === false) continue;
    q.append(k, String(v));
  }
  return q.toString();
}
