// The Poster view in a browser on the simulated rig: the folder typed and
// checked, the queue it holds, the preferences saved, and Start running the
// simulated poster with the form's values.

import assert from "node:assert/strict";
import { test } from "node:test";
import { api, eventually, openView, pageCalls, pauseClock, rigServer, startWithLinkDown, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

const queueRows = (page) =>
  page.$$eval("#poster-items tr", (rows) => rows.map((row) => [...row.querySelectorAll("td")].map((td) => td.textContent)));

async function check(page, folder) {
  await page.fill("#poster-folder", folder);
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/poster_folder_status"));
  await page.click("#poster-check");
  await answered;
  await page.waitForSelector("#poster-check:not(.is-busy)");
}

test("a checked folder shows its queue, the preferences are saved, and Start runs the poster with them", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "poster");
      await page.waitForSelector("#poster-form:not([hidden])");
      // A browser types the folder; the window's folder picker is not offered.
      assert.equal(await page.locator("#poster-choose").count(), 0);
      assert.deepEqual(
        {
          folder: await page.inputValue("#poster-folder"),
          count: await page.inputValue("#poster-count"),
          duration: await page.inputValue("#poster-duration"),
          durationOff: await page.isDisabled("#poster-duration"),
          sidecars: await page.isChecked("#poster-sidecars"),
          grab: await page.isChecked("#poster-grab-code"),
          publish: await page.isChecked("#poster-publish"),
        },
        { folder: "", count: "1", duration: "60", durationOff: true, sidecars: true, grab: false, publish: false },
      );
      assert.equal(await page.textContent("#poster-unposted"), "No folder chosen yet.");
      assert.deepEqual(await page.$$eval("#poster-duration option", (options) => options.map((o) => o.value)), ["7", "30", "60", "365"]);

      await check(page, `${server.tools}/nowhere`);
      assert.equal(await page.textContent("#poster-unposted"), "Not a folder on this computer.");
      assert.equal(await page.locator("#poster-items tr").count(), 0);

      // "~" stands for the home folder, as in Settings.
      assert.equal(server.tools, `${server.home}/tools`);
      await check(page, "~/tools/poster_queue");
      assert.equal(await page.textContent("#poster-unposted"), "3 items to post.");

      const folder = `${server.tools}/poster_queue`;
      await check(page, `  ${folder}  `);
      assert.equal(await page.textContent("#poster-unposted"), "3 items to post.");
      assert.deepEqual(await queueRows(page), [
        ["beach.png", "Photo", "1"],
        ["sunset.png", "Photo", "1"],
        ["trip", "Carousel", "2"],
      ]);

      await page.fill("#poster-folder", folder);
      await page.fill("#poster-count", "2");
      await page.fill("#poster-caption", "Hello, world");
      await page.uncheck("#poster-sidecars");
      await page.check("#poster-publish");
      await page.check("#poster-grab-code");
      await page.selectOption("#poster-duration", "365");
      await page.click("#poster-save");
      await page.locator(".toast.ok", { hasText: "Poster preferences saved." }).waitFor();
      const prefs = { folder, count: "2", caption: "Hello, world", use_sidecars: false, duration: 365, grab_code: true, publish: true };
      assert.deepEqual((await api(server, "get_poster_prefs")).prefs, prefs);

      await page.reload();
      await page.waitForSelector("#poster-form:not([hidden])");
      assert.equal(await page.inputValue("#poster-folder"), folder);
      assert.equal(await page.inputValue("#poster-duration"), "365");
      assert.equal(await page.isChecked("#poster-publish"), true);
      // The stored folder's queue is shown at once.
      assert.equal(await page.textContent("#poster-unposted"), "3 items to post.");

      const started = page.waitForRequest((request) => request.url().endsWith("/api/start_poster"));
      await startWithLinkDown(page, "#poster-start");
      assert.deepEqual((await started).postDataJSON(), [prefs]);
      await page.locator(".toast.ok", { hasText: "Poster started on 2 items." }).waitFor();

      const log = async () => (await api(server, "get_live_log", 0)).lines.map((line) => line.text);
      await eventually(async () => (await log()).includes("[poster exited with code 0]"), { timeout: 20_000, what: "the poster to finish" });
      const command = (await log()).find((line) => line.includes("tavro_poster.py"));
      assert.ok(
        command.endsWith(`tavro_poster.py --post ${folder} --count 2 --caption Hello, world --no-sidecars --publish --grab-code --grab-duration 365`),
        command,
      );

      // Two items posted: one left, and the posts show under Codes & posts.
      await page.click("#poster-rescan");
      await page.locator("#poster-unposted", { hasText: "1 item to post." }).waitFor();
      assert.deepEqual(await queueRows(page), [["trip", "Carousel", "2"]]);
      await openView(page, "codes");
      await page.waitForFunction(() => document.querySelectorAll("#posts-rows tr").length === 2);
      assert.deepEqual(await page.locator("#posts-rows .post-item").allTextContents(), ["sunset.png", "beach.png"]);
      assert.deepEqual(await page.locator("#posts-rows .pill").allTextContents(), ["Published", "Published"]);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.05, code: "#POSTER-CODE-0001" } } }) },
  );
});

