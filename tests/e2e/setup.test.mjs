// The Setup wizard on the simulated rig: the thirteen rows and what each
// repair does to them, from the page. Uses the phone ports (Start everything).

import assert from "node:assert/strict";
import { cp, readFile, rename } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { LINK_TIMEOUT, SIM_UDID, api, openView, pageCalls, rigServer, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();
const FIXTURE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/wda-checkout");
const OTHER_UDID = "00008030-000C195E3A88802E";
const IDS = [
  "xcode", "homebrew", "libimobiledevice", "tesseract", "venv", "scripts", "tavro_env",
  "webdriveragent", "iphone", "wda_responding", "mjpeg_stream", "importer", "ad_settings",
];

const KEYS = {
  TAVRO_SUPABASE_URL: "https://abcd.supabase.co",
  TAVRO_SUPABASE_KEY: "service-key-1234",
  ANTHROPIC_API_KEY: "sk-ant-5678",
};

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
      assert.equal(await page.getAttribute("#setup-summary .callout", "data-all-ok"), "false");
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
      const before = (await pageCalls(page, ["get_setup_status", "run_setup_check"])).calls.length;
      const streamed = await followProgress(page, "webdriveragent");
      await row(page, "webdriveragent").locator("[data-action=fix]").click();
      await waitForStatus(page, "webdriveragent", "ok");
      assert.equal((await rowState(page, "webdriveragent")).detail, "cloned and patched");
      // The script's own lines, without the script itself (the "$ …" line that starts the step in the log).
      const lines = await streamed();
      assert.ok(lines.includes(">> patch applied cleanly") && lines.includes("[setup:webdriveragent finished with code 0]"), lines.join("\n"));
      assert.deepEqual(lines.filter((line) => line.startsWith("$ ")), []);
      // Checked again by itself, that check alone, and the row says how it came out, and only that.
      assert.equal(await page.textContent('[data-progress-state="webdriveragent"]'), "Finished with code 0. The check passes now.");
      assert.equal(await row(page, "webdriveragent").locator("[data-progress], pre, code, .setup-instructions").count(), 0);
      const after = (await pageCalls(page, ["get_setup_status", "run_setup_check"])).calls.slice(before);
      assert.deepEqual(after.map((call) => call.name), ["run_setup_check"]);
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
      await waitForStatus(page, "mjpeg_stream", "ok");

      assert.equal(await page.getAttribute("#setup-summary .callout", "data-all-ok"), "true");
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
      // The program's reason: the launch ended before WebDriverAgent answered.
      const failure = wda.locator("[data-link-failure]");
      assert.equal(await failure.getAttribute("data-link-failure"), "launch_exited");
      assert.equal(await failure.locator(".stack > div").first().textContent(), "xcodebuild exited (code 65) before WDA came up — check the Logs view.");
      // Beside it, what xcodebuild said and the likely causes: pressing the start again is not all there is.
      assert.match(await failure.locator(".wda-error-line").textContent(), /^WebDriverAgentRunner-Runner \(4242\) encountered an error \(Early unexpected exit/);
      assert.match(await failure.textContent(), /phone is locked or asleep.*tap Trust.*signing/);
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

// tavro.env as the program wrote it: KEY=value lines.
async function envFile(server) {
  const text = await readFile(path.join(server.tools, "tavro.env"), "utf8");
  return Object.fromEntries(text.split("\n").filter(Boolean).map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
}

// What the key form says of each key: its state beside the label and the input's placeholder.
function keyStates(page) {
  return page.$$eval("#setup-env-form input", (inputs) =>
    inputs.map((input) => ({ key: input.name, state: document.querySelector(`[data-env-status="${input.name}"]`).textContent, placeholder: input.placeholder })),
  );
}

function expectKeyStates(states, missing) {
  assert.deepEqual(states.map((s) => s.key), Object.keys(KEYS));
  for (const { key, state, placeholder } of states) {
    if (missing.includes(key)) {
      assert.equal(state, "missing", key);
      assert.doesNotMatch(placeholder, /saved/, key);
    } else {
      assert.match(state, /^•+ saved$/, key);
      assert.match(placeholder, /^•+ saved — type to replace$/, key);
    }
  }
}

const { ANTHROPIC_API_KEY: _, ...TWO_KEYS } = KEYS;
const KEY_FORM_CASES = [
  {
    name: "one key missing",
    env: TWO_KEYS,
    status: "fail",
    opener: "Enter keys",
    typed: { ANTHROPIC_API_KEY: "sk-ant-new-0001" },
    viewport: { width: 1024, height: 700 },
  },
  {
    name: "all three set",
    env: KEYS,
    status: "ok",
    opener: "Change keys",
    typed: { TAVRO_SUPABASE_KEY: "service-key-new-9999" },
    viewport: { width: 1280, height: 800 },
  },
];

for (const { name, env, status, opener, typed, viewport } of KEY_FORM_CASES) {
  test(`the key form with ${name} shows the keys tavro.env holds as saved; a save keeps the untouched ones`, async (t) => {
    await withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        await page.setViewportSize(viewport);
        await openView(page, "setup");
        await waitForStatus(page, "tavro_env", status);
        const open = row(page, "tavro_env").locator("[data-action=env]");
        assert.equal(await open.textContent(), opener);
        await open.click();
        const missing = Object.keys(KEYS).filter((key) => !(key in env));
        expectKeyStates(await keyStates(page), missing);
        // The stored values themselves never reach the page.
        const shown = await page.textContent("#setup-checks");
        for (const value of Object.values(env)) assert.ok(!shown.includes(value), value);

        for (const [key, value] of Object.entries(typed)) await page.fill(`#setup-env-${key}`, value);
        await page.click("#setup-env-form button[type=submit]");
        // The checks run again after the save and draw the rows anew.
        await page.waitForSelector("#setup-env-form", { state: "detached" });
        assert.equal(await row(page, "tavro_env").getAttribute("data-status"), "ok");
        // Only what was typed changed in the file.
        assert.deepEqual(await envFile(server), { ...env, ...typed });

        await row(page, "tavro_env").locator("[data-action=env]", { hasText: "Change keys" }).click();
        expectKeyStates(await keyStates(page), []);
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: env }) },
    );
  });
}

