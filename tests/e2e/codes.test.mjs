// Codes & posts: today's counts and the codes of the backend stand-in's demo
// set with their used mark, a code the demo's code grabber uploads, and the
// poster's recent posts from its CSV file.

import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { api, eventually, openView, rigServer, toastTexts, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();

// The demo codes, newest first, with their used marks.
const CODES = [
  ["#8fKq2Lm9xTz41VbR", false],
  ["#Qw7ZrT3pXa9LmN2c", true],
  ["#hY6tR2wQ8zPm4KxV", false],
  ["#Lp3Nq8Wz2Rt7YbXe", true],
  ["#Vc4Mx9Tq2Zr7KpLa", true],
  ["#Tz8Wq3Nm6Rp2XcYb", true],
];

async function shownCodes(page) {
  await page.waitForFunction((n) => document.querySelectorAll("#codes-rows tr").length === n, CODES.length);
  return page.$$eval("#codes-rows tr", (rows) => rows.map((row) => [row.querySelector(".code-text").textContent, row.querySelector("input[data-used]").checked]));
}

const usedBox = (page, code) => page.locator("#codes-rows tr", { hasText: code }).locator("input[data-used]");

async function storedMarks(backend) {
  const rows = await (await backend.request("/rest/v1/tavro_codes?select=code,used")).json();
  return Object.fromEntries(rows.map((row) => [row.code, row.used]));
}

test("today's counts, the codes newest first, and a used mark that persists across a reload", async (t) => {
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, errors }) => {
        await openView(page, "codes");
        await page.waitForFunction(() => document.querySelector("#count-codes-today").textContent !== "…");
        assert.equal(await page.textContent("#count-ads-today"), "4");
        assert.equal(await page.textContent("#count-codes-today"), "2");
        // The day's counts and the list of every day's codes say which is which.
        assert.deepEqual(await page.$$eval(".codes .counts .stat-label", (labels) => labels.map((l) => l.textContent)), ["Ads stored today", "Codes stored today"]);
        assert.deepEqual(await shownCodes(page), CODES);
        assert.equal(await page.textContent("#codes-count"), "6 codes listed, all days · 2 unused");
        assert.match(await page.locator("#codes-rows tr").first().locator("td").nth(1).textContent(), /^today \d\d:\d\d$/);

        // Mark one and clear another; each change is stored as it is made.
        for (const [code, mark] of [
          [CODES[0][0], true],
          [CODES[1][0], false],
        ]) {
          const saved = page.waitForResponse((r) => r.url().endsWith("/api/set_code_used"));
          await usedBox(page, code).setChecked(mark);
          assert.equal((await (await saved).json()).ok, true);
        }
        assert.equal(await page.textContent("#codes-count"), "6 codes listed, all days · 2 unused");
        const expected = [[CODES[0][0], true], [CODES[1][0], false], ...CODES.slice(2)];
        await page.reload();
        assert.deepEqual(await shownCodes(page), expected);
        assert.deepEqual(await storedMarks(backend), Object.fromEntries(expected));

        // A refused change puts the box back and says why.
        await backend.request("/__sim/fault", {
          method: "POST",
          body: JSON.stringify({ match: "/rest/v1/tavro_codes", method: "PATCH", mode: "status", status: 503, body: "maintenance" }),
        });
        // click(), not check(): the box is meant to fall back.
        await usedBox(page, CODES[2][0]).click();
        await page.locator(".toast.error", { hasText: "HTTP 503 on /rest/v1/tavro_codes: maintenance" }).waitFor();
        await page.waitForFunction((code) => {
          const row = [...document.querySelectorAll("#codes-rows tr")].find((tr) => tr.textContent.includes(code));
          const box = row.querySelector("input[data-used]");
          return !box.disabled && !box.checked;
        }, CODES[2][0]);
        assert.equal((await storedMarks(backend))[CODES[2][0]], false);

        const copied = page.waitForRequest((request) => request.url().endsWith("/api/copy_text"));
        await page.locator("#codes-rows tr", { hasText: CODES[3][0] }).locator("[data-copy]").click();
        assert.deepEqual((await copied).postDataJSON(), [CODES[3][0]]);
        await page.locator(".toast.ok", { hasText: "Code copied." }).waitFor();
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    ),
  );
});

