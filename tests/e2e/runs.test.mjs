// What every view shares about the rig: the page's one status poll, the
// sidebar's status strip, the record of an ad finder run (written once,
// whatever view is open), and the Dashboard's first screen.

import assert from "node:assert/strict";
import { createServer } from "node:net";
import { test } from "node:test";
import { api, eventually, linkUp, openView, pageCalls, rigServer, startWithLinkDown, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();

const FAST_TOOLS = { base: "ready", tools: { interval: 0.2, ad_every: 2 } };

const frameShown = (page) =>
  page.waitForFunction(() => {
    const img = document.querySelector("#preview-image");
    return img && !img.hidden && img.complete && img.naturalWidth > 0;
  });

// 0:07, 1:02:03: the page's way of writing a length of time.
const lengthText = (seconds) => {
  const m = Math.floor(seconds / 60);
  return `${m}:${String(seconds % 60).padStart(2, "0")}`;
};

test("an ad finder run that ends while Flows is open is recorded once: Flows and the Dashboard agree, a reload records nothing more", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "dashboard");
      await page.fill("#af-target-ads", "2");
      await startWithLinkDown(page, "#ad-finder-form button[type=submit]");
      await page.waitForSelector('#tool-state:text("Running")');

      await openView(page, "flows");
      await page.waitForSelector("#strip-tool:not([hidden])");
      assert.equal(await page.textContent("#strip-tool-name"), "Ad finder");
      assert.match(await page.textContent("#strip-elapsed"), /^\d+:\d\d$/);
      // The tool stops by itself after two ads, with Flows still open.
      await page.waitForSelector("#strip-tool", { state: "hidden", timeout: 20_000 });
      const run = await eventually(async () => (await api(server, "get_last_ad_run")).run, { what: "the run to be recorded" });
      const { tool } = await api(server, "get_status");
      assert.equal(run.ads, 2);
      assert.equal(run.seconds, Math.round(tool.finished_at - tool.started_at));
      assert.ok(run.at >= tool.finished_at, "recorded before the run ended");

      await page.click("#flows-refresh");
      const flowsLast = page.locator('[data-stage="ad_finder"] [data-last-run]');
      await page.waitForFunction(() => /^today \d\d:\d\d$/.test(document.querySelector('[data-stage="ad_finder"] [data-last-run]')?.textContent));
      const when = await flowsLast.textContent();

      await openView(page, "dashboard");
      assert.equal(await page.textContent("#last-ad-run"), `Last ad finder run: 2 ads in ${lengthText(run.seconds)} — ${when}.`);
      assert.equal(await page.textContent("#tool-ads"), "2");
      assert.equal(await page.textContent("#tool-elapsed"), lengthText(run.seconds));
      assert.equal(await page.textContent("#tool-state"), "Finished");

      // A new page sees the same finished run and finds it recorded already.
      await page.reload();
      await page.waitForSelector('#tool-state:text("Finished")');
      await eventually(async () => (await pageCalls(page, ["get_status"])).calls.length >= 3, { what: "three status polls after the reload" });
      assert.deepEqual((await pageCalls(page, ["record_ad_run"])).calls, []);
      assert.deepEqual((await api(server, "get_last_ad_run")).run, run);
      assert.notEqual(await page.textContent("#tool-elapsed"), "—");
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: FAST_TOOLS }) },
  );
});

// Reads the run's length on the Dashboard's card and in the sidebar a few times a frame until the
// card's has moved on twice: { turns, differ }, `differ` holding every pair of texts that disagreed.
function runLengthsSideBySide(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const card = document.querySelector("#tool-elapsed");
        const strip = document.querySelector("#strip-elapsed");
        const differ = [];
        let last = card.textContent;
        let turns = 0;
        const begun = performance.now();
        const look = () => {
          if (card.textContent !== strip.textContent) differ.push([card.textContent, strip.textContent]);
          if (card.textContent !== last) {
            turns += 1;
            last = card.textContent;
          }
          // A run that stops moving leaves after ten seconds, with fewer turns than asked for.
          if (turns >= 2 || performance.now() - begun > 10_000) resolve({ turns, differ });
          else setTimeout(look, 4);
        };
        look();
      }),
  );
}