// The window's transport, played in the browser: every operation goes on to
// tavro-serve, except that a folder queued in window.pickFolder answers the
// next pick_poster_folder as the native picker would (a headless test has no
// dialog to click); without one the program answers as for a cancel.
function windowTransport() {
  const token = new URLSearchParams(location.hash.slice(1)).get("token") ?? sessionStorage.getItem("tavro.token");
  const send = async (name, args) => {
    const response = await fetch(`/api/${name}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    return response.text();
  };
  window.webkit = {
    messageHandlers: {
      tavro: {
        async postMessage(message) {
          const { name, args } = JSON.parse(message);
          const folder = window.pickFolder;
          if (name !== "pick_poster_folder" || !folder) return send(name, args);
          window.pickFolder = null;
          const { status } = JSON.parse(await send("poster_folder_status", [folder]));
          return JSON.stringify({ ok: true, folder, status });
        },
      },
    },
  };
}

test("in the program's window the folder comes from the folder picker, and a cancel keeps it", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors, apiCalls }) => {
      await openView(page, "poster");
      await page.waitForSelector("#poster-form:not([hidden])");
      assert.equal(await page.locator("#poster-check").count(), 0);
      assert.equal(await page.getAttribute("#poster-folder", "readonly"), "");

      const folder = `${server.tools}/poster_queue`;
      await page.evaluate((path) => {
        window.pickFolder = path;
      }, folder);
      await page.click("#poster-choose");
      await page.locator("#poster-unposted", { hasText: "3 items to post." }).waitFor();
      assert.equal(await page.inputValue("#poster-folder"), folder);
      assert.equal(await page.locator("#poster-items tr").count(), 3);

      // Cancelled: the program answers an empty folder, and the form keeps the chosen one.
      const picked = page.waitForResponse((r) => r.url().endsWith("/api/pick_poster_folder"));
      await page.click("#poster-choose");
      assert.equal((await (await picked).json()).folder, "");
      await page.waitForSelector("#poster-choose:not(.is-busy)");
      assert.equal(await page.inputValue("#poster-folder"), folder);
      assert.equal(await page.textContent("#poster-unposted"), "3 items to post.");
      assert.equal(apiCalls.filter((name) => name === "pick_poster_folder").length, 1);
      assert.deepEqual(errors, []);
    },
    { server: rigServer(), setup: (context) => context.addInitScript(windowTransport) },
  );
});

const stageStat = (page, key) => page.textContent(`[data-stage="poster"] [data-stat="${key}"] .stat-value`);
const toolMeasure = async (page) => ({
  label: await page.textContent('[data-tool-stat="found"] .stat-label'),
  value: await page.textContent("#tool-ads"),
});
const posterRunOver = (server, previous) =>
  eventually(
    async () => {
      const { tool } = await api(server, "get_status");
      return tool?.name === "poster" && tool.started_at !== previous && !tool.running && tool.exit_code === 0 && tool;
    },
    { timeout: 20_000, what: "the poster run to end" },
  );

test("after a poster run the queue, Flows and the Dashboard's card all tell what it did, without a Refresh", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors, apiCalls }) => {
      const folder = `${server.tools}/poster_queue`;
      await openView(page, "poster");
      await page.waitForSelector("#poster-form:not([hidden])");
      // A checked folder is the one in use from then on, for every view.
      await check(page, folder);
      await eventually(async () => (await api(server, "get_poster_prefs")).prefs.folder === folder, { what: "the checked folder to be kept" });
      await page.fill("#poster-count", "2");
      await page.check("#poster-publish");
      await startWithLinkDown(page, "#poster-start");
      const first = await posterRunOver(server, undefined);
      await page.locator("#poster-unposted", { hasText: "1 item to post." }).waitFor();
      assert.deepEqual(await queueRows(page), [["trip", "Carousel", "2"]]);
      assert.equal(apiCalls.filter((name) => name === "poster_folder_status").length, 2, "one check, one read at the run's end");

      await openView(page, "flows");
      await page.waitForSelector('[data-stage="poster"] [data-stat="queued"]');
      assert.equal(await stageStat(page, "queued"), "1");
      assert.equal(await stageStat(page, "published"), "2");
      assert.equal(await page.textContent('[data-stage="poster"] .flow-folder'), folder);

      await openView(page, "dashboard");
      await page.locator("#tool-ads", { hasText: "2 · 1 queued" }).waitFor();
      assert.deepEqual(await toolMeasure(page), { label: "Published", value: "2 · 1 queued" });

      // A run that ends while Flows is open shows there by itself, told by the
      // program's run_ended event: with the page's clock held, the status poll
      // stands still and only the page's listener for events hears the end.
      await openView(page, "flows");
      await page.waitForSelector('[data-stage="poster"] [data-stat="queued"]');
      await pauseClock(page);
      const polls = (await pageCalls(page, ["get_status"])).calls.length;
      // posts.csv stamps its rows to the second, and a run's rows are the ones from the second it
      // started: the second run starts in a later second than the first one's last row.
      await eventually(async () => Date.now() / 1000 >= Math.ceil(first.finished_at) + 1, { what: "the first run's last second to pass" });
      assert.equal((await api(server, "start_poster", { folder, count: "1", use_sidecars: true })).ok, true);
      await posterRunOver(server, first.started_at);
      await page.locator('[data-stage="poster"] [data-stat="queued"] .stat-value', { hasText: /^0$/ }).waitFor();
      assert.equal(await stageStat(page, "published"), "2");
      assert.equal((await pageCalls(page, ["get_status"])).calls.length, polls, "the status was read while the clock was held");
      const heard = (await pageCalls(page, ["get_events"])).calls.filter((call) => call.done !== null);
      assert.ok(heard.length > 0 && heard.every((call) => call.ok), JSON.stringify(heard));
      await page.clock.resume();
      // Saved as a draft, the card counts drafts.
      await openView(page, "dashboard");
      await page.locator("#tool-ads", { hasText: "1 · 0 queued" }).waitFor();
      assert.deepEqual(await toolMeasure(page), { label: "Drafts", value: "1 · 0 queued" });
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.05 } } }), clock: true },
  );
});

test("what is typed in the poster's form survives another view and a reload, until it is saved", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      const typed = { "#poster-folder": "/photos/next week", "#poster-count": "3", "#poster-caption": "Spring sale" };
      await openView(page, "poster");
      await page.waitForSelector("#poster-form:not([hidden])");
      for (const [field, text] of Object.entries(typed)) await page.fill(field, text);
      await page.check("#poster-publish");

      await openView(page, "logs");
      await openView(page, "poster");
      await page.waitForSelector("#poster-form:not([hidden])");
      for (const [field, text] of Object.entries(typed)) assert.equal(await page.inputValue(field), text, `${field} after another view`);
      await page.reload();
      await page.waitForSelector("#poster-form:not([hidden])");
      for (const [field, text] of Object.entries(typed)) assert.equal(await page.inputValue(field), text, `${field} after a reload`);
      assert.equal(await page.isChecked("#poster-publish"), true);
      // Nothing of it was stored on the way.
      assert.equal((await api(server, "get_poster_prefs")).prefs.caption ?? "", "");

      await page.click("#poster-save");
      await page.locator(".toast.ok", { hasText: "Poster preferences saved." }).waitFor();
      assert.equal((await api(server, "get_poster_prefs")).prefs.caption, "Spring sale");
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});
