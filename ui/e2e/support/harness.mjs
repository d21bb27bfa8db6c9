// Shared pieces of the page's browser tests: a loopback server for the built page with the
// shell's security policy, Debian's Chromium, and pages with the stand-in bridge injected.
import { createServer } from "node:http";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
export const UI_ROOT = resolve(here, "..", "..");
// ZZ_PAGE_DIST names a copy of the build to test instead (the test command tests a copy, so that a
// build of ui/ beside the tests cannot replace the page under them).
export const DIST = process.env.ZZ_PAGE_DIST ? resolve(process.env.ZZ_PAGE_DIST) : join(UI_ROOT, "dist");
export const ARTIFACTS = resolve(UI_ROOT, "..", "tests", "artifacts");
const STANDIN = join(here, "standin.js");

/** The policy the shell sends with the document (its script hashes are covered by 'self'). */
export const CSP = [
  "default-src 'self'",
  "connect-src 'self' https://api.ziveve.net https://ipapi.co https://ziveve.net",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "script-src 'self'",
].join("; ");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

/** Serves dist as the shell does: unknown paths fall back to the document, CSP on HTML only. */
export async function startServer({ csp = CSP } = {}) {
  statSync(join(DIST, "index.html")); // the page must be built first
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/\/$/, "");
    } catch {
      path = "/index.html";
    }
    if (!path) path = "/index.html";
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST)) file = join(DIST, "index.html");
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
    } catch {
      file = join(DIST, "index.html");
    }
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/**
 * Opens the page in a fresh 360×520 context with the stand-in bridge. `config` shapes the
 * stand-in node (see standin.js); `storage` presets local storage; `clock` installs a fake
 * clock before load. Returns the page and the problems seen (page errors, CSP violations,
 * console errors).
 */
export async function openPage(browser, baseUrl, { config = {}, storage = {}, clock = null } = {}) {
  const context = await browser.newContext({
    viewport: { width: 360, height: 520 },
    deviceScaleFactor: 2,
    locale: "en-US",
    timezoneId: "UTC",
  });
  const page = await context.newPage();
  const problems = { pageErrors: [], cspViolations: [], consoleErrors: [] };
  page.on("pageerror", (e) => problems.pageErrors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") problems.consoleErrors.push(m.text());
  });
  await context.exposeFunction("__reportCsp", (v) => problems.cspViolations.push(v));
  await page.addInitScript(
    ({ config, storage }) => {
      window.__ZZ_STANDIN_CONFIG__ = config;
      for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__reportCsp(`${e.violatedDirective} ${e.blockedURI}`),
      );
    },
    { config, storage },
  );
  await page.addInitScript({ path: STANDIN });
  if (clock) await page.clock.install(clock === true ? {} : clock);
  await page.goto(baseUrl);
  return { page, context, problems };
}

/**
 * The page's server and a browser for the tests of one file: both start before its first test
 * and close after its last. `open(options)` opens the page as openPage does, `openTab(name,
 * options)` then also selects the named tab; `url` is the page's.
 */
export function pageSession() {
  let browser;
  let server;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  const open = (options) => openPage(browser, server.url, options);
  return {
    open,
    openTab: async (name, options) => {
      const opened = await open(options);
      await opened.page.getByRole("tab", { name }).click();
      return opened;
    },
    get url() {
      return server.url;
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `ui-${name}.png`) });
}

/** The commands the stand-in received, optionally only those named. */
export function calls(page, cmd) {
  return page.evaluate((cmd) => (cmd ? window.__ZZ_STANDIN__.callsOf(cmd) : window.__ZZ_STANDIN__.calls), cmd);
}

/**
 * The page's own tooltip of an element: hovered, the tooltip's text and where it lies (the
 * viewport's size beside it). The element carries no title, so no native tooltip comes with it.
 */
export async function tipOf(page, locator, { fakeClock = false } = {}) {
  assert.equal(await locator.getAttribute("title"), null, "a title would bring the native tooltip back");
  // From outside the element: a pointer already over it (after a click) enters nothing.
  await page.mouse.move(1, 1);
  await locator.hover();
  // The page waits a moment before it shows a tooltip: a fake clock is moved past that.
  if (fakeClock) await page.clock.runFor(1_000);
  const tip = page.getByRole("tooltip");
  await tip.waitFor();
  await page.waitForFunction(() => getComputedStyle(document.querySelector('[role="tooltip"]')).visibility === "visible");
  const [text, box, viewport] = [await tip.innerText(), await tip.boundingBox(), page.viewportSize()];
  return { text, box, viewport };
}

/** A tooltip that lies wholly inside the popup. */
export function assertInside({ box, viewport }) {
  assert.ok(box.x >= 0 && box.y >= 0, `tooltip starts outside: ${JSON.stringify(box)}`);
  assert.ok(box.x + box.width <= viewport.width && box.y + box.height <= viewport.height, `tooltip runs off the popup: ${JSON.stringify(box)}`);
}