test("the sidebar strip shows the link and the running tool on every view, and its Stop ends the run as stopped", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "logs");
      await page.waitForSelector('#strip-link[data-state="idle"]');
      assert.equal(await page.textContent("#strip-link"), "Phone link down");
      await linkUp(server);
      await page.waitForSelector('#strip-link[data-state="ok"]', { timeout: 10_000 });
      assert.equal(await page.textContent("#strip-link"), "Phone link up");

      assert.equal((await api(server, "start_ad_finder", {})).ok, true);
      // Beside the Dashboard's card, the strip shows the same length of run at every moment.
      await openView(page, "dashboard");
      await page.waitForSelector("#strip-tool:not([hidden])");
      await page.waitForSelector('#tool-state:text("Running")');
      const { turns, differ } = await runLengthsSideBySide(page);
      assert.ok(turns >= 2, "the run's length did not move on twice");
      assert.deepEqual(differ, [], "the card's length (first) and the strip's (second) disagreed");

      await openView(page, "settings");
      await page.waitForSelector("#strip-tool:not([hidden])");
      assert.equal(await page.textContent("#strip-tool-name"), "Ad finder");
      // The tool ends cleanly on an interrupt once it is under way (before, Python's own handling ends it).
      await eventually(async () => (await api(server, "get_live_log", 0)).lines.some((line) => line.text.startsWith("[ad_finder] opening TikTok")), {
        what: "the ad finder to be under way",
      });
      await page.click("#strip-stop");
      await page.locator(".toast.ok", { hasText: "Ad finder stopped." }).waitFor({ timeout: 20_000 });
      await page.waitForSelector("#strip-tool", { state: "hidden" });

      await openView(page, "dashboard");
      await page.waitForSelector('#tool-state:text("Stopped")');
      assert.equal(await page.textContent("#tool-exit"), "0");
      assert.equal((await api(server, "get_status")).tool.stopped, true);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: FAST_TOOLS }) },
  );
});

// A loopback port where nothing listens: taken from the system, then let go.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("a run whose upload fails says so on the Dashboard, with the tool's own line one click away", async (t) => {
  const code = "#SIMCODE-upload01";
  const backend = `http://127.0.0.1:${await closedPort()}`;
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await openView(page, "dashboard");
      await page.check("#cg-upload");
      await startWithLinkDown(page, "#code-grabber-form button[type=submit]");
      await page.waitForSelector('#tool-state:text("Finished, upload failed")', { timeout: 20_000 });
      assert.equal(await page.textContent("#tool-code"), code);
      assert.equal(await page.getAttribute("#tool-state", "class"), "pill warn");
      assert.equal(
        await page.textContent("#upload-failed .tool-warning-text"),
        "The code was captured but not saved to the backend — check the backend keys in Settings and the live log.",
      );
      await page.click("#upload-failed-line");
      const line = await page.textContent(".modal.exact .exact-text");
      assert.ok(line.startsWith(`[backend] upload failed — could not reach ${backend}`), line);
      assert.deepEqual(errors, []);
    },
    {
      server: rigServer({
        scenario: { base: "ready", tools: { interval: 0.1, code } },
        tavroEnv: { TAVRO_SUPABASE_URL: backend, TAVRO_SUPABASE_KEY: "e2e-key", ANTHROPIC_API_KEY: "x" },
      }),
    },
  );
});

const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 700 },
];

