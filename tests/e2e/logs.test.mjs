// The Logs view on the simulated rig: the live log with its source filter,
// search, Pause, Follow and Clear, its bound on DOM rows, and the two
// diagnostic tails.

import assert from "node:assert/strict";
import { rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { api, eventually, expectNoMoreCalls, rigServer, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

async function openLogs(page) {
  await page.click('.nav-item[data-view="logs"]');
  await page.waitForSelector("#live-log-panel");
}

// What the live log shows: every rendered row, and whether it is visible.
function rows(page) {
  return page.$$eval("#live-log .log-line", (lines) =>
    lines.map((line) => ({
      i: line.dataset.i === undefined ? null : Number(line.dataset.i),
      src: line.dataset.src ?? null,
      text: line.querySelector(".log-text")?.textContent ?? line.textContent,
      visible: getComputedStyle(line).display !== "none",
      marks: [...line.querySelectorAll("mark")].map((mark) => mark.textContent),
    })),
  );
}

async function programLog(server, since = 0) {
  const result = await api(server, "get_live_log", since);
  assert.equal(result.ok, true);
  return result.lines;
}

async function waitForLine(server, text) {
  await eventually(async () => (await programLog(server)).some((line) => line.text === text), { what: `the line ${text}` });
}

// Every row index one more than the one before: nothing lost, nothing twice.
function assertConsecutive(indices) {
  for (let k = 1; k < indices.length; k += 1) {
    assert.equal(indices[k], indices[k - 1] + 1, `index ${indices[k]} follows ${indices[k - 1]}`);
  }
}

test("the live log shows every source, filters by source, searches and clears", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      // Lines of all kinds: port-forward notes, a build that fails early, a short tool run.
      assert.equal((await api(server, "start_iproxy")).ok, true);
      assert.equal((await api(server, "start_wda")).ok, true);
      await eventually(async () => (await api(server, "get_status")).wda_state === "failed", { timeout: 20_000, what: "the build to fail" });
      assert.equal((await api(server, "start_ad_finder", { target_ads: 3 })).ok, true);
      await waitForLine(server, "[ad_finder exited with code 0]");

      await openLogs(page);
      const expected = await programLog(server);
      await eventually(async () => (await rows(page)).length === expected.length, { what: "every line to show" });
      let shown = await rows(page);
      assert.deepEqual(
        shown.map(({ i, src, text }) => ({ i, src, text })),
        expected.map(({ i, src, text }) => ({ i, src, text })),
      );
      assert.deepEqual([...new Set(shown.map((row) => row.src))].sort(), ["app", "tool", "wda"]);
      // Each source has its own colour.
      const colours = await page.$$eval("#live-log .log-line .log-src", (els) =>
        Object.fromEntries(els.map((el) => [el.closest(".log-line").dataset.src, getComputedStyle(el).color])),
      );
      assert.equal(new Set(Object.values(colours)).size, 3, JSON.stringify(colours));

      // Source filter.
      await page.uncheck('input[name="src"][value="tool"]');
      shown = await rows(page);
      assert.deepEqual(
        shown.filter((row) => row.visible).map((row) => row.i),
        expected.filter((line) => line.src !== "tool").map((line) => line.i),
      );
      const toolCount = expected.filter((line) => line.src === "tool").length;
      assert.equal(await page.textContent("#log-count"), `${expected.length - toolCount} of ${expected.length} lines`);
      await page.check('input[name="src"][value="tool"]');

      // Search: any letter case; matches highlighted, other lines hidden.
      await page.fill("#log-search", "tavro ad:");
      await page.waitForFunction(() => document.querySelector("#live-log").classList.contains("searching"));
      shown = await rows(page);
      const hits = expected.filter((line) => line.text.toLowerCase().includes("tavro ad:"));
      assert.equal(hits.length, 3);
      assert.deepEqual(shown.filter((row) => row.visible).map((row) => row.i), hits.map((line) => line.i));
      for (const row of shown.filter((r) => r.visible)) assert.deepEqual(row.marks, ["TAVRO AD:"]);
      // A search text is taken literally, not as a pattern.
      await page.fill("#log-search", "[ad_finder exited");
      await page.waitForFunction(() => document.querySelector("#log-count").textContent === `1 of ${document.querySelectorAll("#live-log .log-line").length} lines`);
      await page.fill("#log-search", "");
      await page.waitForFunction(() => !document.querySelector("#live-log").classList.contains("searching"));
      assert.ok((await rows(page)).every((row) => row.visible && row.marks.length === 0));

      // Clear empties the program's log and the page; later lines carry on from the same index.
      const lastIndex = expected.at(-1).i;
      await page.click("#log-clear");
      await page.waitForFunction(() => document.querySelectorAll("#live-log .log-line").length === 0);
      assert.equal(await page.isVisible("text=Nothing logged yet."), true);
      assert.deepEqual(await programLog(server), []);
      assert.equal((await api(server, "start_ad_finder", { target_ads: 1 })).ok, true);
      await waitForLine(server, "[ad_finder exited with code 0]");
      const after = await programLog(server);
      await eventually(async () => (await rows(page)).length === after.length, { what: "the new lines to show" });
      shown = await rows(page);
      assert.deepEqual(shown.map((row) => row.i), after.map((line) => line.i));
      assert.equal(shown[0].i, lastIndex + 1);
      assert.match(shown[0].text, /^\$ .*tavro_ad_finder\.py --udid \S+ --target-ads 1$/);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "early_exit", tools: { interval: 0.05, ad_every: 2 } } }) },
  );
});

