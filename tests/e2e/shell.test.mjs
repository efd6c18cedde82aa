// The shell: start-up, the version, navigation, and the window transport.

import assert from "node:assert/strict";
import { test } from "node:test";
import { api, expectNoMoreCalls, openView, pageCalls, rigServer, useBrowser, withApp, withBackend } from "./harness.mjs";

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

// Each form whose typed text would be lost by leaving: what to type, and what the question says.
const TYPED_WORK = [
  { view: "settings", field: "#tavro_dir", text: "/somewhere/else", said: /Tools folder: typed and not saved/ },
  { view: "settings", field: "#env-TAVRO_SUPABASE_KEY", text: "pasted-key", said: /A backend key is typed and not saved/ },
  { view: "proxies", open: "#proxy-add", field: "#proxy-host", text: "10.0.0.7", said: /proxy form has typed changes/ },
];

test("typed work is never dropped by opening another view: leaving asks, Cancel keeps it, Leave drops it", async (t) => {
  await withApp(t, browser, async ({ page, errors }) => {
    const ask = page.locator("dialog.confirm", { hasText: "Leave without saving?" });
    for (const { view, open, field, text, said } of TYPED_WORK) {
      await openView(page, view);
      if (open) await page.click(open);
      await page.locator(field).waitFor();
      // Untouched, the view is left without a question.
      await openView(page, "logs");
      await openView(page, view);
      if (open) await page.click(open);

      await page.fill(field, text);
      await page.click('.nav-item[data-view="logs"]');
      await ask.waitFor();
      assert.match(await ask.textContent(), said, view);
      await page.click('dialog.confirm [data-confirm="no"]');
      await ask.waitFor({ state: "detached" });
      assert.equal(await page.getAttribute(".app", "data-view"), view);
      assert.equal(await page.inputValue(field), text, `${field} kept`);

      await page.click('.nav-item[data-view="logs"]');
      await ask.waitFor();
      await page.click('dialog.confirm [data-confirm="yes"]');
      await page.waitForSelector('.app[data-view="logs"]');
    }
    assert.deepEqual(errors, []);
  });
});

// What a view shows at 1024 px: each text on its own line stays on one, a name is never cut, and
// only the view scrolls, never the window with the sidebar.
const NARROW = [
  { view: "dashboard", wait: "#dash-ads-today:not(:empty)", oneLine: ["#today .today-row"] },
  { view: "behaviour", wait: "#behaviour-status:not(:empty)", oneLine: ["#behaviour-status"] },
  { view: "proxies", wait: '[data-cell="name"]', oneLine: ['[data-cell="name"]', ".panel-head .actions > .hint"] },
  { view: "references", wait: ".ref-card", whole: [".ref-name"], oneLine: [".ref-actions .btn"] },
  // A table longer than the window, with a label for screen readers in every row.
  { view: "codes", wait: "#codes-rows tr" },
];

test("at 1024 px the views' short texts keep to one line, names are never cut and the window never scrolls", async (t) => {
  await withBackend(async (backend) => {
    await withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        await page.setViewportSize({ width: 1024, height: 700 });
        const long = { type: "http", host: "192.168.1.20", port: 8080, username: "", password: "" };
        await api(server, "save_proxies", [{ id: "a", name: "Home HTTP", ...long }, { id: "b", name: "Office SOCKS proxy", ...long }], null);
        // Older codes beside the demo's: a list that runs past the bottom of the window.
        for (let day = 20; day < 26; day += 1) {
          const code = { code: `#OLDER${day}`, captured_at: new Date(Date.now() - day * 86_400_000).toISOString(), used: false };
          const stored = await backend.request("/rest/v1/tavro_codes", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(code) });
          assert.equal(stored.ok, true);
        }
        for (const { view, wait, oneLine = [], whole = [] } of NARROW) {
          await openView(page, view);
          await page.waitForSelector(wait);
          // A text is on one line when its line boxes share one top; a row of parts when every
          // part overlaps every other vertically.
          const lines = await page.$$eval(oneLine.join(",") || "#none", (all) =>
            all.map((el) => {
              let one;
              if (el.children.length > 0) {
                const parts = [...el.children].map((c) => c.getBoundingClientRect()).filter((r) => r.height > 0);
                one = Math.max(...parts.map((r) => r.top)) < Math.min(...parts.map((r) => r.bottom));
              } else {
                const range = document.createRange();
                range.selectNodeContents(el);
                one = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size <= 1;
              }
              return { text: el.textContent, one, shown: el.getClientRects().length > 0 };
            }),
          );
          for (const { text, one, shown } of lines) if (shown) assert.ok(one, `${view}: "${text}" wraps`);
          const cut = await page.$$eval(whole.join(",") || "#none", (all) => all.filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent));
          assert.deepEqual(cut, [], `${view}: cut names`);
          const window = await page.evaluate(() => ({ height: document.scrollingElement.scrollHeight, width: document.scrollingElement.scrollWidth }));
          assert.deepEqual(window, { height: 700, width: 1024 }, `${view}: the window scrolls`);
        }
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    );
  });
});