test("the Dashboard's first screen holds the phone link, its Start button and the live preview", async (t) => {
  for (const size of SIZES) {
    await t.test(`Dashboard first screen at ${size.width}×${size.height}`, async (st) => {
      await withApp(
        st,
        browser,
        async ({ page, server, errors }) => {
          await page.setViewportSize(size);
          await linkUp(server);
          assert.equal((await api(server, "set_preview_prefs", true, 2)).ok, true);
          await openView(page, "dashboard");
          await frameShown(page);
          for (const selector of ["#phone-link", "#start-everything", "#today", "#preview", "#preview-image"]) {
            const box = await page.locator(selector).boundingBox();
            assert.ok(box, `${selector} is not shown`);
            assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height, `${selector} lies outside the first screen: ${JSON.stringify(box)}`);
          }

          // The tool card keeps its size as a run starts, finds and ends: the forms stay put.
          const formTop = async () => (await page.locator("#ad-finder-form").boundingBox()).y - (await page.locator("#tool-run").boundingBox()).y;
          const idle = await formTop();
          await page.click("#ad-finder-form button[type=submit]");
          await page.waitForSelector('#tool-state:text("Running")');
          await page.waitForFunction(() => Number(document.querySelector("#tool-ads").textContent) >= 1);
          assert.equal(await formTop(), idle);
          await page.click("#stop-tool");
          await page.waitForSelector('#tool-state:text("Stopped")');
          await page.locator("#last-ad-run", { hasText: "Last ad finder run:" }).waitFor();
          assert.equal(await formTop(), idle);
          // The three tiles sit in one row of equal tiles.
          const tiles = await page.$$eval("#tool-run .stat", (els) => els.map((el) => el.getBoundingClientRect()).map((r) => [Math.round(r.y), Math.round(r.width), Math.round(r.height)]));
          assert.equal(tiles.length, 3);
          assert.equal(new Set(tiles.map((tile) => tile.join())).size, 1, `uneven tiles: ${JSON.stringify(tiles)}`);
          assert.deepEqual(errors, []);
        },
        { server: rigServer({ scenario: FAST_TOOLS }) },
      );
    });
  }
});

test("the launch forms keep what was typed across views and a reload", async (t) => {
  await withApp(t, browser, async ({ page, errors }) => {
    await openView(page, "dashboard");
    await page.fill("#af-target-ads", "7");
    await page.check("#af-upload");
    await page.selectOption("#cg-duration", "365");
    await page.fill("#cg-note", "spring campaign");
    const typed = () =>
      page.evaluate(() => ({
        target: document.querySelector("#af-target-ads").value,
        upload: document.querySelector("#af-upload").checked,
        duration: document.querySelector("#cg-duration").value,
        note: document.querySelector("#cg-note").value,
        wait: document.querySelector("#cg-wait").value,
      }));
    const expected = { target: "7", upload: true, duration: "365", note: "spring campaign", wait: "" };
    assert.deepEqual(await typed(), expected);
    await openView(page, "settings");
    await openView(page, "dashboard");
    assert.deepEqual(await typed(), expected);
    await page.reload();
    await page.waitForSelector("#ad-finder-form");
    assert.deepEqual(await typed(), expected);
    assert.deepEqual(errors, []);
  });
});

test("the Dashboard in the demo: link up, preview live, today's numbers and a run", async (t) => {
  await withBackend(async (backend) => {
    await withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        await page.setViewportSize({ width: 1280, height: 800 });
        await linkUp(server);
        await openView(page, "dashboard");
        await page.click("#preview .switch");
        await frameShown(page);
        await page.waitForFunction(() => /^\d+$/.test(document.querySelector("#dash-ads-today")?.textContent ?? ""));
        const counts = await api(server, "get_dashboard_counts");
        assert.equal(await page.textContent("#dash-ads-today"), String(counts.ads_today));
        assert.equal(await page.textContent("#dash-codes-today"), String(counts.codes_today));
        // Only an uploading run reaches the backend, and so today's numbers.
        await page.check("#af-upload");
        await page.click("#ad-finder-form button[type=submit]");
        await page.waitForFunction(() => Number(document.querySelector("#tool-ads").textContent) >= 2);
        // Today's numbers follow the run once it ends.
        await page.click("#stop-tool");
        await page.waitForSelector('#tool-state:text("Stopped")');
        await eventually(async () => Number(await page.textContent("#dash-ads-today")) > counts.ads_today, { what: "the ads of the run in today's numbers" });
        await page.click("#ad-finder-form button[type=submit]");
        await page.waitForSelector('#tool-state:text("Running")');
        await page.waitForFunction(() => Number(document.querySelector("#tool-ads").textContent) >= 1);
        await frameShown(page);
        if (process.env.TAVRO_README_SCREENSHOT) {
          // The picture for the README: the first screen, without the toasts of the steps above.
          await page.evaluate(() => {
            document.querySelector(".toasts")?.remove();
            document.getElementById("view-body").scrollTo(0, 0);
          });
          await page.screenshot({ path: process.env.TAVRO_README_SCREENSHOT, animations: "disabled" });
        }
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.6, ad_every: 2 } }, tavroEnv: backend.env }) },
    );
  });
});
