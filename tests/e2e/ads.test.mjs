// The Ads view against the backend stand-in's demo set: the table newest
// first with screenshots that load, the suspicious filter, a carousel's
// slides in the lightbox with the row's columns by their labels, older ads
// past the first hundred, and the deletion of selected ads.

import assert from "node:assert/strict";
import { test } from "node:test";
import { api, expectNoMoreCalls, loadedImages, openView, pageCalls, rigServer, toastTexts, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();

// The demo set's advertisers by found_at, newest first; the first four were found today.
const NEWEST_FIRST = [
  "Glowbar Skincare",
  "Fernway Outdoor",
  "QuickCash Pro",
  "Pixel Pantry",
  "Loomly Knits",
  "Nordic Nest Home",
  "AirPods Outlet",
  "Brightside Fitness",
  "Zephyr Audio",
  "Crypto Doubler",
];
const SUSPICIOUS = ["QuickCash Pro", "AirPods Outlet", "Crypto Doubler"];
const CAROUSEL = "Pixel Pantry";
const NO_SCREENSHOT = "Zephyr Audio";

const advertisers = (page) => page.locator("#ads-rows .ad-advertiser").allTextContents();
const row = (page, advertiser) => page.locator("#ads-rows tr", { has: page.locator(".ad-advertiser", { hasText: advertiser }) });

async function waitForRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll("#ads-rows tr").length === count, n);
}

const pad = (n) => String(n).padStart(2, "0");
const localClock = (iso) => {
  const d = new Date(iso);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

function withSeededApp(t, body, options = {}) {
  return withBackend((backend) =>
    withApp(t, browser, (ctx) => body({ ...ctx, backend }), { ...options, server: rigServer({ tavroEnv: backend.env }) }),
  );
}

test("the ads table lists the ads newest first with loading screenshots, filters the suspicious ones and browses a carousel", async (t) => {
  await withSeededApp(t, async ({ page, server, errors }) => {
    await openView(page, "ads");
    await waitForRows(page, 10);
    assert.deepEqual(await advertisers(page), NEWEST_FIRST);
    assert.equal(await page.textContent("#ads-count"), "10 ads, newest first.");

    // Found times are local, to the minute: today's with the clock alone, older ones with their day.
    const { ads } = await api(server, "get_ads", false);
    const found = await page.locator("#ads-rows .cell-found").allTextContents();
    assert.equal(found[0], `today ${localClock(ads[0].found_at)}`);
    assert.match(found[9], /^(yesterday|\d{1,2} [A-Z][a-z]{2}( \d{4})?) \d\d:\d\d$/);

    // Every ad with a screenshot shows it (the one stored with a leading "/" too);
    // the one without says so.
    await page.locator("#ads-rows tr").last().scrollIntoViewIfNeeded();
    const widths = await loadedImages(page, "#ads-rows img.thumb-image", 9);
    assert.ok(widths.every((w) => w === 144), `natural widths ${widths}`);
    assert.equal(await row(page, NO_SCREENSHOT).locator(".thumb-missing").textContent(), "No screen\u00adshot");
    // The words fit the narrow thumbnail: nothing is cut off.
    const clip = await row(page, NO_SCREENSHOT).locator(".thumb-missing").evaluate((el) => [el.scrollWidth - el.clientWidth, el.scrollHeight - el.clientHeight]);
    assert.deepEqual(clip, [0, 0], "No screenshot overflows its thumbnail");
    assert.equal(await row(page, CAROUSEL).locator(".thumb-badge").textContent(), "4 slides");

    // The carousel's four slides, one after the other, each loading its own picture.
    await row(page, CAROUSEL).locator("button.thumb").click();
    const box = page.locator("dialog.lightbox");
    await box.waitFor();
    const seen = [];
    for (const [i, step] of [["1 / 4"], ["2 / 4", "next"], ["3 / 4", "ArrowRight"], ["4 / 4", "next"]].entries()) {
      const [counter, how] = step;
      if (how === "next") await box.locator(".lightbox-next").click();
      else if (how) await page.keyboard.press(how);
      assert.equal(await box.locator(".lightbox-counter").textContent(), counter);
      await loadedImages(page, "dialog.lightbox .lightbox-image", 1);
      seen.push(await box.locator(".lightbox-image").getAttribute("src"));
      assert.equal(await box.locator('.lightbox-dot[aria-current="true"]').count(), 1, `slide ${i + 1}`);
    }
    assert.equal(new Set(seen).size, 4, "the slides show four different pictures");
    assert.equal(seen[0], await row(page, CAROUSEL).locator("img.thumb-image").getAttribute("src"));
    // Past the last slide comes the first; the row's other columns are beside the picture.
    await box.locator(".lightbox-next").click();
    assert.equal(await box.locator(".lightbox-counter").textContent(), "1 / 4");
    assert.equal(await box.locator('[data-column="advertiser"] td').textContent(), CAROUSEL);
    assert.equal(await box.locator('[data-column="cta"] td').textContent(), "Order now");
    // Each column is named by a label; its own name is the label's tooltip.
    const labels = await box.locator(".ad-facts th").evaluateAll((cells) => cells.map((th) => [th.title, th.textContent]));
    assert.deepEqual(labels, [
      ["id", "ID"],
      ["found_at", "Found"],
      ["suspicious", "Suspicious"],
      ["advertiser", "Advertiser"],
      ["caption", "Caption"],
      ["cta", "Call to action"],
      ["landing_url", "Landing page"],
      ["reason", "Why suspicious"],
    ]);
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });

    await page.check("#ads-suspicious");
    await waitForRows(page, 3);
    assert.deepEqual(await advertisers(page), SUSPICIOUS);
    assert.equal(await page.locator("#ads-rows .pill.bad").count(), 3);
    assert.equal(
      await row(page, "AirPods Outlet").locator(".ad-reason").textContent(),
      "Impersonates a known brand at an impossible price",
    );
    assert.equal(await page.textContent("#ads-count"), "3 suspicious ads, newest first.");
    // The filter is kept for this tab.
    await page.reload();
    await waitForRows(page, 3);
    assert.equal(await page.isChecked("#ads-suspicious"), true);
    await page.uncheck("#ads-suspicious");
    await waitForRows(page, 10);
    assert.deepEqual(errors, []);
  });
});

