// The Flows view: the four stages in pipeline order with the backend's
// counts and each stage's last run in its own form. Also how every backend
// view looks before the backend keys are set.

import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { api, openView, rigServer, toastTexts, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();

const STAGES = ["ad_finder", "format_finder", "poster", "tavro_code"];

const pad = (n) => String(n).padStart(2, "0");
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
// How the page writes a time: to the minute, "today 14:09", "yesterday 09:12", "15 Dec 20:30".
function localWhen(ms) {
  const d = new Date(ms);
  const clock = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  const day = (date) => date.toDateString();
  const yesterday = new Date();
  yesterday.setDate(yesterday.getDate() - 1);
  if (day(d) === day(new Date())) return `today ${clock}`;
  if (day(d) === day(yesterday)) return `yesterday ${clock}`;
  const year = d.getFullYear() === new Date().getFullYear() ? "" : ` ${d.getFullYear()}`;
  return `${d.getDate()} ${MONTHS[d.getMonth()]}${year} ${clock}`;
}

const stat = (page, stage, key) => page.textContent(`[data-stage="${stage}"] [data-stat="${key}"] .stat-value`);
const lastRun = (page, stage) => page.textContent(`[data-stage="${stage}"] [data-last-run]`);

async function writePosts(tools, lines) {
  const out = path.join(tools, "tavro_poster_output");
  await mkdir(out, { recursive: true });
  await writeFile(path.join(out, "posts.csv"), lines.join("\n") + "\n");
}

test("the four stages show their counts and last runs in pipeline order", async (t) => {
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        const folder = path.join(server.tools, "poster_queue");
        assert.equal((await api(server, "save_poster_prefs", { folder })).ok, true);
        await writePosts(server.tools, [
          "timestamp,item,kind,caption,published,tavro_code",
          "2025-05-01 09:00:00,a.png,photo,,True,",
          "2025-05-01 10:00:00,b.png,photo,,true,",
          "2025-05-02 11:45:10,c.png,photo,,True,",
        ]);
        const run = await api(server, "record_ad_run", { ads: 3, seconds: 60, videos: 0 });
        assert.equal(run.ok, true);
        const [newest] = await (await backend.request("/rest/v1/tavro_codes?select=captured_at&order=captured_at.desc&limit=1")).json();

        await openView(page, "flows");
        await page.waitForSelector("#flows .flow");
        assert.deepEqual(await page.$$eval("#flows .flow", (cards) => cards.map((card) => card.dataset.stage)), STAGES);

        assert.equal(await stat(page, "ad_finder", "count"), "10");
        assert.equal(await lastRun(page, "ad_finder"), localWhen(run.run.at * 1000));
        assert.equal(await stat(page, "format_finder", "count"), "3");
        assert.equal(await page.textContent('[data-stage="format_finder"] .pill'), "Not installed");
        assert.equal(await stat(page, "poster", "queued"), "3");
        // Only "True" counts as published; the poster's own timestamp (local time) is written like every other.
        assert.equal(await stat(page, "poster", "published"), "2");
        assert.equal(await page.textContent('[data-stage="poster"] .flow-folder'), folder);
        assert.equal(await lastRun(page, "poster"), localWhen(new Date(2025, 4, 2, 11, 45, 10).getTime()));
        assert.equal(await stat(page, "tavro_code", "count"), "6");
        assert.equal(await lastRun(page, "tavro_code"), localWhen(Date.parse(newest.captured_at)));
        // Each number says what it counts: every code stored, and the time of the newest one (no run is recorded).
        assert.equal(await page.textContent('[data-stage="tavro_code"] .stat-label'), "All codes stored");
        assert.equal(await page.textContent('[data-stage="tavro_code"] .flow-last .faint'), "Newest code ");
        assert.equal(await page.textContent('[data-stage="ad_finder"] .flow-last .faint'), "Last run ");
        assert.equal(await page.locator(".flows [data-problem]").count(), 0);

        // A table the backend cannot count shows as "—"; Refresh asks again.
        await backend.request("/__sim/fault", {
          method: "POST",
          body: JSON.stringify({ match: "/rest/v1/tavro_formats", mode: "status", status: 500, count: null }),
        });
        await page.click("#flows-refresh");
        await page.waitForFunction(() => document.querySelector('[data-stage="format_finder"] [data-stat="count"] .stat-value').textContent === "—");
        assert.equal(await stat(page, "ad_finder", "count"), "10");
        assert.deepEqual(await toastTexts(page), []);
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    ),
  );
});

// What each backend view shows in place of its data while tavro.env lacks the keys.
const OFFLINE_VIEWS = [
  { view: "ads", callouts: 1 },
  { view: "codes", callouts: 1 },
  { view: "behaviour", callouts: 1 },
  { view: "references", callouts: 2 },
  { view: "flows", callouts: 1 },
];

test("without backend keys every backend view says so and leads to Settings", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      for (const { view, callouts } of OFFLINE_VIEWS) {
        await openView(page, view);
        const shown = page.locator('.data-view [data-problem="backend-off"]');
        await page.waitForFunction(([n]) => document.querySelectorAll('.data-view [data-problem="backend-off"]').length === n, [callouts]);
        assert.match(await shown.first().locator("strong").textContent(), /^tavro\.env is missing or incomplete — /, view);
        if (view === "flows") {
          // The local stages still answer: the counts the backend would give do not.
          assert.equal(await stat(page, "ad_finder", "count"), "—");
          assert.equal(await stat(page, "tavro_code", "count"), "—");
          assert.equal(await stat(page, "poster", "published"), "0");
        }
        await shown.first().locator("button", { hasText: "Open Settings" }).click();
        await page.waitForSelector('.app[data-view="settings"]');
      }
      // Quiet loads: the callouts speak, no toast repeats them.
      assert.deepEqual(await toastTexts(page), []);
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});