// What a row offers, by whether it passes. Some rows' states depend on the
// machine (a busy one can time a check out; WebDriverAgent's port is shared),
// so each row is held to the offer for the state it shows.
// Records what the progress box of the fix `id` shows as it streams, up to the last it showed
// before it went: call before the fix starts; the function returned resolves to its lines.
async function followProgress(page, id) {
  await page.evaluate((fix) => {
    window.__progress = [];
    new MutationObserver(() => {
      const box = document.querySelector(`[data-progress="${fix}"]`);
      if (box) window.__progress = box.textContent.split("\n").filter(Boolean);
    }).observe(document.querySelector("#setup-checks"), { subtree: true, childList: true, characterData: true });
  }, id);
  return () => page.evaluate(() => window.__progress);
}

const main = (text) => ({ text, className: "btn small primary" });
const quiet = (text) => ({ text, className: "link-button" });
const OFFERS = [
  { id: "libimobiledevice", ok: [quiet("brew install libimobiledevice again")], needed: [main("brew install libimobiledevice")] },
  { id: "tesseract", ok: [quiet("brew install tesseract again")], needed: [main("brew install tesseract")] },
  { id: "venv", ok: [quiet("Create venv & install packages again")], needed: [main("Create venv & install packages")] },
  { id: "scripts", ok: [], needed: [] },
  { id: "tavro_env", ok: [quiet("Change keys")], needed: [main("Enter keys")] },
  { id: "webdriveragent", ok: [], needed: [main("Apply patch")] },
  { id: "wda_responding", ok: [], needed: [main("Start everything")] },
  { id: "ad_settings", ok: [], needed: [main("Mark done")] },
];

// A Mac without Xcode and without Homebrew: the two rows whose steps hold commands.
const NOTHING_INSTALLED = { base: "ready", xcode: { installed: false }, commands: { brew: { exit_code: 127 } } };