test("selected ads are deleted with their screenshots after a confirm, and the summary says what went", async (t) => {
  await withSeededApp(t, async ({ page, server, backend, errors }) => {
    const gone = ["Glowbar Skincare", CAROUSEL];
    const { ads } = await api(server, "get_ads", false);
    const byName = new Map(ads.map((ad) => [ad.advertiser, ad]));
    // Signed links of every screenshot of the two, and of one that stays.
    const goneLinks = gone.flatMap((name) => byName.get(name).screenshot_urls ?? [byName.get(name).screenshot_url]);
    const keptLink = byName.get("Fernway Outdoor").screenshot_url;
    assert.equal(goneLinks.length, 5);

    await openView(page, "ads");
    await waitForRows(page, 10);

    // Select all, then none: the header box follows the rows.
    await page.check("#ads-select-all");
    assert.equal(await page.textContent("#ads-delete"), "Delete 10 ads");
    await page.uncheck("#ads-select-all");
    assert.equal(await page.isDisabled("#ads-delete"), true);

    for (const name of gone) await row(page, name).locator("input[data-select]").check();
    assert.equal(await page.$eval("#ads-select-all", (box) => box.indeterminate), true);
    assert.equal(await page.textContent("#ads-delete"), "Delete 2 ads");

    // Cancel deletes nothing.
    await page.click("#ads-delete");
    await page.locator("dialog.confirm", { hasText: "Delete 2 ads?" }).waitFor();
    const asked = (await pageCalls(page)).calls.length;
    await page.click('dialog.confirm [data-confirm="no"]');
    await page.locator("dialog.confirm").waitFor({ state: "detached" });
    await expectNoMoreCalls(page, { names: ["delete_ads"], since: asked, what: "Cancel" });
    await page.clock.resume();

    await page.click("#ads-delete");
    const deleted = page.waitForRequest((request) => request.url().endsWith("/api/delete_ads"));
    await page.click('dialog.confirm [data-confirm="yes"]');
    assert.deepEqual((await deleted).postDataJSON(), [gone.map((name) => byName.get(name).id)]);

    const summary = page.locator("#ads-summary .callout");
    await summary.waitFor();
    // One screenshot for one ad, four slides for the carousel.
    assert.equal(await summary.textContent(), "Deleted 2 ads. 5 of 5 stored screenshots removed.");
    await waitForRows(page, 8);
    const left = NEWEST_FIRST.filter((name) => !gone.includes(name));
    assert.deepEqual(await advertisers(page), left);
    assert.equal(await page.isDisabled("#ads-delete"), true);
    assert.deepEqual(await toastTexts(page), ["Deleted 2 ads."]);

    // Gone from the backend, rows and stored screenshots alike; the others stay.
    const rows = await (await backend.request("/rest/v1/tavro_ads?select=advertiser")).json();
    assert.deepEqual(rows.map((r) => r.advertiser).sort(), [...left].sort());
    for (const link of goneLinks) assert.ok((await fetch(link)).status >= 400, `${link} still answers`);
    assert.equal((await fetch(keptLink)).status, 200);
    assert.deepEqual(errors, []);
  }, { clock: true });
});