test("Pause holds new lines and Resume adds them in order; Follow keeps the end in view", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openLogs(page);
      assert.equal((await api(server, "start_ad_finder", {})).ok, true);
      await page.waitForFunction(() => document.querySelectorAll("#live-log .log-line").length > 40);

      // Following: the newest line is in view.
      const atEnd = () =>
        page.$eval(".log-scroll", (el) => el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight < 4);
      await eventually(atEnd, { what: "the log to sit at its end" });

      // Paused: a poll that brings lines holds them (the count says how
      // many) and leaves the rows as they were at the press.
      await page.click("#log-pause");
      const held = (await rows(page)).length;
      const heldMore = (than) =>
        page
          .waitForFunction((n) => {
            const count = Number(/(\d+) new while paused$/.exec(document.querySelector("#log-count").textContent)?.[1]);
            return count > n && count;
          }, than)
          .then((handle) => handle.jsonValue());
      // Two polls at least: the count of held lines goes up again.
      await heldMore(await heldMore(0));
      assert.equal((await rows(page)).length, held, "lines were added while paused");

      await page.click("#log-pause");
      await eventually(async () => (await rows(page)).length > held, { what: "the held lines" });
      const indices = (await rows(page)).map((row) => row.i);
      assert.equal(indices[0], 1);
      assertConsecutive(indices);

      // Not following: the view stays where the reader put it.
      await page.click("#log-follow");
      assert.equal(await page.getAttribute("#log-follow", "aria-pressed"), "false");
      await page.$eval(".log-scroll", (el) => {
        el.scrollTop = 0;
      });
      const before = (await rows(page)).length;
      await eventually(async () => (await rows(page)).length > before + 5, { what: "more lines" });
      assert.equal(await page.$eval(".log-scroll", (el) => el.scrollTop), 0);
      await page.click("#log-follow");
      assert.equal(await atEnd(), true);

      // Scrolling up with the wheel stops following by itself.
      await page.hover(".log-scroll");
      await page.mouse.wheel(0, -600);
      await page.waitForFunction(() => document.querySelector("#log-follow").getAttribute("aria-pressed") === "false");

      // Leaving the view ends the polling.
      assert.equal((await api(server, "stop_tool")).ok, true);
      await page.click('.nav-item[data-view="settings"]');
      await page.waitForSelector("#settings-form");
      await expectNoMoreCalls(page, { names: ["get_live_log"], what: "the Logs view after it was left" });
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.03 } } }), clock: true },
  );
});

test("however fast a tool prints, the page holds at most the program's 8000 lines", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openLogs(page);
      const exitLine = '.log-line[data-src="app"]:has-text("[ad_finder exited with code 0]")';
      // Two floods of 10000 lines: the page reads far more than it may keep.
      assert.equal((await api(server, "start_ad_finder", {})).ok, true);
      await page.locator(exitLine).waitFor({ timeout: 30_000 });
      const firstRunEnd = Number(await page.getAttribute(exitLine, "data-i"));
      assert.equal((await api(server, "start_ad_finder", {})).ok, true);
      await eventually(
        async () => {
          const last = (await rows(page)).at(-1);
          return last.i > firstRunEnd && last.text === "[ad_finder exited with code 0]";
        },
        { timeout: 30_000, what: "the second run's exit line" },
      );
      const shown = await rows(page);
      assert.equal(shown.length, 8000);
      assert.equal(shown.at(-1).text, "[ad_finder exited with code 0]");
      assert.equal(shown.at(-2).text, ">>> TAVRO AD: flood ad 10000");
      const indices = shown.filter((row) => row.i !== null).map((row) => row.i);
      assert.ok(indices[0] > firstRunEnd, "rows of the first run are still there");
      for (let k = 1; k < indices.length; k += 1) assert.ok(indices[k] > indices[k - 1], "rows out of order");
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready", tools: { flood: 10000 } } }) },
  );
});

test("the diagnostic tails show the files' last lines, or say that a file is not there yet", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      const decisions = path.join(server.tools, "tavro_ads_output", "ai_decisions.log");
      await rm(decisions);
      await openLogs(page);

      const frames = page.locator('[data-tail="debug_frames"]');
      await frames.locator("pre").waitFor();
      assert.deepEqual((await frames.locator("pre").textContent()).split("\n"), [
        "2024-05-01 10:00:01 video 1: frame captured, sponsored label absent",
        "2024-05-01 10:00:09 video 2: frame captured, sponsored label absent",
        "2024-05-01 10:00:17 video 3: frame captured, sponsored label found",
      ]);

      const ai = page.locator('[data-tail="ai_decisions"]');
      await ai.locator(".tail-note").waitFor();
      assert.equal(await ai.locator(".tail-note").textContent(), "tavro_ads_output/ai_decisions.log doesn't exist yet");
      assert.equal(await ai.locator("pre").isHidden(), true);

      // The file appears; Refresh shows its last 2000 lines.
      const lines = Array.from({ length: 2500 }, (_, k) => `decision ${k + 1}`);
      await writeFile(decisions, lines.join("\n") + "\n");
      await page.click('[data-refresh="ai_decisions"]');
      await ai.locator("pre").waitFor();
      assert.equal(await ai.locator(".tail-note").isHidden(), true);
      assert.deepEqual((await ai.locator("pre").textContent()).split("\n"), lines.slice(-2000));
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});