test("a row that passes offers no main repair and no steps, a row that needs one offers it first, its commands as code", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await openView(page, "setup");
      await page.waitForSelector(".setup-row[data-check=ad_settings]");
      // The rows whose state this rig fixes: one passing with a repair, four needing theirs.
      assert.deepEqual(
        await Promise.all(["tavro_env", "webdriveragent", "ad_settings", "xcode", "homebrew"].map((id) => row(page, id).getAttribute("data-status"))),
        ["ok", "warn", "warn", "fail", "fail"],
      );
      // Commands show as code, never between backquotes; the one to paste whole on a line of its own.
      assert.equal(await row(page, "xcode").locator(".setup-instructions").textContent(), "Install Xcode from the App Store, then run xcode-select --install in Terminal.");
      assert.deepEqual(await row(page, "xcode").locator(".setup-instructions code").allTextContents(), ["xcode-select --install"]);
      assert.equal(await row(page, "homebrew").locator(".setup-instructions p").textContent(), "Install Homebrew — paste into Terminal:");
      assert.match(await row(page, "homebrew").locator(".setup-command code").textContent(), /^\/bin\/bash -c "\$\(curl -fsSL https:\/\/\S+\)"$/);
      assert.equal(await row(page, "homebrew").locator(".setup-command [data-copy-command]").count(), 1);
      assert.doesNotMatch(await page.textContent("#setup-checks"), /`/);
      // A row that passes asks nothing more of the user.
      assert.deepEqual(await page.$$eval('.setup-row[data-status="ok"] .setup-instructions', (els) => els.map((el) => el.closest(".setup-row").dataset.check)), []);
      for (const { id, ok, needed } of OFFERS) {
        const status = await row(page, id).getAttribute("data-status");
        const shown = await row(page, id).locator(".setup-actions > *").evaluateAll((els) => els.map((el) => ({ text: el.textContent, className: el.className })));
        assert.deepEqual(shown, status === "ok" ? ok : needed, `${id} (${status})`);
      }
      // Whatever the machine's state, no row that passes carries a button.
      const passing = await page.$$eval('.setup-row[data-status="ok"]', (rows) => rows.map((r) => [r.dataset.check, r.querySelectorAll(".setup-actions .btn").length]));
      for (const [id, buttons] of passing) assert.equal(buttons, 0, id);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: NOTHING_INSTALLED, tavroEnv: KEYS }) },
  );
});

test("the summary names the rows that need attention, and each name jumps to its row", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await page.setViewportSize({ width: 1024, height: 700 });
      await openView(page, "setup");
      await page.waitForSelector(".setup-row[data-check=ad_settings]");
      const needing = await page.$$eval(".setup-row", (rows) =>
        rows.filter((r) => r.dataset.status !== "ok" && !r.querySelector(".tag")).map((r) => r.dataset.check),
      );
      // No keys and an unpatched checkout: at least these two, well below the fold.
      assert.ok(needing.includes("tavro_env") && needing.includes("webdriveragent"), needing.join());
      assert.equal(await fullyInView(page, "tavro_env"), false);
      const links = page.locator("#setup-summary [data-jump]");
      assert.deepEqual(await links.evaluateAll((els) => els.map((el) => el.dataset.jump)), needing);
      const names = await Promise.all(needing.map((id) => row(page, id).locator(".setup-name").textContent()));
      assert.deepEqual(await links.allTextContents(), names);

      for (const id of needing) {
        await page.$eval("#view-body", (body) => body.scrollTo(0, 0));
        await page.click(`#setup-summary [data-jump="${id}"]`);
        await page.waitForFunction((want) => document.activeElement?.dataset.check === want, id);
        assert.equal(await fullyInView(page, id), true, `${id} after its jump`);
      }
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});

// The row lies wholly inside the scrolling view body.
function fullyInView(page, id) {
  return page.$eval(`.setup-row[data-check="${id}"]`, (el) => {
    const box = el.getBoundingClientRect();
    const view = el.closest(".view-body").getBoundingClientRect();
    return box.top >= view.top && box.bottom <= view.bottom;
  });
}

test("the stream row tells a forward with no phone behind it from no forward at all", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "setup");
      await page.waitForSelector('.setup-row[data-check="mjpeg_stream"]');
      assert.deepEqual(await rowState(page, "mjpeg_stream"), { status: "warn", detail: "not forwarded — Start everything to enable the preview" });
      assert.equal((await api(server, "start_iproxy")).ok, true);
      await page.click("#setup-rerun");
      await page.locator('.setup-row[data-check="mjpeg_stream"] .setup-detail', { hasText: "forwarded, but nothing answers" }).waitFor();
      assert.deepEqual(await rowState(page, "mjpeg_stream"), {
        status: "warn",
        detail: "forwarded, but nothing answers behind it — no phone, or WebDriverAgent is not running on it",
      });
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: "no_device" }) },
  );
});
