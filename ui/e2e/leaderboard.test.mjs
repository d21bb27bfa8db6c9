import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { calls, pageSession, screenshot } from "./support/harness.mjs";

const session = pageSession();

describe("leaderboard tab", () => {
  it("lists the probers, marks the own node and renders names as text", async () => {
    const { page, context, problems } = await session.open();
    await page.getByRole("tab", { name: "Leaderboard" }).click();
    await page.getByText("Tehran Watch").waitFor();
    await page.locator("tr[aria-current]").waitFor();
    assert.equal(await page.locator("tr[aria-current]").innerText().then((t) => t.includes("Berlin Relay")), true);
    assert.equal(await page.getByText("<img src=x onerror=alert(1)>").count(), 1);
    assert.equal(await page.locator("main img").count(), 0);
    assert.equal(await page.getByText("zn_0badc...").count(), 1);
    assert.equal(await page.getByText("912,344").count(), 1);
    await screenshot(page, "leaderboard");
    assert.deepEqual(problems.pageErrors, []);
    await context.close();
  });

  it("loads the opener chunk only on first use and opens the maker's page", async () => {
    const { page, context } = await session.open();
    const scripts = [];
    page.on("request", (r) => r.resourceType() === "script" && scripts.push(new URL(r.url()).pathname));
    await page.getByRole("tab", { name: "Leaderboard" }).click();
    await page.getByText("Tehran Watch").waitFor();
    assert.deepEqual(scripts, []);
    await page.getByRole("button", { name: "View Full Leaderboard" }).click();
    await page.waitForFunction(() => window.__ZZ_STANDIN__.callsOf("plugin:opener|open_url").length === 1);
    assert.equal(scripts.length, 1);
    assert.deepEqual((await calls(page, "plugin:opener|open_url"))[0].args, { url: "https://ziveve.net/probes" });
    await context.close();
  });

  it("falls back to a new window when the shell refuses to open the page", async () => {
    const { page, context } = await session.open({
      config: { script: { "plugin:opener|open_url": { reject: "Not allowed to open url https://ziveve.net/probes" } } },
    });
    await context.route("https://ziveve.net/**", (route) => route.fulfill({ status: 200, contentType: "text/html", body: "<p>maker</p>" }));
    await page.getByRole("tab", { name: "Leaderboard" }).click();
    const popup = page.waitForEvent("popup");
    await page.getByRole("button", { name: "View Full Leaderboard" }).click();
    assert.equal((await popup).url(), "https://ziveve.net/probes");
    await context.close();
  });

  it("shows the error view with Retry when nothing could be read", async () => {
    const { page, context } = await session.open({
      config: { script: { get_leaderboard: [{ reject: "Leaderboard HTTP 503 Service Unavailable" }, { reply: { entries: [] } }] } },
    });
    await page.getByRole("tab", { name: "Leaderboard" }).click();
    await page.getByText("Failed to load leaderboard").waitFor();
    assert.equal(await page.getByText(/503/).count(), 0);
    await screenshot(page, "leaderboard-error");
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByText("No leaderboard data yet. Keep probing!").waitFor();
    await context.close();
  });
});
