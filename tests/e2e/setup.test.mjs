// The Setup wizard on the simulated rig: the thirteen rows and what each
// repair does to them, from the page. Uses the phone ports (Start everything).

import assert from "node:assert/strict";
import { cp, rename } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { LINK_TIMEOUT, SIM_UDID, api, openView, rigServer, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();
const FIXTURE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/wda-checkout");
const OTHER_UDID = "00008030-000C195E3A88802E";
const IDS = [
  "xcode", "homebrew", "libimobiledevice", "tesseract", "venv", "scripts", "tavro_env",
  "webdriveragent", "iphone", "wda_responding", "mjpeg_stream", "importer", "ad_settings",
];

const row = (page, id) => page.locator(`.setup-row[data-check="${id}"]`);

async function rowState(page, id) {
  const r = row(page, id);
  return { status: await r.getAttribute("data-status"), detail: await r.locator(".setup-detail").textContent() };
}

// Waits until the row shows `status` (after a re-run the rows are drawn anew).
async function waitForStatus(page, id, status, timeout = 60_000) {
  await page.waitForSelector(`.setup-row[data-check="${id}"][data-status="${status}"]`, { timeout });
}

test("the wizard's repairs turn every row green on the simulated rig", { timeout: 300_000 }, async (t) => {
  // The phone that is plugged in is not the one in Settings; it holds the importer.
  const rig = rigServer({
    scenario: {
      base: "ready",
      devices: [{ udid: OTHER_UDID, name: "Found iPhone", ios_version: "18.1", apps: ["com.wendax.tavroimporter"] }],
      wda: { behaviour: "ready", delay: 1 },
    },
    udid: SIM_UDID,
  });
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      // A real (unpatched) WebDriverAgent checkout in place of the empty one.
      await cp(FIXTURE, server.wda, { recursive: true });
      await openView(page, "setup");
      await page.waitForSelector(".setup-row[data-check=ad_settings]");

      const ids = await page.$$eval(".setup-row", (rows) => rows.map((r) => r.dataset.check));
      assert.deepEqual(ids, IDS);
      assert.equal(await page.getAttribute("#setup-summary .notice", "data-all-ok"), "false");
      for (const id of ["xcode", "homebrew", "libimobiledevice", "tesseract", "venv", "scripts"]) {
        assert.equal((await rowState(page, id)).status, "ok", id);
      }
      assert.equal((await rowState(page, "xcode")).detail, "Xcode 15.4");
      assert.equal((await rowState(page, "homebrew")).detail, "Homebrew 4.3.5");
      assert.equal((await rowState(page, "importer")).status, "warn"); // looked up on the configured phone
      assert.deepEqual(await rowState(page, "tavro_env"), {
        status: "fail",
        detail: "missing/empty: TAVRO_SUPABASE_URL, TAVRO_SUPABASE_KEY, ANTHROPIC_API_KEY",
      });
      assert.deepEqual(await rowState(page, "webdriveragent"), {
        status: "warn",
        detail: "present, but the iOS 18 gesture patch isn't applied",
      });
      assert.deepEqual(await rowState(page, "iphone"), {
        status: "warn",
        detail: `a device is connected (${OTHER_UDID}) but it doesn't match Settings`,
      });
      assert.match(await row(page, "iphone").locator(".setup-instructions").textContent(), /tap Trust/);
      // Optional rows say so; the rows without a repair offer no button.
      assert.equal(await row(page, "mjpeg_stream").locator(".tag").textContent(), "optional");
      assert.equal(await row(page, "scripts").locator("button").count(), 0);

      // The patch: its output streams into the row, then the check passes.
      await row(page, "webdriveragent").locator("[data-action=fix]").click();
      const progress = page.locator('[data-progress="webdriveragent"]');
      await page.waitForFunction(() => document.querySelector('[data-progress="webdriveragent"]')?.textContent.includes("[setup:webdriveragent finished with code 0]"));
      // The script's own line, not its echo in the "$ …" line that starts the log.
      assert.ok((await progress.textContent()).split("\n").includes(">> patch applied cleanly"), await progress.textContent());
      await waitForStatus(page, "webdriveragent", "ok");
      assert.equal((await rowState(page, "webdriveragent")).detail, "cloned and patched");
      // Nothing left to repair: the row offers no fix.
      assert.equal(await row(page, "webdriveragent").locator("[data-action=fix]").count(), 0);

      // The keys, through the same form Settings uses.
      await row(page, "tavro_env").locator("[data-action=env]").click();
      await page.fill("#setup-env-TAVRO_SUPABASE_URL", "https://abcd.supabase.co");
      await page.fill("#setup-env-TAVRO_SUPABASE_KEY", "service-key-1234");
      await page.fill("#setup-env-ANTHROPIC_API_KEY", "sk-ant-5678");
      await page.click("#setup-env-form button[type=submit]");
      await waitForStatus(page, "tavro_env", "ok");
      assert.equal((await rowState(page, "tavro_env")).detail, "all three keys set");

      // The phone that was found becomes the configured one.
      await row(page, "iphone").locator("[data-action=save-udid]").click();
      await waitForStatus(page, "iphone", "ok");
      assert.equal((await rowState(page, "iphone")).detail, `connected: ${OTHER_UDID}`);
      assert.equal((await api(server, "get_bootstrap")).settings.udid, OTHER_UDID);
      await waitForStatus(page, "importer", "ok");

      await row(page, "ad_settings").locator("[data-action=mark]").click();
      await waitForStatus(page, "ad_settings", "ok");
      assert.equal((await rowState(page, "ad_settings")).detail, "marked done");

      // Start everything brings WebDriverAgent and the preview stream up.
      await row(page, "wda_responding").locator("[data-action=start]").click();
      await waitForStatus(page, "wda_responding", "ok", 120_000);
      assert.equal((await rowState(page, "mjpeg_stream")).status, "ok");

      assert.equal(await page.getAttribute("#setup-summary .notice", "data-all-ok"), "true");
      assert.match(await page.textContent("#setup-summary"), /All 10 required checks pass\./);
      const flags = await api(server, "get_setup_status");
      assert.equal(flags.all_required_ok, true);
      assert.deepEqual(errors, []);
      await api(server, "stop_wda");
    },
    { server: rig },
  );
});