test("past the newest hundred, older ads load on request, each once", async (t) => {
  await withBackend(
    async (backend) => {
      // 130 ads a minute apart: "ad 1" is the newest.
      const start = Date.parse("2025-04-01T12:00:00Z");
      const rows = Array.from({ length: 130 }, (_, i) => ({ advertiser: `ad ${i + 1}`, found_at: new Date(start - i * 60_000).toISOString(), suspicious: i % 10 === 0 }));
      const stored = await backend.request("/rest/v1/tavro_ads", { method: "POST", headers: { "Content-Type": "application/json", Prefer: "return=minimal" }, body: JSON.stringify(rows) });
      assert.equal(stored.status, 201);
      await withApp(
        t,
        browser,
        async ({ page, errors }) => {
          await openView(page, "ads");
          await waitForRows(page, 100);
          assert.equal(await page.textContent("#ads-count"), "The newest 100 ads; older ones load below.");
          assert.equal((await advertisers(page)).at(-1), "ad 100");

          // One found meanwhile pushes the rest down: "ad 100" comes again in the next page, and is left out.
          const late = { advertiser: "ad 0", found_at: new Date(start + 60_000).toISOString() };
          await backend.request("/rest/v1/tavro_ads", { method: "POST", headers: { "Content-Type": "application/json", Prefer: "return=minimal" }, body: JSON.stringify(late) });
          const asked = page.waitForRequest((request) => request.url().endsWith("/api/get_ads"));
          await page.locator("#ads-more").scrollIntoViewIfNeeded();
          await page.click("#ads-more");
          assert.deepEqual((await asked).postDataJSON(), [false, 100]);
          await waitForRows(page, 130);
          assert.deepEqual(await advertisers(page), rows.map((row) => row.advertiser));
          assert.equal(await page.textContent("#ads-count"), "130 ads, newest first.");
          assert.equal(await page.isHidden("#ads-more"), true);

          // The filter starts again from the newest.
          await page.check("#ads-suspicious");
          await waitForRows(page, 13);
          assert.equal(await page.isHidden("#ads-more"), true);
          assert.deepEqual(errors, []);
        },
        { server: rigServer({ tavroEnv: backend.env }) },
      );
    },
    { seed: false },
  );
});
