// The messaging client in WebKitGTK, the shell's engine: registration, a direct message over
// the event stream (a streamed fetch body) and a hybrid first message, against the relay
// stand-in on loopback under the page's policy.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { ARTIFACTS, CSP } from "./support/harness.mjs";
import { serveChatPages } from "./chat-support.mjs";

const require = createRequire(import.meta.url);
const here = fileURLToPath(new URL(".", import.meta.url));
const PYTHON = "/usr/bin/python3";
// The X server wrapper every test of the project uses: a display number no other test is taking.
const XVFB_RUN = join(here, "../../tests/support/xvfb-run");

// The page's module may still be running when the load has finished on a loaded machine: its
// client is waited for (a minute at most) before it is used.
const BODY = `
  const t00 = Date.now();
  while (!window.ZiveveAgent && Date.now() - t00 < 60000) await new Promise((r) => setTimeout(r, 50));
  const { ZiveveAgent } = window;
  const o = { baseUrl: arg };
  const tag = Date.now().toString(36);
  const a = await ZiveveAgent.register({ name: "wk-a-" + tag }, { ...o, postQuantum: false });
  const b = await ZiveveAgent.register({ name: "wk-b-" + tag }, o);
  const got = [];
  const h = b.listen((m) => { got.push([m.content, m.signatureValid]); }, { heartbeat: false });
  await new Promise((r) => setTimeout(r, 300));
  await a.send(b.did, "über WebKit ✓");
  const t0 = Date.now();
  while (got.length < 1 && Date.now() - t0 < 15000) await new Promise((r) => setTimeout(r, 50));
  h.stop();
  const c = await ZiveveAgent.register({ name: "wk-c-" + tag }, o);
  await c.send(b.did, "hybrid");
  const hybrid = await b.receive();
  return JSON.stringify({ secure: isSecureContext, got, hybrid: hybrid.map((m) => m.content), fails: b.decryptFailCount });
`;

