import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { assertInside, calls, pageSession, tipOf } from "./support/harness.mjs";

const session = pageSession();

const selectedTab = (page) => page.getAttribute('[role="tab"][aria-selected="true"]', "aria-label");
const focusedTab = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label"));

describe("frame of the page", () => {
  it("renders the header, five tabs and the dashboard under the security policy", async () => {
    const { page, context, problems } = await session.open();
    await page.getByText("Accessible").waitFor();
    assert.equal(await page.title(), "Ziveve Zired");
    assert.equal(await page.locator("header h1").textContent(), "Ziveve Zired");
    await page.getByText("v1.14.2").waitFor();
    assert.deepEqual(await page.locator('[role="tab"]').evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))), [
      "Dashboard",
      "VPN",
      "Chat",
      "Leaderboard",
      "Settings",
    ]);
    assert.deepEqual(
      await page.locator('[role="tab"]').evaluateAll((els) => els.map((e) => e.tabIndex)),
      [0, -1, -1, -1, -1],
    );
    assert.equal(await page.getByText("Active", { exact: true }).count(), 1);
    const size = await page.evaluate(() => [document.body.clientWidth, document.body.clientHeight, document.body.scrollHeight]);
    assert.deepEqual(size, [360, 520, 520]);
    assert.deepEqual(problems.cspViolations, []);
    assert.deepEqual(problems.pageErrors, []);
    assert.deepEqual(problems.consoleErrors, []);
    // The policy is really in force: an inline script is refused and reported.
    const ran = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      return window.__inlineRan === true;
    });
    assert.equal(ran, false);
    for (let i = 0; i < 50 && problems.cspViolations.length === 0; i++) await page.waitForTimeout(20);
    assert.equal(problems.cspViolations.length, 1);
    assert.match(problems.cspViolations[0], /^script-src/);
    await context.close();
  });

  it("switches tabs with the arrow keys, wrapping at both ends, focus following", async () => {
    const { page, context } = await session.open();
    await page.getByRole("tab", { name: "Dashboard" }).focus();
    await page.keyboard.press("ArrowLeft");
    assert.equal(await selectedTab(page), "Settings");
    assert.equal(await focusedTab(page), "Settings");
    await page.keyboard.press("ArrowRight");
    assert.equal(await selectedTab(page), "Dashboard");
    await page.keyboard.press("ArrowRight");
    assert.equal(await selectedTab(page), "VPN");
    await page.keyboard.press("ArrowRight");
    assert.equal(await selectedTab(page), "Chat");
    assert.equal(await focusedTab(page), "Chat");
    await page.keyboard.press("Enter");
    assert.equal(await selectedTab(page), "Chat");
    // Tab leaves the tab bar: only the selected tab is in the keyboard order.
    assert.deepEqual(
      await page.locator('[role="tab"]').evaluateAll((els) => els.filter((e) => e.tabIndex === 0).map((e) => e.getAttribute("aria-label"))),
      ["Chat"],
    );
    await context.close();
  });

  it("hides the window with the close button and shows the paused node in the header", async () => {
    const { page, context } = await session.open({ config: { zired: { paused: true } } });
    await page.getByText("Paused", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Close" }).click();
    await page.waitForFunction(() => window.__ZZ_STANDIN__.callsOf("plugin:window|hide").length === 1);
    assert.deepEqual((await calls(page, "plugin:window|hide"))[0].args, { label: "popup" });
    const tip = await tipOf(page, page.getByRole("button", { name: "Close" }));
    assert.equal(tip.text, "Close window");
    assertInside(tip);
    await context.close();
  });

  it("keeps the placeholder version and the active dot when the shell refuses both reads", async () => {
    const { page, context } = await session.open({
      config: {
        script: {
          "plugin:app|version": { reject: "Command plugin:app|version not allowed by ACL" },
          get_zired_state: { reject: "state unavailable" },
        },
      },
    });
    await page.getByText("Failed to load probe state").waitFor();
    assert.equal(await page.locator("header span.font-mono").textContent(), "v\u2026");
    assert.equal(await page.getByText("Active", { exact: true }).count(), 1);
    await context.close();
  });

  it("refreshes the header on each cycle event and unsubscribes a tab's copy when it is left", async () => {
    const { page, context } = await session.open();
    await page.getByText("Accessible").waitFor();
    // the header's copy and the dashboard's copy
    await page.waitForFunction(() => window.__ZZ_STANDIN__.listenerCount("zired-cycle-complete") === 2);
    await page.evaluate(() => {
      window.__ZZ_STANDIN__.node.zired.paused = true;
      window.__ZZ_STANDIN__.emit("zired-cycle-complete", { cyclesCompleted: 65 });
    });
    await page.getByText("Paused", { exact: true }).waitFor();
    await page.getByRole("tab", { name: "Leaderboard" }).click();
    await page.waitForFunction(() => window.__ZZ_STANDIN__.listenerCount("zired-cycle-complete") === 1);
    await context.close();
  });
});
