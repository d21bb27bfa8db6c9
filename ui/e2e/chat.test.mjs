// The chat tab in Chromium under the shell's security policy: the chat view built on its own
// (see chat-page.tsx) against the relay stand-in, reached through request interception since the
// page asks the service's own address, and the stand-in bridge.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { CSP, calls, launchBrowser, openPage, screenshot, tipOf } from "./support/harness.mjs";
import { serveChatPages } from "./chat-support.mjs";

const require = createRequire(import.meta.url);
const { startServer: startService } = require("../../tests/service/server.js");

// The address the page is built with (VITE_ZZ_API_BASE_URL, else the client's default).
const API = process.env.VITE_ZZ_API_BASE_URL || "https://api.ziveve.net";

let browser;
let server;
let relay;

before(async () => {
  relay = await startService({ port: 0 });
  relay.state.relay = require("../../tests/service/routes/relay.js").freshRelay();
  // Interception buffers whole replies, so streams are kept short: each one hands over what
  // arrived when the relay closes it.
  relay.state.relay.sseLifetimeMs = 700;
  server = await serveChatPages(CSP.replace("connect-src 'self'", `connect-src 'self' ${API}`));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  await relay?.close();
});

async function chatPage(storage = {}, config = {}, url = server.url) {
  const opened = await openPage(browser, url, { storage, config });
  await opened.context.route(`${API}/**`, async (route) => {
    const u = new URL(route.request().url());
    try {
      const response = await route.fetch({ url: relay.url + u.pathname + u.search });
      await route.fulfill({ response });
    } catch {
      await route.abort("failed").catch(() => undefined);
    }
  });
  return opened;
}

const relayRequests = (path) => relay.requests.filter((r) => new URL(r.url, "http://x").pathname === path);

describe("chat tab", () => {
  it("registers a new agent, stores its credentials in the node and shows the identity", async () => {
    const { page, context, problems } = await chatPage({ ziveve_display_name: "Alice Tester" });
    await page.getByRole("button", { name: "Channels" }).waitFor({ timeout: 20000 });
    const saved = await calls(page, "save_agent_credentials");
    assert.equal(saved.length, 1);
    const record = JSON.parse(saved[0].args.json);
    assert.deepEqual(Object.keys(record).slice(0, 6), ["did", "apiKey", "signingSecretKey", "encryptionSecretKey", "signingPublicKey", "encryptionPublicKey"]);
    assert.equal(record.mlkemPublicKey, undefined);
    const reg = JSON.parse(relayRequests("/v1/agent/register").at(-1).body.toString("utf8"));
    assert.equal(reg.name, "Alice Tester");
    await page.getByText("Alice Tester").waitFor();
    assert.equal(await page.getByTestId("own-did").textContent(), record.did.replace("did:ziveve:", "").slice(0, 10));
    assert.equal(await page.getByText("● E2E Encrypted").count(), 0);
    // The relay has no channel yet: nothing is open and there is no box to type into.
    await page.getByText("No channel open").waitFor();
    assert.equal(await page.getByText("No messages yet").count(), 0);
    assert.equal(await page.getByRole("textbox").count(), 0);
    await screenshot(page, "chat-no-channel");
    assert.deepEqual(problems.cspViolations, []);
    assert.deepEqual(problems.pageErrors, []);
    await context.close();
  });

  it("restores the stored agent on the next visit without registering again", async () => {
    const first = await chatPage({ ziveve_display_name: "Restore Me" });
    await first.page.getByRole("button", { name: "Channels" }).waitFor({ timeout: 20000 });
    const stored = (await calls(first.page, "save_agent_credentials"))[0].args.json;
    await first.context.close();
    const registrations = relayRequests("/v1/agent/register").length;
    const again = await chatPage({ ziveve_display_name: "Restore Me" }, { credentials: stored });
    await again.page.getByRole("button", { name: "Channels" }).waitFor({ timeout: 20000 });
    assert.equal(relayRequests("/v1/agent/register").length, registrations);
    assert.equal((await calls(again.page, "save_agent_credentials")).length, 0);
    assert.equal((await tipOf(again.page, again.page.getByTestId("own-did"))).text, JSON.parse(stored).did);
    await again.context.close();
  });

  it("carries a direct message from one page to another and the answer back", async () => {
    const a = await chatPage({ ziveve_display_name: "Ada Sender" });
    const b = await chatPage({ ziveve_display_name: "Bea Receiver" });
    await a.page.getByRole("button", { name: "Channels" }).waitFor({ timeout: 20000 });
    await b.page.getByRole("button", { name: "Channels" }).waitFor({ timeout: 20000 });

    await a.page.getByRole("button", { name: "Messages" }).click();
    await a.page.getByText("● E2E Encrypted").waitFor();
    await a.page.getByRole("button", { name: "New Message" }).click();
    await a.page.getByPlaceholder("Search users...").fill("Bea Rec");
    await a.page.getByTestId("search-result").filter({ hasText: "Bea Receiver" }).click();
    await a.page.getByText("E2E Encrypted Chat").waitFor();
    await a.page.getByPlaceholder("Encrypted message...").fill("hello from Ada");
    await a.page.keyboard.press("Enter");
    await a.page.getByTestId("bubble").filter({ hasText: "hello from Ada" }).waitFor();

    const sent = relay.state.relay.messages.at(-1);
    assert.equal(sent.ciphertext.includes("hello"), false);
    assert.equal(JSON.parse(sent.envelope).ratchet_step, 1);

    await b.page.getByRole("button", { name: "Messages" }).click();
    const contact = b.page.getByTestId("contact").filter({ hasText: "Ada Sender" });
    await contact.waitFor({ timeout: 15000 });
    await contact.click();
    await b.page.getByTestId("bubble").filter({ hasText: "hello from Ada" }).waitFor({ timeout: 15000 });
    await b.page.getByPlaceholder("Encrypted message...").fill("hi Ada, got it");
    await b.page.getByRole("button", { name: "Send" }).click();
    await a.page.getByTestId("bubble").filter({ hasText: "hi Ada, got it" }).waitFor({ timeout: 15000 });
    await screenshot(a.page, "chat-thread");
    assert.deepEqual(a.problems.pageErrors, []);
    assert.deepEqual(b.problems.cspViolations, []);
    await a.context.close();
    await b.context.close();
  });

  it("shows the failure and offers Retry when the node refuses to store the credentials", async () => {
    const { page, context } = await chatPage({}, { script: { save_agent_credentials: { reject: "Failed to write agent creds: Permission denied (os error 13)" } } });
    // On a loaded machine the registration before the save may fail once and be retried (the
    // view then shows the retry's count first): wait for the save's own failure.
    const refusal = "Failed to write agent creds: Permission denied (os error 13)".slice(0, 80);
    await page.waitForFunction(
      (want) => document.querySelector('[data-testid="chat-error"]')?.textContent === want,
      refusal,
      { timeout: 90000 },
    );
    assert.equal(await page.getByTestId("chat-error").textContent(), refusal);
    await page.evaluate(() => window.__ZZ_STANDIN__.unscript("save_agent_credentials"));
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("button", { name: "Channels" }).waitFor({ timeout: 20000 });
    await context.close();
  });
});

