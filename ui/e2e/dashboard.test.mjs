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
    // Scrolled to its end, the tab shows its last line above the controls, none under them.
    await page.locator("main").evaluate((m) => m.scrollTo(0, m.scrollHeight));
    const hint = await page.getByText("Go to Settings to set your display name").boundingBox();
    const foot = await page.getByRole("button", { name: "Pause" }).boundingBox();
    assert.ok(hint.y + hint.height <= foot.y, `the claim hint lies under the controls: ${JSON.stringify([hint, foot])}`);
    await screenshot(page, "dashboard-bottom");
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

  it("shows the Test Now tooltip inside the popup", async () => {
    const { page, context } = await session.open();
    const tip = await tipOf(page, page.getByRole("button", { name: "Test Now" }));
    assert.equal(tip.text, "Run a censorship probe on ~60 domains");
    assertInside(tip);
    await screenshot(page, "dashboard-tooltip");
    // The domains' tooltips too, from the list's left edge.
    assertInside(await tipOf(page, page.getByText("twitter.com", { exact: true })));
    await context.close();
  });

  it("keeps Pause and Test Now in place while the lines above and below them come and go", async () => {
    const { page, context } = await session.open({ config: { zired: { recentBlocked: [] }, testCycleMs: 600_000 } });
    const pause = page.getByRole("button", { name: "Pause" });
    const test = page.getByRole("button", { name: "Test Now" });
    await test.waitFor();
    const place = async () => [await page.getByRole("button", { name: /Pause|Resume/ }).boundingBox(), await page.getByRole("button", { name: /Test Now|Testing/ }).boundingBox()];
    const first = await place();
    const turns = [
      // a turn with errors and a long list of blocked domains
      { lastCycleErrors: 3, recentBlocked: Array.from({ length: 9 }, (_, i) => ({ domain: `blocked-${i}.example`, blockType: "dns-nxdomain" })) },
      // an offline turn, then a turn with one blocked domain and nothing else to say
      { lastCycleErrors: 0, lastCycleOffline: true, recentBlocked: [] },
      { lastCycleOffline: false, recentBlocked: [{ domain: "signal.org", blockType: "tls-sni" }] },
    ];
    const seen = [];
    for (const [i, turn] of turns.entries()) {
      await page.evaluate((t) => {
        Object.assign(window.__ZZ_STANDIN__.node.zired, t, { cyclesCompleted: window.__ZZ_STANDIN__.node.zired.cyclesCompleted + 1 });
        window.__ZZ_STANDIN__.emit("zired-cycle-complete", {});
      }, turn);
      if (i === 0) await page.getByText("3 errors").waitFor();
      if (i === 1) await page.getByText("the last check found this machine offline", { exact: false }).waitFor();
      if (i === 2) await page.getByText("signal.org").waitFor();
      seen.push(await place());
      if (i === 0) await screenshot(page, "dashboard-controls-long-turn");
    }
    // Test Now's start line and a second click at the very same place.
    const [, t] = first;
    await page.mouse.click(t.x + t.width / 2, t.y + t.height / 2);
    await page.getByText("Test started — probing ~60 domains...").waitFor();
    seen.push(await place());
    await screenshot(page, "dashboard-controls-short-turn");
    const [p] = first;
    await page.mouse.click(p.x + p.width / 2, p.y + p.height / 2);
    await page.getByRole("button", { name: "Resume" }).waitFor();
    await page.mouse.click(p.x + p.width / 2, p.y + p.height / 2);
    await pause.waitFor();
    seen.push(await place());
    for (const s of seen) assert.deepEqual(s, first);
    assert.equal((await calls(page, "toggle_pause")).length, 2);
    assert.equal((await calls(page, "force_test")).length, 1);
    await context.close();
  });

  it("drops the claim hint once the claim succeeded, and shows it again for a new identity of the node", async () => {
    const { page, context } = await session.open();
    await page.getByText("Claim your node to appear on the leaderboard").click();
    await page.getByPlaceholder("Your name or alias").fill("Berlin Relay");
    await page.getByRole("button", { name: "Save Profile" }).click();
    await page.getByText("Node claimed successfully").waitFor();
    await page.getByRole("tab", { name: "Dashboard" }).click();
    await page.getByText("Total Probes").waitFor();
    await page.getByText("Last check:", { exact: false }).waitFor();
    assert.equal(await page.getByText("Claim your node to appear on the leaderboard").count(), 0);
    await screenshot(page, "dashboard-claimed");
    await context.close();

    // node.json replaced: the page kept the profile of another node id.
    const again = await session.open({ storage: { ziveve_node_id: "zn_0ld1dent1ty000", ziveve_display_name: "Old Relay", ziveve_twitter_handle: "oldrelay" } });
    await again.page.getByText("Claim your node to appear on the leaderboard").waitFor();
    await again.page.getByRole("tab", { name: "Settings" }).click();
    await again.page.getByText("zn_7f3a9c21b4e84d0f").waitFor();
    assert.deepEqual([await again.page.getByPlaceholder("Your name or alias").inputValue(), await again.page.getByPlaceholder("handle").inputValue()], ["", ""]);
    assert.deepEqual(
      await again.page.evaluate(() => [localStorage.getItem("ziveve_node_id"), localStorage.getItem("ziveve_display_name"), localStorage.getItem("ziveve_twitter_handle")]),
      ["zn_7f3a9c21b4e84d0f", null, null],
    );
    await screenshot(again.page, "settings-new-identity");
    await again.context.close();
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
