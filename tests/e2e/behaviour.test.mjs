// The Behaviour view against the backend stand-in: each setting beside its
// stored value and default, saving what changed, the min/max refusal shown
// at its fields, Reset, and leaving with unsaved changes.

import assert from "node:assert/strict";
import { test } from "node:test";
import { api, openView, rigServer, toastTexts, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();

const setting = (page, key) => page.locator(`.setting[data-key="${key}"]`);

async function openBehaviour(page) {
  await openView(page, "behaviour");
  await page.waitForSelector("#behaviour-form:not([hidden]) .setting");
}

async function storedConfig(backend) {
  const rows = await (await backend.request("/rest/v1/tavro_config?select=*&id=eq.1")).json();
  return rows[0] ?? null;
}

function withConfigApp(t, body, { seed = true } = {}) {
  return withBackend(
    (backend) => withApp(t, browser, (ctx) => body({ ...ctx, backend }), { server: rigServer({ tavroEnv: backend.env }) }),
    { seed },
  );
}

test("every setting is typed by its default, and Save stores what changed with its min/max partner", async (t) => {
  await withConfigApp(t, async ({ page, backend, errors }) => {
    await openBehaviour(page);
    assert.equal(await page.locator(".setting").count(), 25);
    // Reals, integers and booleans get inputs of their kind.
    assert.deepEqual(
      await page.$$eval(".setting", (rows) => Object.fromEntries(rows.map((row) => [row.dataset.key, [row.dataset.type, row.querySelector("input").type, row.querySelector("input").step]]))),
      {
        ...Object.fromEntries(
          ["dwell_min", "dwell_max", "swipe_duration_min", "swipe_duration_max", "post_swipe_delay_min", "post_swipe_delay_max", "carousel_delay_min", "carousel_delay_max", "browse_slideshow_chance", "like_chance"].map((key) => [key, ["real", "number", "0.01"]]),
        ),
        ...Object.fromEntries(
          ["swipe_jitter_px", "long_pause_every_min", "long_pause_every_max", "long_pause_min", "long_pause_max", "session_max_minutes", "carousel_max_slides", "config_poll_videos", "capture_frames", "browse_slideshow_max", "like_max_per_window", "like_window_minutes"].map((key) => [key, ["integer", "number", "1"]]),
        ),
        carousel_capture: ["boolean", "checkbox", ""],
        browse_slideshows: ["boolean", "checkbox", ""],
        like_niche_ads: ["boolean", "checkbox", ""],
      },
    );
    assert.equal(await page.inputValue("#cfg-dwell_max"), "9.0");
    assert.equal(await setting(page, "dwell_max").locator("[data-stored]").textContent(), "stored 9.0");
    assert.equal(await setting(page, "dwell_max").locator(".use-default").textContent(), "default 9.0");
    assert.equal(await page.isDisabled("#behaviour-save"), true);

    await page.fill("#cfg-dwell_min", "4.25");
    await page.fill("#cfg-swipe_jitter_px", "31");
    await page.check("#cfg-like_niche_ads");
    assert.equal(await page.textContent("#behaviour-status"), "3 settings changed.");
    const sent = page.waitForRequest((request) => request.url().endsWith("/api/save_config"));
    await page.click("#behaviour-save");
    // dwell_max goes along unchanged, so the program checks the pair as it will be stored.
    assert.deepEqual((await sent).postDataJSON(), [{ dwell_min: 4.25, dwell_max: 9, swipe_jitter_px: 31, like_niche_ads: true }]);
    await page.locator(".toast.ok", { hasText: "Saved 4 settings." }).waitFor();

    await page.reload();
    await openBehaviour(page);
    assert.equal(await page.inputValue("#cfg-dwell_min"), "4.25");
    assert.equal(await setting(page, "dwell_min").locator("[data-stored]").textContent(), "stored 4.25");
    assert.equal(await page.isChecked("#cfg-like_niche_ads"), true);
    const stored = await storedConfig(backend);
    assert.deepEqual([stored.dwell_min, stored.dwell_max, stored.swipe_jitter_px, stored.like_niche_ads, stored.like_chance], [4.25, 9, 31, true, 0.4]);

    // "default …" puts the default back into the field.
    await setting(page, "dwell_min").locator(".use-default").click();
    assert.equal(await page.inputValue("#cfg-dwell_min"), "3.5");
    assert.equal(await page.textContent("#behaviour-status"), "1 setting changed.");
    assert.deepEqual(errors, []);
  });
});

// A pair whose min exceeds its max, whether both or only the min was edited:
// the fields are named by their labels, the program's exact words beside.
const REFUSALS = [
  {
    fill: { dwell_min: "10", dwell_max: "9" },
    lo: "dwell_min",
    hi: "dwell_max",
    error: "dwell_min must be ≤ dwell_max (10.0 > 9.0)",
    said: "“Dwell on a video, shortest” can't be more than “Dwell on a video, longest”.",
    hiSaid: "Must be at least “Dwell on a video, shortest”.",
  },
  {
    fill: { long_pause_min: "70" },
    lo: "long_pause_min",
    hi: "long_pause_max",
    error: "long_pause_min must be ≤ long_pause_max (70 > 60)",
    said: "“Long pause, shortest” can't be more than “Long pause, longest”.",
    hiSaid: "Must be at least “Long pause, shortest”.",
  },
];

test("a min above its max is refused at its fields, without a toast, and nothing is stored", async (t) => {
  await withConfigApp(t, async ({ page, backend, errors }) => {
    await openBehaviour(page);
    const before = await storedConfig(backend);
    for (const { fill, lo, hi, error, said, hiSaid } of REFUSALS) {
      for (const [key, value] of Object.entries(fill)) await page.fill(`#cfg-${key}`, value);
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/save_config"));
      await page.click("#behaviour-save");
      assert.equal((await (await answered).json()).error, error);
      await setting(page, lo).locator(".field-error", { hasText: error }).waitFor();
      assert.equal(await setting(page, lo).locator(".field-error").textContent(), said + error);
      assert.equal(await setting(page, lo).locator(".field-error .field-exact").textContent(), error);
      assert.equal(await setting(page, hi).locator(".field-error").textContent(), hiSaid);
      assert.equal(await page.getAttribute(`#cfg-${lo}`, "aria-invalid"), "true");
      assert.equal(await page.getAttribute(`#cfg-${hi}`, "aria-invalid"), "true");
      assert.match(await setting(page, hi).getAttribute("class"), /\binvalid\b/);
      assert.equal(await page.locator(".toast.error").count(), 0, `toasts: ${await toastTexts(page)}`);
      assert.deepEqual(await storedConfig(backend), before);

      // Editing either field clears the mark.
      await page.fill(`#cfg-${lo}`, "1");
      assert.equal(await setting(page, lo).locator(".field-error").isHidden(), true);
      assert.equal(await page.getAttribute(`#cfg-${lo}`, "aria-invalid"), null);
      // The edits are unsaved: the reload asks first (the browser's own prompt).
      const asked = new Promise((resolve) => page.once("dialog", (dialog) => resolve(dialog.accept().then(() => dialog.type()))));
      await page.reload();
      assert.equal(await asked, "beforeunload");
      await openBehaviour(page);
    }
    assert.deepEqual(errors, []);
  });
});

test("Reset asks first, then puts every setting back to its default", async (t) => {
  await withConfigApp(t, async ({ page, server, backend, errors }) => {
    assert.equal((await api(server, "save_config", { dwell_min: 5, dwell_max: 12, carousel_capture: false })).ok, true);
    await openBehaviour(page);
    assert.equal(await page.inputValue("#cfg-dwell_min"), "5.0");
    assert.equal(await setting(page, "dwell_min").locator("[data-stored]").textContent(), "stored 5.0");
    assert.equal(await page.isChecked("#cfg-carousel_capture"), false);

    await page.click("#behaviour-reset");
    await page.click('dialog.confirm [data-confirm="no"]');
    assert.equal((await storedConfig(backend)).dwell_min, 5);

    await page.click("#behaviour-reset");
    await page.click('dialog.confirm [data-confirm="yes"]');
    await page.locator(".toast.ok", { hasText: "Every setting is back at its default." }).waitFor();
    assert.equal(await page.inputValue("#cfg-dwell_min"), "3.5");
    assert.equal(await page.inputValue("#cfg-dwell_max"), "9.0");
    assert.equal(await page.isChecked("#cfg-carousel_capture"), true);
    assert.equal(await setting(page, "dwell_max").locator("[data-stored]").textContent(), "stored 9.0");
    const stored = await storedConfig(backend);
    assert.deepEqual([stored.dwell_min, stored.dwell_max, stored.carousel_capture], [3.5, 9, true]);
    assert.deepEqual(errors, []);
  });
});

test("without a stored config the defaults show as not stored, and a save creates the row", async (t) => {
  await withConfigApp(
    t,
    async ({ page, backend, errors }) => {
      await openBehaviour(page);
      assert.equal(await page.textContent("#behaviour-status"), "No config is stored yet: the tools use the defaults.");
      assert.deepEqual(new Set(await page.locator(".setting [data-stored]").allTextContents()), new Set(["not stored"]));
      assert.equal(await page.inputValue("#cfg-like_chance"), "0.4");

      await page.fill("#cfg-like_chance", "0.5");
      await page.click("#behaviour-save");
      await page.locator(".toast.ok", { hasText: "Saved 1 setting." }).waitFor();
      await page.waitForFunction(() => document.querySelector('.setting[data-key="like_chance"] [data-stored]').textContent === "stored 0.5");
      const stored = await storedConfig(backend);
      assert.equal(stored.like_chance, 0.5);
      assert.equal(stored.dwell_min, 3.5, "a column not sent keeps its default");
      assert.deepEqual(errors, []);
    },
    { seed: false },
  );
});

test("leaving with unsaved changes asks first: Cancel stays with the edits, Leave drops them", async (t) => {
  await withConfigApp(t, async ({ page, backend, errors }) => {
    await openBehaviour(page);
    // Nothing changed: leaving asks nothing.
    await openView(page, "flows");
    await openBehaviour(page);

    await page.fill("#cfg-dwell_max", "12");
    await page.check("#cfg-like_niche_ads");
    const ask = page.locator("dialog.confirm", { hasText: "Leave without saving?" });
    await page.click('.nav-item[data-view="codes"]');
    await ask.waitFor();
    assert.match(await ask.textContent(), /2 settings changed and not saved\. Leaving drops the changes\./);
    await page.click('dialog.confirm [data-confirm="no"]');
    await ask.waitFor({ state: "detached" });
    assert.equal(await page.getAttribute(".app", "data-view"), "behaviour");
    assert.equal(await page.getAttribute('.nav-item[data-view="behaviour"]', "aria-current"), "page");
    assert.equal(await page.inputValue("#cfg-dwell_max"), "12");
    assert.equal(await page.textContent("#behaviour-status"), "2 settings changed.");

    await page.click('.nav-item[data-view="codes"]');
    await ask.waitFor();
    await page.click('dialog.confirm [data-confirm="yes"]');
    await page.waitForSelector('.app[data-view="codes"]');
    assert.equal((await storedConfig(backend)).dwell_max, 9, "leaving saved nothing");
    await openBehaviour(page);
    assert.equal(await page.inputValue("#cfg-dwell_max"), "9.0");
    assert.deepEqual(errors, []);
  });
});