test("a fix that cannot run says why in its row", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server }) => {
      // The WebDriverAgent folder holds something else: the clone refuses it, in git's words.
      await rename(path.join(server.wda, "WebDriverAgent.xcodeproj"), path.join(server.wda, "Other.xcodeproj"));
      await openView(page, "setup");
      await waitForStatus(page, "webdriveragent", "fail");
      assert.equal(await row(page, "webdriveragent").locator("[data-action=fix]").textContent(), "Clone & patch");

      await row(page, "webdriveragent").locator("[data-action=fix]").click();
      const state = page.locator('[data-progress-state="webdriveragent"]');
      await page.waitForFunction(() => /ended with code/.test(document.querySelector('[data-progress-state="webdriveragent"]')?.textContent ?? ""));
      assert.match(await state.textContent(), /The fix ended with code (?!0)\d+/);
      assert.match(await page.textContent('[data-progress="webdriveragent"]'), /already exists and is not an empty directory/);
      await waitForStatus(page, "webdriveragent", "fail");
    },
    { server: rigServer() },
  );
});

test("Start everything that ends in a failed launch stops waiting and says why in its row", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await openView(page, "setup");
      const wda = row(page, "wda_responding");
      await wda.locator("[data-action=start]").click();
      // The forwards and the launch were accepted; the build fails two seconds in.
      await wda.locator("[data-action=start]", { hasText: "Starting…" }).waitFor();
      // The failure ends the wait: far sooner than the 200 s the wait allows a build.
      await page.waitForFunction(() => !document.querySelector('.setup-row[data-check="wda_responding"] [aria-busy="true"]'), null, { timeout: 30_000 });
      const failure = wda.locator("[data-link-failure]");
      assert.equal(await failure.getAttribute("data-link-failure"), "generic");
      assert.equal(await failure.textContent(), "xcodebuild exited (code 65) before WDA came up — check the Logs view.");
      // The checks ran again after it, and the row still offers the start.
      assert.notEqual(await wda.getAttribute("data-status"), "ok");
      assert.equal(await wda.locator("[data-action=start]").textContent(), "Start everything");
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: "early_exit" }) },
  );
});

test("Start everything while a WebDriverAgent build already runs waits for that build", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "setup");
      const wda = row(page, "wda_responding");
      await wda.locator("[data-action=start]").waitFor();
      // Started elsewhere (the Dashboard, another window): the build is under way.
      assert.equal((await api(server, "start_iproxy")).ok, true);
      assert.equal((await api(server, "start_wda")).ok, true);
      await wda.locator("[data-action=start]").click();
      // The program refuses a second build; that refusal is no failure here.
      await waitForStatus(page, "wda_responding", "ok", LINK_TIMEOUT);
      assert.equal(await wda.locator("[data-link-failure]").count(), 0);
      assert.deepEqual(errors, []);
      await api(server, "stop_wda");
    },
    { server: rigServer({ scenario: { base: "ready", wda: { behaviour: "ready", delay: 8 } } }) },
  );
});