test("with a key the backend refuses, every view that reads it says so in words and leads to Settings, and so does the sidebar", async (t) => {
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, errors }) => {
        for (const view of ["dashboard", "ads", "codes", "flows"]) {
          await openView(page, view);
          const said = page.locator('[data-explained="backend"]').first();
          await said.waitFor();
          assert.match(await said.textContent(), /^The backend refused the key\. Check TAVRO_SUPABASE_KEY in Settings/, view);
          // The service's own answer is one click away, never on the page.
          assert.equal(await page.locator(".view-body", { hasText: "Invalid API key" }).count(), 0, view);
          assert.equal(await page.locator(".view-body", { hasText: "HTTP 401" }).count(), 0, view);
        }
        await page.locator("#backend-line", { hasText: "Backend refused the key" }).waitFor();
        assert.equal(await page.getAttribute("#backend-line", "data-tone"), "bad");
        await page.locator('[data-explained="backend"] [data-action="open-settings"]').first().click();
        await page.waitForSelector('.app[data-view="settings"]');
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: { ...backend.env, TAVRO_SUPABASE_KEY: "not-the-service-key" } }) },
    ),
  );
});

test("at 1024 px the stage cards keep their content and the head's divider inside their border", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      // A long folder path is the widest thing a card holds.
      const folder = path.join(server.tools, "a-poster-queue-folder-with-a-rather-long-name", "and-another-level-below-it");
      await mkdir(folder, { recursive: true });
      assert.equal((await api(server, "save_poster_prefs", { folder })).ok, true);
      for (const size of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
        await page.setViewportSize(size);
        await openView(page, "flows");
        await page.waitForSelector("#flows .flow");
        const overflows = await page.$$eval("#flows .flow", (cards) =>
          cards.flatMap((card) => {
            const box = card.getBoundingClientRect();
            const parts = [card.querySelector(".flow-head"), ...card.querySelectorAll(".flow-body > *")];
            return parts
              .filter((part) => part.getBoundingClientRect().right > box.right + 0.5 || part.getBoundingClientRect().left < box.left - 0.5)
              .map((part) => `${card.dataset.stage}: ${part.className}`)
              .concat(card.scrollWidth > card.clientWidth ? [`${card.dataset.stage} scrolls`] : []);
          }),
        );
        assert.deepEqual(overflows, [], `at ${size.width} px`);
        await openView(page, "settings");
      }
      await page.setViewportSize({ width: 1024, height: 700 });
      await openView(page, "flows");
      await page.waitForSelector("#flows .flow");
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});

// "2026-12-16": the local calendar day of a backend timestamp.
const localDate = (stamp) => {
  const d = new Date(stamp);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

test("the last 30 days chart each day's stored ads and codes, tells a day's numbers under the pointer, and asks again only for today", async (t) => {
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, errors }) => {
        // What the backend holds, tallied here by local day.
        const tally = new Map();
        const add = (stamp, key) => {
          const day = localDate(stamp);
          tally.set(day, { ads: 0, codes: 0, ...tally.get(day) });
          tally.get(day)[key] += 1;
        };
        for (const row of await (await backend.request("/rest/v1/tavro_ads?select=found_at")).json()) add(row.found_at, "ads");
        for (const row of await (await backend.request("/rest/v1/tavro_codes?select=captured_at")).json()) add(row.captured_at, "codes");

        await backend.request("/__sim/requests", { method: "DELETE" });
        await openView(page, "flows");
        await page.waitForSelector("#history-chart canvas");
        // A day's counts are the ones bounded on both sides; the stages' own counts are not.
        const dayCounts = async () => (await (await backend.request("/__sim/requests")).json()).filter((r) => r.query.includes("=lt."));
        assert.equal((await dayCounts()).length, 60, "every day counted once, ads and codes");

        // Point at each drawn day in turn: the line under the chart says that day's numbers.
        const box = await page.locator("#history-chart .u-over").boundingBox();
        const seen = new Map();
        for (let x = 2; x < box.width; x += box.width / 60) {
          await page.mouse.move(box.x + x, box.y + box.height / 2);
          const date = await page.getAttribute("#history-day", "data-date");
          if (date && !seen.has(date)) seen.set(date, await page.textContent("#history-day"));
        }
        assert.equal(seen.size, 30, [...seen.keys()].join(" "));
        for (const [date, text] of seen) {
          const { ads = 0, codes = 0 } = tally.get(date) ?? {};
          assert.match(text, new RegExp(`: ${ads} ads? and ${codes} codes? stored\\.$`), `${date}: ${text}`);
        }
        await page.mouse.move(0, 0);
        const total = [...tally.entries()].filter(([date]) => seen.has(date)).reduce((sum, [, n]) => sum + n.ads, 0);
        await page.locator("#history-day", { hasText: `30 days: ${total} ad` }).waitFor();

        // Another visit: the days that are over were kept; today alone is counted again.
        await openView(page, "logs");
        await backend.request("/__sim/requests", { method: "DELETE" });
        await openView(page, "flows");
        await page.waitForSelector("#history-chart canvas");
        await page.waitForFunction(() => document.querySelector("#history-day")?.textContent.startsWith("30 days"));
        assert.equal((await dayCounts()).length, 2, "today alone, ads and codes");
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    ),
  );
});
