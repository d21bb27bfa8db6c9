import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { calls, pageSession, screenshot } from "./support/harness.mjs";

const session = pageSession();

const UPDATE = { rid: 4, currentVersion: "1.14.2", version: "1.15.0", date: "2026-12-01T00:00:00Z", body: "", rawJson: {} };

describe("settings tab", () => {
  it("claims the node with the trimmed profile and shows the node's reply", async () => {
    const { page, context, problems } = await session.openTab("Settings", {
      config: { credentials: JSON.stringify({ did: "did:ziveve:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK" }) },
    });
    await page.getByText("z6MkhaXgBZDv", { exact: true }).waitFor();
    const save = page.getByRole("button", { name: "Save Profile" });
    assert.equal(await save.isDisabled(), true);
    await page.getByPlaceholder("Your name or alias").fill("  Berlin Relay  ");
    await page.getByPlaceholder("handle").fill("@berlinrelay");
    await save.click();
    await page.getByText("Node claimed successfully").waitFor();
    assert.deepEqual((await calls(page, "claim_node"))[0].args, { displayName: "Berlin Relay", twitterHandle: "berlinrelay" });
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem("ziveve_display_name"), localStorage.getItem("ziveve_twitter_handle")]),
      ["Berlin Relay", "berlinrelay"],
    );
    for (const t of ["Start at login", "Run probes automatically", "Auto-connect VPN", "Connect to last region on launch", "Up to date",
      "Check Again", "zn_7f3a9c21b4e84d0f", "DE, Berlin", "1.14.1"]) {
      await page.getByText(t, { exact: true }).first().waitFor();
    }
    await screenshot(page, "settings");
    await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
    await screenshot(page, "settings-bottom");
    assert.deepEqual(problems.pageErrors, []);
    assert.deepEqual(problems.cspViolations, []);
    await context.close();
  });

  it("shows the node's message as text, the service's refusal plainly and Something went wrong for a node refusal", async () => {
    const { page, context } = await session.openTab("Settings", {
      config: {
        script: {
          claim_node: [
            { reply: { success: false, message: "Claim request failed: <b>connection reset</b>" } },
            { reply: { success: false, message: "Claim failed: HTTP 409 Conflict - <b>name taken</b>" } },
            { reject: "Node not registered yet" },
          ],
        },
      },
    });
    await page.getByPlaceholder("Your name or alias").fill("Taken");
    await page.getByRole("button", { name: "Save Profile" }).click();
    await page.getByText("Claim request failed: <b>connection reset</b>").waitFor();
    assert.equal(await page.locator("main b").count(), 0);
    // The service's refusal in a plain sentence, not its raw status and body.
    await page.getByRole("button", { name: "Save Profile" }).click();
    await page.getByText("This node is already claimed under another name.").waitFor();
    assert.equal(await page.getByText(/HTTP 409/).count(), 0);
    await page.getByRole("button", { name: "Save Profile" }).click();
    await page.getByText("Something went wrong").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("ziveve_display_name")), null);
    await context.close();
  });

  it("finds an update, follows its download and restarts", async () => {
    const { page, context } = await session.openTab("Settings", { config: { update: UPDATE, download: { stepMs: 700 } } });
    await page.getByText("v1.15.0 available").waitFor();
    await screenshot(page, "settings-update");
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByText("Downloading...").waitFor();
    await page.getByText("50%").waitFor();
    await page.waitForFunction(() => window.__ZZ_STANDIN__.callsOf("plugin:process|restart").length === 1);
    const install = (await calls(page, "plugin:updater|download_and_install"))[0].args;
    assert.equal(install.rid, 4);
    assert.match(install.onEvent, /^__CHANNEL__:\d+$/);
    await page.getByText("Update ready — restart to apply").waitFor();
    await context.close();
  });

  it("shows failed checks and downloads with Retry", async () => {
    const { page, context } = await session.openTab("Settings", {
      config: {
        script: { "plugin:updater|check": [{ reject: "error sending request" }, { reply: UPDATE }] },
        download: { chunks: [100_000], failAfter: "signature mismatch" },
      },
    });
    await page.getByText("Failed to check for updates").waitFor();
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByText("Download failed").waitFor();
    await context.close();
  });

  it("tells a refused administrator prompt after the download from a failed download", async () => {
    const { page, context } = await session.openTab("Settings", {
      config: {
        update: UPDATE,
        download: { stepMs: 50, failInstall: "the update could not be installed: the administrator prompt was refused (pkexec status 126)" },
      },
    });
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByText("The administrator prompt was refused").waitFor();
    assert.equal(await page.getByText("Update ready").count(), 0);
    assert.equal(await page.getByText("Download failed").count(), 0);
    await page.getByRole("button", { name: "Retry" }).waitFor();
    assert.equal((await calls(page, "plugin:process|restart")).length, 0);
    await context.close();
  });

  it("wraps its texts instead of cutting them: a refused administrator prompt reads whole", async () => {
    const { page, context } = await session.openTab("Settings", {
      config: {
        update: UPDATE,
        credentials: JSON.stringify({ did: "did:ziveve:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK" }),
        download: { stepMs: 50, failInstall: "the update could not be installed: the administrator prompt was refused (pkexec status 126)" },
      },
    });
    await page.getByRole("button", { name: "Update Now" }).click();
    const refused = page.getByText("The administrator prompt was refused", { exact: true });
    await refused.waitFor();
    await refused.scrollIntoViewIfNeeded();
    // No element of the tab holds more than it shows (an ellipsis or a clipped line).
    const cut = await page.locator("main").evaluate((m) =>
      [...m.querySelectorAll("*")].filter((e) => e.childElementCount === 0 && e.textContent.trim() && e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent),
    );
    assert.deepEqual(cut, []);
    const [text, card] = [await refused.boundingBox(), await page.locator("section", { hasText: "Updates" }).boundingBox()];
    assert.ok(text.x + text.width <= card.x + card.width, "the refusal runs out of its card");
    await screenshot(page, "settings-admin-refused");
    await context.close();
  });

  it("shows the typed @ of a handle once", async () => {
    const { page, context } = await session.openTab("Settings", {});
    const field = page.getByPlaceholder("handle");
    await field.click();
    await page.keyboard.type("@berlinrelay");
    assert.equal(await field.inputValue(), "berlinrelay");
    await page.getByPlaceholder("Your name or alias").fill("Berlin Relay");
    await screenshot(page, "settings-handle");
    await page.getByRole("button", { name: "Save Profile" }).click();
    await page.getByText("Node claimed successfully").waitFor();
    assert.deepEqual((await calls(page, "claim_node"))[0].args, { displayName: "Berlin Relay", twitterHandle: "berlinrelay" });
    await context.close();
  });

  it("says what is happening while the update installs", async () => {
    const { page, context } = await session.openTab("Settings", { config: { update: UPDATE, download: { stepMs: 50, installMs: 3_000 } } });
    await page.getByRole("button", { name: "Update Now" }).click();
    await page.getByText("Installing...").waitFor();
    await page.getByText("The app restarts when the update is installed").waitFor();
    assert.equal(await page.locator("section", { hasText: "Updates" }).getByRole("button").count(), 0);
    await page.getByText("Installing...").scrollIntoViewIfNeeded();
    await screenshot(page, "settings-installing");
    await page.waitForFunction(() => window.__ZZ_STANDIN__.callsOf("plugin:process|restart").length === 1);
    await context.close();
  });

  it("switches start at login through the shell and keeps the auto-connect choice", async () => {
    const { page, context } = await session.openTab("Settings", {});
    await page.getByRole("switch", { name: "Enable auto-start" }).click();
    await page.getByRole("switch", { name: "Disable auto-start" }).waitFor();
    await page.getByRole("switch", { name: "Enable auto-connect" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("ziveve_auto_connect")), "true");
    assert.equal((await calls(page, "start_vpn")).length, 0);
    assert.equal((await calls(page, "plugin:autostart|enable")).length, 1);
    await page.getByRole("button", { name: "Privacy Policy" }).click();
    await page.waitForFunction(() => window.__ZZ_STANDIN__.callsOf("plugin:opener|open_url").length === 1);
    assert.deepEqual((await calls(page, "plugin:opener|open_url"))[0].args, { url: "https://ziveve.net/probes#privacy" });
    await context.close();
  });
});
