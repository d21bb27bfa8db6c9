import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { pageSession } from "./support/harness.mjs";

const session = pageSession();

const scriptsFetched = (page) =>
  page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.endsWith(".js")));

describe("chat chunk", () => {
  it("the first paint fetches only the page's bundle; the chat and its cryptography come with the tab", async () => {
    const { page, context, problems } = await session.open();
    await page.getByRole("tab", { name: "Dashboard" }).waitFor();
    for (const tab of ["VPN", "Leaderboard", "Settings", "Dashboard"]) await page.getByRole("tab", { name: tab }).click();
    const first = await scriptsFetched(page);
    assert.equal(first.length, 1, `first paint fetched ${first.join(", ")}`);
    await page.getByRole("tab", { name: "Chat" }).click();
    await page.getByText(/Setting up encrypted identity|Connecting to relay|Network error|Initializing/).first().waitFor({ timeout: 20000 });
    // The tab's own "Initializing..." shows while the chunk is still on its way: wait for its fetch.
    await page
      .waitForFunction(
        () => performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname.endsWith(".js")).length >= 2,
        null,
        { timeout: 20000 },
      )
      .catch(() => {});
    const after = await scriptsFetched(page);
    assert.equal(after.length, 2, `after the chat tab: ${after.join(", ")}`);
    assert.match(after[1], /^\/assets\/ChatView-[\w-]+\.js$/);
    // Opening the tab again takes the chunk already loaded.
    await page.getByRole("tab", { name: "Dashboard" }).click();
    await page.getByRole("tab", { name: "Chat" }).click();
    assert.equal((await scriptsFetched(page)).length, 2);
    assert.deepEqual(problems.cspViolations, []);
    assert.deepEqual(problems.pageErrors, []);
    await context.close();
  });
});
