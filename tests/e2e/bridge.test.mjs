// The HTTP bridge as the page uses it: failed results become toasts with the
// program's own error text, quiet calls leave that to the view, and transport
// failures resolve to results instead of rejecting.

import assert from "node:assert/strict";
import { test } from "node:test";
import { pauseClock, toastTexts, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

function callFromPage(page, name, args = [], { quiet = false } = {}) {
  return page.evaluate(
    ([n, a, q]) => (q ? window.tavroBridge.call.quiet(n, ...a) : window.tavroBridge.call(n, ...a)),
    [name, args, quiet],
  );
}

async function waitForToast(page, text) {
  await page.locator(".toast.error .toast-text", { hasText: text }).first().waitFor({ timeout: 5000 });
}

test("a failed result shows its error as a toast unless the call is quiet", async (t) => {
  await withApp(t, browser, async ({ page }) => {
    // Toasts leave on the page's clock: held still, none expires while they are counted.
    await pauseClock(page);
    const cases = [
      // refused by the operation itself (200 with ok false)
      { name: "open_url", args: ["file:///x"], error: "refusing to open non-web URL" },
      // refused by the server (404 with a result body)
      { name: "no_such_operation", args: [], error: "unknown operation: no_such_operation" },
    ];
    for (const { name, args, error } of cases) {
      const result = await callFromPage(page, name, args);
      assert.deepEqual(result, { ok: false, error }, name);
      await waitForToast(page, error);
    }

    const shown = await page.locator(".toast:not(.leaving)").count();
    await page.locator(".toast-close").first().click();
    await page.waitForFunction((n) => document.querySelectorAll(".toast:not(.leaving)").length === n - 1, shown);

    // A failed call shows its toast before it hands its result back, so
    // the count right after the quiet call's result is the final one.
    const before = (await toastTexts(page)).length;
    const quiet = await callFromPage(page, "open_url", ["file:///y"], { quiet: true });
    assert.deepEqual(quiet, { ok: false, error: "refusing to open non-web URL" });
    assert.equal((await toastTexts(page)).length, before, "a quiet call showed a toast");

    // A successful result is handed back as the program sent it.
    const ok = await callFromPage(page, "debug_log", [{ from: "e2e" }]);
    assert.deepEqual(ok, { ok: true });
  }, { clock: true });
});

test("a wrong token and a vanished server give failed results, not exceptions", async (t) => {
  await withApp(t, browser, async ({ page, server }) => {
    await page.evaluate(() => sessionStorage.setItem("tavro.token", "not-the-token"));
    const refused = await callFromPage(page, "get_bootstrap");
    assert.equal(refused.ok, false);
    assert.ok(refused.error.length > 0);
    await waitForToast(page, refused.error);

    await server.stop();
    const gone = await callFromPage(page, "get_bootstrap", [], { quiet: true });
    assert.equal(gone.ok, false);
    assert.match(gone.error, /^Could not reach Tavro Control/);
  });
});
