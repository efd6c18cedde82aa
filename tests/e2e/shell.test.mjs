// The shell: start-up, the version, navigation, and the window transport.

import assert from "node:assert/strict";
import { test } from "node:test";
import { api, expectNoMoreCalls, pageCalls, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

const NAV = [
  ["dashboard", "Dashboard"],
  ["logs", "Logs"],
  ["setup", "Setup"],
  ["signing", "Signing"],
  ["ads", "Ads"],
  ["codes", "Codes & posts"],
  ["behaviour", "Behaviour"],
  ["references", "References"],
  ["poster", "Poster"],
  ["flows", "Flows"],
  ["proxies", "Proxies"],
  ["update", "Update"],
  ["settings", "Settings"],
];

test("the page starts with the program's version and hides the token", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    const bootstrap = await api(server, "get_bootstrap");
    assert.equal(bootstrap.ok, true);
    assert.match(bootstrap.version, /^\d+\.\d+\.\d+$/);

    const shown = page.locator("#app-version");
    await shown.waitFor();
    assert.equal(await shown.textContent(), `v${bootstrap.version}`);
    assert.ok(!page.url().includes("token"), `token still in the address: ${page.url()}`);

    // A fresh home has no keys, so the page opens where they are entered.
    assert.equal(await page.getAttribute(".app", "data-view"), "settings");
    assert.equal(await page.textContent("[data-fact=version] td"), bootstrap.version);

    // The token survives a reload although it left the address.
    await page.reload();
    await page.waitForSelector("[data-fact=version]");
    assert.equal(await shown.textContent(), `v${bootstrap.version}`);
    assert.deepEqual(errors, []);
  });
});

test("navigation reaches every view, and a reload keeps the current one", async (t) => {
  await withApp(t, browser, async ({ page, errors }) => {
    const items = await page.$$eval(".nav-item", (buttons) => buttons.map((b) => [b.dataset.view, b.textContent.trim()]));
    assert.deepEqual(items, NAV);

    for (const [id, title] of NAV) {
      const before = (await pageCalls(page)).calls.length;
      await page.click(`.nav-item[data-view="${id}"]`);
      assert.equal(await page.getAttribute(".app", "data-view"), id);
      assert.equal(await page.textContent("#view-title"), title);
      assert.equal(await page.getAttribute(`.nav-item[data-view="${id}"]`, "aria-current"), "page");
      assert.equal(await page.locator('.nav-item[aria-current="page"]').count(), 1);
      if (id === "settings") {
        await page.waitForSelector("#settings-form");
      } else if (id === "dashboard") {
        await page.waitForSelector("#phone-link");
      } else if (id === "setup") {
        await page.waitForSelector("#setup-checks");
      } else if (id === "logs") {
        await page.waitForSelector("#live-log-panel");
      } else if (id === "signing") {
        await page.waitForSelector("#signing-panel");
      } else if (["ads", "codes", "behaviour", "references", "poster", "flows", "proxies", "update"].includes(id)) {
        await page.waitForSelector(`.data-view.${id}`);
      } else {
        assert.fail(`no check for the view ${id}`);
      }
    }

    // The current view survives a reload and stays out of the address.
    await page.click('.nav-item[data-view="proxies"]');
    await page.reload();
    await page.waitForSelector('.app[data-view="proxies"]');
    assert.equal(new URL(page.url()).hash, "");
    assert.deepEqual(errors, []);
  }, { clock: true });
});

test("in the native window the page talks through the script message handler", async (t) => {
  // Stands in for the window's `tavro` handler: it receives the JSON text
  // {name, args} and replies with the result as JSON text.
  const installHandler = (context) =>
    context.addInitScript(() => {
      window.__sent = [];
      const replies = {
        get_bootstrap: JSON.stringify({
          ok: true,
          version: "9.8.7",
          settings: { tavro_dir: "/w/tools", wda_dir: "/w/wda", udid: "W" },
          env_ok: true,
          env_missing: [],
          env_path: "/w/tools/tavro.env",
          code_grabber_exists: true,
          ad_finder_exists: true,
          ad_settings_done: true,
        }),
        garbled: "{not json",
        not_a_result: JSON.stringify([1, 2]),
      };
      window.webkit = {
        messageHandlers: {
          tavro: {
            postMessage(message) {
              window.__sent.push(JSON.parse(message));
              const { name } = JSON.parse(message);
              if (name === "explode") return Promise.reject(new Error("handler gone"));
              return Promise.resolve(replies[name] ?? JSON.stringify({ ok: false, error: `unknown operation: ${name}` }));
            },
          },
        },
      };
    });

  await withApp(
    t,
    browser,
    async ({ page, errors, apiCalls }) => {
      assert.equal(await page.textContent("#app-version"), "v9.8.7");
      // Keys complete: the first view is the dashboard, not Settings.
      assert.equal(await page.getAttribute(".app", "data-view"), "dashboard");

      const cases = [
        [["copy_text", "a", [1, { b: null }]], null],
        [["garbled"], /garbled: .*not a result object/],
        [["not_a_result"], /not_a_result: .*not a result object/],
        [["explode"], /explode: handler gone/],
      ];
      for (const [[name, ...args], expected] of cases) {
        const result = await page.evaluate(([n, a]) => window.tavroBridge.call.quiet(n, ...a), [name, args]);
        const sent = await page.evaluate(() => window.__sent.at(-1));
        assert.deepEqual(sent, { name, args }, `${name} was sent as`);
        if (expected) {
          assert.equal(result.ok, false, name);
          assert.match(result.error, expected);
        }
      }

      const first = await page.evaluate(() => window.__sent[0]);
      assert.deepEqual(first, { name: "get_bootstrap", args: [] });
      assert.deepEqual(apiCalls, [], "the page also used HTTP");
      assert.deepEqual(errors, []);
    },
    { setup: installHandler },
  );
});
