import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { calls, pageSession, screenshot } from "./support/harness.mjs";

const session = pageSession();

describe("VPN tab", () => {
  it("connects to the chosen region and disconnects again", async () => {
    const { page, context, problems } = await session.openTab("VPN", {});
    await page.getByText("● DISCONNECTED", { exact: true }).waitFor();
    await page.getByText("Built-in WireGuard — no external tools needed").waitFor();
    await screenshot(page, "vpn");
    const rows = await page.locator("ul button").allInnerTexts();
    assert.match(rows[0], /⚡ Auto \(ML\)/);
    assert.deepEqual(rows.slice(1).map((r) => r.split("\n")[0]), ["Amsterdam", "Frankfurt", "São Paulo", "Singapore", "Tokyo", "US East"]);
    await page.getByRole("button", { name: /Singapore/ }).click();
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText("● CONNECTED", { exact: true }).waitFor();
    await page.getByText("● Connected", { exact: true }).waitFor();
    for (const t of ["Switch Region", "198.18.7.1:51820", "59m left", "eth0 (split-tunnel)", "4.5 MB", "22.5 MB", "8,231 pkts",
      "Split-Tunnel Probing Active", "2 / 20 blocked", "64 cycles", "Probes bypass VPN to measure your real network censorship."]) {
      await page.getByText(t, { exact: false }).first().waitFor();
    }
    assert.equal(await page.evaluate(() => localStorage.getItem("ziveve_last_region")), "sg");
    await screenshot(page, "vpn-connected");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByText("● DISCONNECTED", { exact: true }).waitFor();
    assert.equal(await page.getByText("Session expired").count(), 0);
    assert.deepEqual((await calls(page, "start_vpn")).map((c) => c.args), [{ regionId: "sg" }]);
    assert.deepEqual(problems.pageErrors, []);
    await context.close();
  });

  it("keeps the Connect button in its place while the region list loads", async () => {
    const { page, context } = await session.openTab("VPN", { config: { script: { get_vpn_regions: { delayMs: 1_500 } } } });
    const button = page.getByRole("button", { name: "Connect" });
    await page.getByText("Loading regions…").waitFor();
    const before = await button.boundingBox();
    await page.getByRole("button", { name: /Frankfurt/ }).waitFor();
    assert.equal(await page.getByText("Loading regions…").count(), 0);
    const after = await button.boundingBox();
    assert.ok(before && after, "the Connect button is on the page");
    assert.equal(after.y, before.y);
    await context.close();
  });

  it("reconnects to the session's region after the node ends an expired session", async () => {
    const { page, context } = await session.openTab("VPN", {
      config: { vpn: { connected: { regionId: "de-fra", sessionMs: 45_000 } }, vpnConnectMs: 300 },
      clock: true,
    });
    await page.getByText("● CONNECTED", { exact: true }).waitFor();
    await page.clock.runFor(30_000); // the first poll: still inside the session
    assert.equal(await page.getByText("● CONNECTED", { exact: true }).count(), 1);
    await page.clock.runFor(30_000); // the next poll finds it expired
    await page.getByText("Session expired").waitFor();
    await page.getByText("Reconnecting (1/3)...").waitFor();
    assert.equal((await calls(page, "start_vpn")).length, 0);
    await screenshot(page, "vpn-reconnecting");
    assert.equal(await page.getByRole("button", { name: "Cancel Reconnect" }).count(), 1);
    await page.clock.runFor(2_500);
    await page.getByText("● CONNECTED", { exact: true }).waitFor();
    assert.deepEqual((await calls(page, "start_vpn")).map((c) => c.args), [{ regionId: "de-fra" }]);
    assert.equal(await page.getByText(/Reconnecting/).count(), 0);
    await context.close();
  });

  it("shows the connect as it runs, reading the status every second", async () => {
    const { page, context, problems } = await session.openTab("VPN", { config: { vpnConnectMs: 6_000 } });
    await page.getByText("● DISCONNECTED", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText("● PROVISIONING...", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Connect", exact: true }).count(), 0);
    await page.getByText("● CONNECTING...", { exact: true }).waitFor();
    assert.equal(await page.getByRole("button", { name: "CONNECTING..." }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Connect", exact: true }).count(), 0);
    await screenshot(page, "vpn-connecting");
    await page.getByText("● CONNECTED", { exact: true }).waitFor();
    const reads = (await calls(page, "get_vpn_status")).length;
    assert.ok(reads >= 4, `the status was read ${reads} times during a 6 s connect`);
    assert.deepEqual(problems.pageErrors, []);
    await context.close();
  });

  it("names the interface as split-tunnel only while probes run outside the tunnel", async () => {
    for (const [pausedByVpn, shot] of [[false, "vpn-split-tunnel"], [true, "vpn-paused-by-vpn"]]) {
      const { page, context } = await session.openTab("VPN", {
        config: { vpn: { connected: { regionId: "de-fra" } }, zired: { pausedByVpn } },
      });
      await page.getByText("● CONNECTED", { exact: true }).waitFor();
      await page.getByText(pausedByVpn ? "Measurement Paused" : "Split-Tunnel Probing Active").waitFor();
      assert.equal(await page.getByText("eth0 (split-tunnel)").count(), pausedByVpn ? 0 : 1);
      assert.equal(await page.getByText("Zired NIC").count(), pausedByVpn ? 0 : 1);
      await screenshot(page, shot);
      await context.close();
    }
  });

  it("shows the status's notice in one line", async () => {
    const notice = "The network is gone: the tunnel waits for it to come back.";
    const { page, context } = await session.openTab("VPN", { config: { vpn: { connected: { regionId: "de-fra" }, notice } } });
    await page.getByText("● CONNECTED", { exact: true }).waitFor();
    const line = page.getByText(notice, { exact: true });
    await line.waitFor();
    const box = await line.boundingBox();
    assert.ok(box && box.width <= 320, "the notice stays inside the status card");
    await screenshot(page, "vpn-notice");
    await context.close();
  });

  it("turns an os error 5 into the administrator line", async () => {
    const { page, context } = await session.openTab("VPN", { config: { vpnFailures: ["Failed to create tunnel: Input/output error (os error 5)"] } });
    await page.getByRole("button", { name: "Connect" }).click();
    await page.getByText("VPN requires administrator privileges to create a secure tunnel.").waitFor();
    await page.getByText("● ERROR", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Restart as Administrator" }).click();
    await page.waitForFunction(() => window.__ZZ_STANDIN__.callsOf("restart_elevated").length === 1);
    await screenshot(page, "vpn-error");
    await context.close();
  });

  it("connects by itself at start when the choice is stored", async () => {
    const { page, context } = await session.open({
      storage: { ziveve_auto_connect: "true", ziveve_last_region: "jp-tyo" },
    });
    await page.getByText("● Tokyo").waitFor();
    assert.deepEqual((await calls(page, "start_vpn")).map((c) => c.args), [{ regionId: "jp-tyo" }]);
    await context.close();
  });
});