describe("messaging client in the browser", () => {
  it("keeps its ratchet states sealed in IndexedDB and restores them; hybrid first messages open", async () => {
    const { page, context, problems } = await chatPage({}, {}, server.agentUrl);
    await page.waitForFunction(() => document.title === "ready");
    const result = await page.evaluate(async (api) => {
      const { ZiveveAgent } = window;
      const options = { baseUrl: api, persist: "indexedDB", transport: ["long-poll"] };
      const a = await ZiveveAgent.register({ name: "idb-a" }, { ...options, postQuantum: false });
      const b = await ZiveveAgent.register({ name: "idb-b" }, options);
      await a.send(b.did, "one");
      await a.send(b.did, "two");
      await a._persistChain;
      const stored = await new Promise((ok, fail) => {
        const req = indexedDB.open("ziveve-agent", 1);
        req.onsuccess = () => {
          const get = req.result.transaction("ratchet").objectStore("ratchet").get(a.did);
          get.onsuccess = () => ok(get.result);
          get.onerror = () => fail(get.error);
        };
        req.onerror = () => fail(req.error);
      });
      const creds = a.exportCredentials();
      delete creds.ratchetStates;
      const again = await ZiveveAgent.fromCredentialsAsync(creds, options);
      const restoredStep = again._ratchetStates.get(`${a.did}:${b.did}`)?.sendStep;
      await again.send(b.did, "three");
      const got = await b.receive();
      // b holds an ML-KEM key: a fresh sender with post-quantum on makes a hybrid first message.
      const c = await ZiveveAgent.register({ name: "idb-c" }, options);
      await c.send(b.did, "hybrid");
      const hybrid = await b.receive();
      return {
        keys: Object.keys(JSON.parse(stored)),
        restoredStep,
        got: got.map((m) => [m.content, m.signatureValid]),
        hybrid: hybrid.map((m) => m.content),
        fails: b.decryptFailCount,
      };
    }, API);
    assert.deepEqual(result.keys, ["n", "c", "v"]);
    assert.equal(result.restoredStep, 2);
    assert.deepEqual(result.got, [["one", true], ["two", true], ["three", true]]);
    assert.deepEqual(result.hybrid, ["hybrid"]);
    assert.equal(result.fails, 0);
    const pq = JSON.parse(relay.state.relay.messages.at(-1).envelope);
    assert.equal(pq.pq_ciphertext.length, 1452);
    assert.deepEqual(problems.cspViolations, []);
    assert.deepEqual(problems.pageErrors, []);
    await context.close();
  });
});