test("a code the demo's code grabber captures and uploads reaches Codes & posts with its note", async (t) => {
  const grabbed = "#E2eGrabbed0123/abc+XYZ";
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        await openView(page, "codes");
        await shownCodes(page);
        assert.equal((await api(server, "start_code_grabber", { upload: true, duration: 30, note: "  spring e2e " })).ok, true);
        const tool = await eventually(
          async () => {
            const { tool: run } = await api(server, "get_status");
            return run.exit_code === 0 && run;
          },
          { what: "the code grabber to finish" },
        );
        assert.equal(tool.tavro_code, grabbed);
        assert.equal(tool.upload_failed, null, "the backend took the code's row");

        await page.click("#codes-refresh");
        const first = page.locator("#codes-rows tr").first();
        await first.locator(".code-text", { hasText: grabbed }).waitFor();
        assert.equal(await first.locator(".hint").textContent(), "spring e2e");
        assert.match(await first.locator("td").nth(1).textContent(), /^today \d\d:\d\d$/);
        assert.equal(await page.textContent("#codes-count"), "7 codes listed, all days · 3 unused");
        const [row] = await (await backend.request(`/rest/v1/tavro_codes?select=duration_days,note,used&code=eq.${encodeURIComponent(grabbed)}`)).json();
        assert.deepEqual(row, { duration_days: 30, note: "spring e2e", used: false });
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ scenario: { base: "ready", tools: { interval: 0, code: grabbed } }, tavroEnv: backend.env }) },
    ),
  );
});

// Written as the poster does (oldest first), with the CSV's harder cases:
// a quoted caption holding a comma, a quote and a line break, a published
// field that is "true" rather than "True", a short row, and an extra column.
const POSTS_CSV = [
  "timestamp,item,kind,caption,published,tavro_code,extra",
  '2025-05-01 09:00:00,beach.png,photo,"Sun, sand and ""sea""\nsecond line",True,#CODE-AAAA1111,x',
  "2025-05-01 10:30:00,trip,carousel,,true,,",
  "2025-05-02 08:15:00,sunset.png,photo",
  "",
].join("\n");

test("recent posts come from the poster's CSV newest first, also without backend keys", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "codes");
      await page.locator("#posts-panel .empty").waitFor();
      // Without keys the codes say where to set them up; the posts need none.
      await page.locator('#codes-panel [data-problem="backend-off"]').waitFor();
      assert.equal(await page.textContent("#count-ads-today"), "—");

      const out = path.join(server.tools, "tavro_poster_output");
      await mkdir(out, { recursive: true });
      await writeFile(path.join(out, "posts.csv"), POSTS_CSV);
      await page.click("#posts-refresh");
      await page.waitForFunction(() => document.querySelectorAll("#posts-rows tr").length === 3);
      const rows = await page.$$eval("#posts-rows tr", (trs) =>
        trs.map((tr) => {
          const cells = [...tr.querySelectorAll("td")];
          return {
            when: cells[0].textContent,
            item: cells[1].querySelector(".post-item").textContent,
            kind: cells[1].querySelector(".post-kind").textContent,
            caption: cells[1].querySelector(".post-caption")?.textContent ?? "",
            state: cells[2].querySelector(".pill").textContent,
            code: cells[2].querySelector("code")?.textContent ?? "",
          };
        }),
      );
      assert.deepEqual(rows, [
        { when: "2025-05-02 08:15:00", item: "sunset.png", kind: "photo", caption: "", state: "Draft", code: "" },
        { when: "2025-05-01 10:30:00", item: "trip", kind: "carousel", caption: "", state: "Draft", code: "" },
        { when: "2025-05-01 09:00:00", item: "beach.png", kind: "photo", caption: 'Sun, sand and "sea"\nsecond line', state: "Published", code: "#CODE-AAAA1111" },
      ]);
      assert.equal(await page.textContent("#posts-count"), "last 3 posts");
      assert.deepEqual(await toastTexts(page), []);
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});
