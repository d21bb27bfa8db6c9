import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { assertInside, calls, pageSession, screenshot, tipOf } from "./support/harness.mjs";

const session = pageSession();

describe("dashboard", () => {
  it("shows the counters, blocked domains, points, location and VPN line", async () => {
    const { page, context, problems } = await session.open({
      config: { zired: { lastCycleAtAgoMs: 7 * 60_000 }, vpn: { connected: { regionId: "de-fra", sinceMs: 600_000 } } },
    });
    await page.getByText("Accessible").waitFor();
    await page.getByText("● Frankfurt").waitFor();
    const text = await page.locator("main").innerText();
    for (const expected of ["1,247", "Blocked", "1,284", "Total Probes", "12", "Day Streak", "RECENTLY BLOCKED", "twitter.com",
      "dns-nxdomain", "48,210", "points", "Last check: 7m ago", "DE", "Berlin", "zn_7f3a9c21b...", "VPN", "Pause", "Test Now",
      "Claim your node to appear on the leaderboard", "Go to Settings to set your display name"]) {
      assert.ok(text.includes(expected), `missing ${expected}`);
    }
    assert.equal((await tipOf(page, page.getByRole("button", { name: "zn_7f3a9c21b..." }))).text, "zn_7f3a9c21b4e84d0f");
    await screenshot(page, "dashboard");
    await page.getByText("● Frankfurt").click();
    assert.equal(await page.getAttribute('[role="tab"][aria-selected="true"]', "aria-label"), "VPN");
    assert.deepEqual(problems.pageErrors, []);
    assert.deepEqual(problems.cspViolations, []);
    await context.close();
  });

  it("starts a test, and a second one within the cooldown shows the wait line", async () => {
    const { page, context } = await session.open();
    await page.getByRole("button", { name: "Test Now" }).click();
    await page.getByText("Test started — probing ~60 domains...").waitFor();
    assert.equal(await page.getByRole("button", { name: "Testing..." }).isDisabled(), true);
    // Leaving the tab ends its busy state; the node still holds its 60 s cooldown.
    await page.getByRole("tab", { name: "Settings" }).click();
    await page.getByRole("tab", { name: "Dashboard" }).click();
    await page.getByRole("button", { name: "Test Now" }).click();
    await page.getByText("Please wait 60s between tests").waitFor();
    assert.equal(await page.getByRole("button", { name: "Test Now" }).isEnabled(), true);
    await page.getByText("Please wait 60s between tests").scrollIntoViewIfNeeded();
    await screenshot(page, "dashboard-cooldown");
    assert.equal((await calls(page, "force_test")).length, 2);
    await context.close();
  });

  it("toggles pause and copies the node id", async () => {
    const { page, context } = await session.open();
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.url });
    await page.getByRole("button", { name: "Pause" }).click();
    await page.getByRole("button", { name: "Resume" }).waitFor();
    await page.getByRole("button", { name: "zn_7f3a9c21b..." }).click();
    await page.getByText("Copied!").waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "zn_7f3a9c21b4e84d0f");
    await context.close();
  });

  it("stands in for an unregistered node and shows its refusal", async () => {
    const { page, context } = await session.open({ config: { registered: false }, clock: true });
    await page.clock.runFor(11_000);
    await page.getByText("---").waitFor();
    assert.equal((await tipOf(page, page.getByRole("button", { name: "---" }), { fakeClock: true })).text, "No ID");
    assert.equal(await page.getByText("Claim your node").count(), 0);
    assert.equal(await page.getByText("—").count(), 3); // streak, points and country
    assert.equal((await calls(page, "get_node_info")).length, 6);
    await page.getByRole("button", { name: "Test Now" }).click();
    await page.getByText("Node not registered yet").waitFor();
    await context.close();
  });
});
