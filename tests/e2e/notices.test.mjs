// Notifications in a browser tab: the program's notices reach the browser's
// notifications only while the tab is hidden and the user's switch is on.

import assert from "node:assert/strict";
import { test } from "node:test";
import { api, eventually, openView, rigServer, startWithLinkDown, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

const FAST_TOOLS = { base: "ready", tools: { interval: 0.2, ad_every: 2 } };

// The browser's own notifications, recorded as they are made, and a tab the
// test can hide (a headless browser's tab is always in view).
function recordNotifications() {
  globalThis.__hidden = false;
  globalThis.__shown = [];
  Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => globalThis.__hidden });
  const Real = globalThis.Notification;
  globalThis.Notification = class extends Real {
    constructor(title, options = {}) {
      globalThis.__shown.push({ title, body: options.body, tag: options.tag });
      super(title, options);
    }
  };
}

async function runAdFinderToItsEnd(page, server, hidden) {
  const before = (await api(server, "get_status")).notices.last;
  await page.evaluate((h) => (globalThis.__hidden = h), hidden);
  // Each new notice is read by the page exactly once.
  const read = page.waitForResponse((r) => r.url().endsWith("/api/get_notices"), { timeout: 30_000 });
  await page.fill("#af-target-ads", "2");
  await startWithLinkDown(page, "#ad-finder-form button[type=submit]");
  await eventually(async () => (await api(server, "get_status")).notices.last === before + 1, { timeout: 20_000, what: "the run's notice" });
  await read;
}

test("a run that ends by itself is told by the browser only while the tab is hidden and notifications are on", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "settings");
      await page.waitForSelector("#notifications-enabled:checked");
      assert.match(await page.textContent("#notifications-where"), /The browser shows them while this tab is hidden/);

      await openView(page, "dashboard");
      await runAdFinderToItsEnd(page, server, false); // notice 1: in view, not told
      await runAdFinderToItsEnd(page, server, true); // notice 2: told
      await openView(page, "settings");
      await page.click("label.switch:has(#notifications-enabled)");
      await eventually(async () => (await api(server, "get_status")).notices.on === false, { what: "the switch to be stored" });
      assert.match(await page.textContent("#notifications-where"), /Off: nothing is shown outside the panel/);
      await openView(page, "dashboard");
      await runAdFinderToItsEnd(page, server, true); // notice 3: switched off, not told

      const shown = await page.evaluate(() => globalThis.__shown);
      assert.deepEqual(shown, [{ title: "Ad finder finished", body: "The run ended by itself.", tag: "tavro-notice-2" }]);
      const notices = (await api(server, "get_notices", 0)).notices.map((n) => n.title);
      assert.deepEqual(notices, ["Ad finder finished", "Ad finder finished", "Ad finder finished"]);
      assert.deepEqual(errors, []);
    },
    {
      server: rigServer({ scenario: FAST_TOOLS }),
      setup: async (context) => {
        await context.addInitScript(recordNotifications);
        await context.grantPermissions(["notifications"]);
      },
    },
  );
});