function runWebKit(url, arg) {
  const dir = mkdtempSync(join(tmpdir(), "zz-webkit-"));
  const bodyFile = join(dir, "body.js");
  writeFileSync(bodyFile, BODY);
  return new Promise((resolve, reject) => {
    const p = spawn(XVFB_RUN, [PYTHON, join(here, "chat-webkit.py"), url, bodyFile, arg], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    p.stdout.on("data", (d) => (out += d));
    p.stderr.on("data", (d) => (err += d));
    p.on("close", (code) => {
      rmSync(dir, { recursive: true, force: true });
      const line = out.trim().split("\n").at(-1);
      try {
        resolve(JSON.parse(line));
      } catch {
        reject(new Error(`WebKit run failed (${code}): ${err.slice(-2000)}`));
      }
    });
  });
}

function webkitAvailable() {
  if (!existsSync(PYTHON)) return "no system python";
  const probe = require("node:child_process").spawnSync(PYTHON, ["-c", "import gi; gi.require_version('WebKit2', '4.1')"]);
  if (probe.status !== 0) return "WebKitGTK 4.1 introspection (gir1.2-webkit2-4.1, python3-gi) is not installed";
  if (require("node:child_process").spawnSync("sh", ["-c", "command -v xvfb-run"]).status !== 0) return "xvfb-run is not installed";
  return null;
}

const { startServer } = require("../../tests/service/server.js");
const { freshRelay } = require("../../tests/service/routes/relay.js");

/** A loopback port with nothing listening on it (yet). */
async function freePort() {
  const srv = createServer();
  await new Promise((ok) => srv.listen(0, "127.0.0.1", ok));
  const { port } = srv.address();
  await new Promise((ok) => srv.close(ok));
  return port;
}

let relay;
let pages;
let later;
// The chat view is built with the address of a relay that starts only when a test says so.
let laterPort;
before(async () => {
  relay = await startServer({ port: 0 });
  relay.state.relay = freshRelay();
  laterPort = await freePort();
  const laterUrl = `http://127.0.0.1:${laterPort}`;
  pages = await serveChatPages(CSP.replace("connect-src 'self'", `connect-src 'self' ${relay.url} ${laterUrl}`), { apiBase: laterUrl });
});
after(async () => {
  await pages?.close();
  await relay?.close();
  await later?.close();
});

/** Runs chat-webkit-tab.py; `onShown(n)` runs when the n-th text has shown (and its screenshot is saved). */
function runTab(url, steps, onShown, prelude = `localStorage.setItem("ziveve_display_name", "WebKit Tester");\n`) {
  const dir = mkdtempSync(join(tmpdir(), "zz-webkit-"));
  const init = join(dir, "init.js");
  writeFileSync(init, prelude + readFileSync(join(here, "support", "standin.js"), "utf8"));
  return new Promise((resolve, reject) => {
    const p = spawn(XVFB_RUN, ["-s", "-screen 0 1024x768x24", PYTHON, join(here, "chat-webkit-tab.py"), url, init, ...steps.flat()], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    p.stdout.on("data", (d) => {
      out += d;
      for (const m of String(d).matchAll(/^shown (\d+)$/gm)) void onShown(Number(m[1]));
    });
    p.stderr.on("data", (d) => (err += d));
    p.on("close", (code) => {
      rmSync(dir, { recursive: true, force: true });
      try {
        resolve(JSON.parse(out.trim().split("\n").at(-1)));
      } catch {
        reject(new Error(`WebKit run failed (${code}): ${err.slice(-2000)}`));
      }
    });
  });
}

describe("messaging client in WebKit", () => {
  const missing = webkitAvailable();
  it("registers, delivers over the event stream and opens a hybrid first message", { skip: missing ?? false }, async () => {
    const result = await runWebKit(pages.agentUrl, relay.url);
    assert.equal(result.error, undefined, result.error);
    const r = JSON.parse(result.ok);
    assert.equal(r.secure, true);
    assert.deepEqual(r.got, [["über WebKit ✓", true]]);
    assert.deepEqual(r.hybrid, ["hybrid"]);
    assert.equal(r.fails, 0);
    assert.ok(relay.requests.some((q) => q.url.startsWith("/v1/agent/receive/sse")));
    assert.equal(JSON.parse(relay.state.relay.messages.at(-1).envelope).pq_ciphertext.length, 1452);
  });

  it("the chat view with the relay unreachable says so and retries by itself; once the relay answers, the retry connects, and with no channel open there is no box to type into", { skip: missing ?? false }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const unreachable = join(ARTIFACTS, "ui-webkit-chat-relay-unreachable.png");
    const connected = join(ARTIFACTS, "ui-webkit-chat-relay-reachable.png");
    const result = await runTab(
      pages.url,
      [
        ["Network error. Check your connection.", unreachable, ""],
        // The relay has no channel: the view says so and offers nothing to write into.
        ["No channel open", connected, ""],
      ],
      async (n) => {
        if (n !== 0) return;
        later = await startServer({ port: laterPort });
        later.state.relay = freshRelay();
      },
    );
    assert.equal(result.error, undefined, result.error);
    const failures = result.ok.errors.filter((e) => e.startsWith("Agent init failed:"));
    console.log("WebKit's failure while the relay was unreachable:", JSON.stringify(failures));
    // WebKit's own text, not another engine's, was taken for a network failure.
    assert.ok(failures.length >= 1);
    assert.ok(failures.every((e) => !e.includes("Failed to fetch") && !e.includes("NetworkError")), failures.join("; "));
    const registered = later.requests.filter((q) => q.method === "POST" && q.url === "/v1/agent/register");
    assert.equal(registered.length, 1);
    assert.equal(JSON.parse(registered[0].body.toString("utf8")).name, "WebKit Tester");
    assert.ok(existsSync(unreachable) && existsSync(connected));
    assert.deepEqual(result.ok.inputs, []);
    assert.equal(later.requests.filter((q) => q.url.includes("/messages") && q.method === "POST").length, 0);
  });
});

describe("the page in WebKit", () => {
  const missing = webkitAvailable();
  it("shows the Test Now tooltip inside the 360×520 window", { skip: missing ?? false }, async () => {
    const { startServer: servePage } = await import("./support/harness.mjs");
    const page = await servePage();
    try {
      mkdirSync(ARTIFACTS, { recursive: true });
      const dashboard = join(ARTIFACTS, "ui-webkit-dashboard.png");
      const tooltip = join(ARTIFACTS, "ui-webkit-dashboard-tooltip.png");
      // The pointer comes over the button (what the web view sends for a real one), then the
      // tooltip's place is left in a field for the runner to read back.
      const hover = `const b = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === "Test Now");
        b.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, relatedTarget: document.body }));`;
      const measure = `const r = document.querySelector('[role="tooltip"]').getBoundingClientRect();
        const f = document.createElement("input");
        f.value = JSON.stringify({ left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: innerWidth, height: innerHeight, title: document.querySelector("[title]")?.title ?? null });
        document.body.appendChild(f);`;
      const result = await runTab(page.url, [
        ["Test Now", dashboard, hover],
        ["Run a censorship probe on ~60 domains", tooltip, measure],
      ], () => undefined);
      assert.equal(result.error, undefined, result.error);
      const at = JSON.parse(result.ok.inputs.at(-1));
      console.log("WebKit's tooltip:", JSON.stringify(at));
      assert.equal(at.title, null);
      assert.ok(at.left >= 0 && at.top >= 0 && at.right <= at.width && at.bottom <= at.height, JSON.stringify(at));
    } finally {
      await page.close();
    }
  });

  it("Dashboard: the controls keep their place across a turn, and a replaced identity's profile is forgotten", { skip: missing ?? false }, async () => {
    const { startServer: servePage } = await import("./support/harness.mjs");
    const page = await servePage();
    try {
      mkdirSync(ARTIFACTS, { recursive: true });
      const turn = join(ARTIFACTS, "ui-webkit-dashboard-long-turn.png");
      const identity = join(ARTIFACTS, "ui-webkit-settings-new-identity.png");
      const at = `const at = () => [...document.querySelectorAll("button")].filter((e) => /^(Pause|Test Now)$/.test(e.textContent.trim())).map((e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });`;
      // Where the buttons are, then a turn with errors and nine blocked domains.
      const before = `${at} window.__before = at();
        Object.assign(window.__ZZ_STANDIN__.node.zired, { lastCycleErrors: 3, cyclesCompleted: 65,
          recentBlocked: Array.from({ length: 9 }, (_, i) => ({ domain: "blocked-" + i + ".example", blockType: "dns-nxdomain" })) });
        window.__ZZ_STANDIN__.emit("zired-cycle-complete", {});`;
      const after = `${at} const f = document.createElement("input"); f.value = JSON.stringify([window.__before, at()]); document.body.appendChild(f);
        [...document.querySelectorAll('[role="tab"]')].find((e) => e.textContent.trim() === "Settings").click();`;
      const prelude = `localStorage.setItem("ziveve_node_id", "zn_0ld1dent1ty000"); localStorage.setItem("ziveve_display_name", "Old Relay"); localStorage.setItem("ziveve_twitter_handle", "oldrelay");\n`;
      const result = await runTab(page.url, [
        ["Claim your node to appear on the leaderboard", join(tmpdir(), "zz-webkit-dashboard-step.png"), before],
        ["blocked-8.example", turn, after],
        ["zn_7f3a9c21b4e84d0f", identity, ""],
      ], () => undefined, prelude);
      rmSync(join(tmpdir(), "zz-webkit-dashboard-step.png"), { force: true });
      assert.equal(result.error, undefined, result.error);
      const [places, ...fields] = result.ok.inputs.slice().reverse();
      const [first, then] = JSON.parse(places);
      assert.equal(first.length, 2);
      assert.deepEqual(then, first);
      // The Settings fields of the replaced identity are empty.
      assert.deepEqual(fields, ["", ""]);
    } finally {
      await page.close();
    }
  });

  // Clicks the element of `selector` whose text is `text`, as the page's own tests do.
  const click = (selector, text) => `[...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)}).click();`;
  const UPDATE = { rid: 4, currentVersion: "1.14.2", version: "1.15.0", date: "2026-12-01T00:00:00Z", body: "", rawJson: {} };

  it("Settings: the typed @ shown once, the Updates card while installing, and a refused prompt read whole", { skip: missing ?? false }, async () => {
    const { startServer: servePage } = await import("./support/harness.mjs");
    const page = await servePage();
    // Steps on the way are shot too: those pictures go to a folder of their own, removed after.
    const steps = mkdtempSync(join(tmpdir(), "zz-webkit-steps-"));
    const scratch = () => join(steps, "step.png");
    try {
      mkdirSync(ARTIFACTS, { recursive: true });
      const installing = join(ARTIFACTS, "ui-webkit-settings-installing.png");
      const refused = join(ARTIFACTS, "ui-webkit-settings-admin-refused.png");
      // Typed as a user types: the field's own setter, then an input event.
      const typeHandle = `const el = document.querySelector('input[placeholder="handle"]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "@berlinrelay");
        el.dispatchEvent(new Event("input", { bubbles: true }));`;
      const config = (download) => `window.__ZZ_STANDIN_CONFIG__ = ${JSON.stringify({ update: UPDATE, download })};\n`;
      const first = await runTab(page.url, [
        ["Dashboard", scratch(), click('[role="tab"]', "Settings")],
        ["v1.15.0 available", scratch(), typeHandle + click("button", "Update Now")],
        ["Installing...", installing, ""],
      ], () => undefined, config({ stepMs: 50, installMs: 60_000 }));
      assert.equal(first.error, undefined, first.error);
      assert.deepEqual(first.ok.inputs, ["", "berlinrelay"]);
      // Whatever the tab holds shows whole: no element holds more than it shows.
      const measure = `const f = document.createElement("input");
        f.value = JSON.stringify([...document.querySelectorAll("main *")].filter((e) => e.childElementCount === 0 && e.textContent.trim() && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
        document.body.appendChild(f);`;
      const second = await runTab(page.url, [
        ["Dashboard", scratch(), click('[role="tab"]', "Settings")],
        ["v1.15.0 available", scratch(), click("button", "Update Now")],
        ["The administrator prompt was refused", refused, measure],
      ], () => undefined, config({ stepMs: 50, failInstall: "the update could not be installed: the administrator prompt was refused (pkexec status 126)" }));
      assert.equal(second.error, undefined, second.error);
      assert.deepEqual(JSON.parse(second.ok.inputs.at(-1)), []);
    } finally {
      rmSync(steps, { recursive: true, force: true });
      await page.close();
    }
  });
});
