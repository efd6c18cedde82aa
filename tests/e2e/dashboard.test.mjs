// The Dashboard on the simulated rig: the phone link's dots and launch state,
// the launch forms and the tool run, and the live preview.

import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import { test } from "node:test";
import {
  LINK_TIMEOUT,
  SIM_UDID,
  api,
  eventually,
  expectCallAt,
  expectNoMoreCalls,
  linkUp,
  nextCall,
  openView,
  pageCalls,
  pauseClock,
  rigServer,
  toastTexts,
  useBrowser,
  withApp,
  startWithLinkDown,
  withBackend,
} from "./harness.mjs";
import { listProcesses } from "./system.mjs";

const browser = useBrowser();

function waitForHealth(page, expected, timeout = 15_000) {
  return page.waitForFunction(
    (want) => Object.entries(want).every(([key, state]) => document.querySelector(`[data-health="${key}"]`)?.dataset.state === state),
    expected,
    { timeout },
  );
}

function waitForWdaState(page, state, timeout = LINK_TIMEOUT) {
  return page.waitForSelector(`#wda-state[data-state="${state}"]`, { timeout });
}

// The page's periods: the status poll, and the preview's frames at 5 per second.
const STATUS_EVERY_MS = 2000;
const FRAME_MS = 200;

async function logTexts(server) {
  return (await api(server, "get_live_log", 0)).lines.map((line) => `${line.src}: ${line.text}`);
}

test("Start everything brings the link up, a second press reports what runs, Stop takes WebDriverAgent down", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "dashboard");
      await waitForHealth(page, { phone: "ok", wda: "bad", iproxy: "bad" });
      assert.equal(await page.textContent('[data-health="phone"] .health-detail'), "connected");
      assert.equal(await page.getAttribute("#wda-state", "data-state"), "stopped");
      assert.equal(await page.isDisabled("#stop-wda"), true);
      // Where the card's buttons sit, to see that the link coming up moves none of them.
      const buttons = () => page.$$eval("#phone-link .panel-head .btn", (all) => all.map((b) => JSON.stringify(b.getBoundingClientRect())));
      const placed = await buttons();

      await page.click("#start-everything");
      await page.locator(".toast.ok", { hasText: "Port forwards started" }).waitFor();
      // The rows already say what the toast says.
      assert.equal(await page.textContent('[data-health="iproxy"] .health-detail'), "ports 8100 and 9100 forwarded");
      await waitForWdaState(page, "starting");
      await page.waitForSelector('#phone-link[data-link="starting"]');
      assert.equal(await page.isDisabled("#start-everything"), true, "Start everything can be pressed again during the build");
      await waitForWdaState(page, "ready");
      await page.waitForSelector('#phone-link[data-link="up"]');
      await waitForHealth(page, { phone: "ok", wda: "ok", iproxy: "ok" });
      assert.equal(await page.textContent('[data-health="iproxy"] .health-detail'), "ports 8100 and 9100 forwarded");
      assert.equal(await page.locator("#link-problem").count(), 0);

      // A busy Mac: the phone listing runs past its limit. A look that could not check is not
      // "down": the link, the sidebar and the buttons stay as they are, the row says it quietly.
      const scenario = await readFile(server.scenarioPath, "utf8");
      await writeFile(server.scenarioPath, JSON.stringify({ ...JSON.parse(scenario), commands: { idevice_id: { delay: 3 } } }));
      const phoneDetail = page.locator('[data-health="phone"] .health-detail');
      await phoneDetail.filter({ hasText: /^phone listing slow — last listed \d+ s ago$/ }).waitFor();
      assert.equal(await page.getAttribute('[data-health="phone"]', "data-state"), "ok");
      assert.equal(await page.getAttribute("#phone-link", "data-link"), "up");
      assert.equal(await page.textContent("#strip-link"), "Phone link up");
      await writeFile(server.scenarioPath, scenario);
      await phoneDetail.filter({ hasText: /^connected$/ }).waitFor();

      // Everything runs already: starting is no longer the main action, and
      // a press says what runs, in the program's words, as information, not as a failure.
      await page.waitForSelector("#start-everything.secondary:not(.primary)");
      assert.deepEqual(await buttons(), placed);
      await page.click("#start-everything");
      await page.locator(".toast.info .toast-text", { hasText: /^Start everything — iproxy already running; (WDA already responding|WebDriverAgent build is already running)\.$/ }).waitFor();
      assert.equal(await page.locator(".toast.error").count(), 0, `toasts: ${await toastTexts(page)}`);
      assert.equal(await page.getAttribute("#wda-state", "data-state"), "ready");
      // The program orders the start: the page asks for the whole link, never for its parts.
      const starts = (await pageCalls(page, ["start_phone_link", "start_iproxy", "start_wda"])).calls.map((call) => call.name);
      assert.deepEqual(starts, ["start_phone_link", "start_phone_link"]);

      // One forward ends: WebDriverAgent no longer answers through it and its state reads
      // stopped, but our launch runs on, so the card says so and keeps Stop.
      process.kill(await eventually(() => forwardPid(server, 8100), { what: "the 8100 forward" }), "SIGKILL");
      await page.locator('[data-health="wda"] .health-detail', { hasText: "port 8100 not forwarded — the launch still runs" }).waitFor();
      assert.equal(await page.getAttribute("#wda-state", "data-state"), "running");
      assert.equal(await page.isDisabled("#stop-wda"), false);

      await page.click("#stop-wda");
      await waitForWdaState(page, "stopped");
      await page.waitForSelector("#stop-wda:disabled");
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready" } }) },
  );
});

// Each failure names the program's reason for it and the remedy for that
// reason; the buttons lead to the view that fixes it. The sidebar says the same.
const FAILURES = [
  {
    scenario: "signing",
    reason: "signing",
    error: "WebDriverAgent signing failed — the certificate has likely lapsed. Open the Signing section to re-sign and rebuild.",
    strip: "Phone link down",
    leadsTo: "signing",
  },
  {
    // The phone is listed, but xcodebuild finds no destination: it does not trust this Mac.
    scenario: "untrusted",
    reason: "no_device",
    error: "iPhone not connected — plug it in, unlock it, and tap Trust.",
    strip: "No phone",
    remedy: /unlock it, and tap Trust/,
  },
  {
    scenario: "early_exit",
    reason: "launch_exited",
    error: "xcodebuild exited (code 65) before WDA came up — check the Logs view.",
    strip: "Phone link down",
    line: /^WebDriverAgentRunner-Runner \(4242\) encountered an error \(Early unexpected exit, operation never finished bootstrapping/,
    remedy: /phone is locked or asleep.*tap Trust.*re-sign it in Signing/,
    leadsTo: "logs",
  },
];

test("a failed WebDriverAgent launch shows its message and the remedy for the link's reason", async (t) => {
  for (const { scenario, reason, error, strip, line, leadsTo, remedy } of FAILURES) {
    await t.test(`WebDriverAgent launch failure: ${scenario}`, async (st) => {
      await withApp(
        st,
        browser,
        async ({ page, errors }) => {
          await openView(page, "dashboard");
          await page.click("#start-everything");
          await waitForWdaState(page, "failed");
          const callout = page.locator('#link-problem[data-state="failed"]');
          await callout.waitFor();
          assert.equal(await callout.getAttribute("data-reason"), reason);
          assert.equal(await callout.locator(".link-problem-text").textContent(), error);
          assert.equal(await page.textContent('[data-health="phone"] .health-detail'), "connected");
          assert.equal(await page.textContent('[data-health="iproxy"] .health-detail'), "ports 8100 and 9100 forwarded");
          assert.equal(await page.getAttribute("#strip-link", "data-state"), "bad");
          assert.equal(await page.textContent("#strip-link"), strip);
          // Its xcodebuild has ended: nothing to stop, Start is what is offered.
          await page.waitForSelector("#stop-wda:disabled");
          assert.equal(await page.locator("#start-everything.primary").count(), 1);
          const shown = callout.locator(`[data-remedy="${reason}"]`);
          if (remedy) assert.match(await shown.textContent(), remedy);
          if (line) assert.match(await shown.locator(".wda-error-line").textContent(), line);
          else assert.equal(await callout.locator(".wda-error-line").count(), 0);
          if (leadsTo) {
            await shown.locator("button").first().click();
            assert.equal(await page.getAttribute(".app", "data-view"), leadsTo);
          }
          assert.deepEqual(errors, []);
        },
        { server: rigServer({ scenario }) },
      );
    });
  }
});

test("Start everything with no phone listed shows the program's refusal on the card and starts nothing", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "dashboard");
      await waitForHealth(page, { phone: "bad", wda: "bad", iproxy: "bad" });
      // Once a listing has answered without the phone (one that timed out says nothing of it).
      await page.locator('#strip-link[data-state="idle"]', { hasText: /^No phone$/ }).waitFor();

      await page.click("#start-everything");
      const refused = page.locator("#phone-link #start-refused");
      await refused.waitFor();
      assert.equal(await refused.textContent(), `The iPhone ${SIM_UDID} is not connected — plug it in, unlock it and tap Trust.`);
      assert.equal(await refused.getAttribute("data-code"), "phone_not_listed");
      assert.equal(await page.locator(".toast").count(), 0, `toasts: ${await toastTexts(page)}`);

      // Nothing was started: no forward, no launch, and the page asked for neither.
      const status = await api(server, "get_status");
      assert.deepEqual(status.forwards, { wda: false, stream: false });
      assert.equal(status.wda_state, "stopped");
      assert.deepEqual(
        (await logTexts(server)).filter((line) => /iproxy|xcodebuild/.test(line)),
        [],
      );
      const starts = (await pageCalls(page, ["start_phone_link", "start_iproxy", "start_wda"])).calls.map((call) => call.name);
      assert.deepEqual(starts, ["start_phone_link"]);
      await page.waitForSelector('#phone-link[data-link="down"]');
      assert.equal(await page.getAttribute("#wda-state", "data-state"), "stopped");
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: "no_device" }) },
  );
});

test("the ad finder runs from its form, counts ads up, and Stop ends it with one run record", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "dashboard");
      await page.locator("#last-ad-run", { hasText: "No ad finder run recorded yet." }).waitFor();
      await page.check("#af-smart-filter");
      await page.check("#af-niche-only");
      await page.fill("#af-max-videos", "500");
      await startWithLinkDown(page, "#ad-finder-form button[type=submit]");
      await page.locator(".toast.ok", { hasText: "Ad finder started." }).waitFor();
      await page.waitForSelector('#tool-state:text("Running")');
      assert.equal(await page.textContent("#tool-name"), "Ad finder");

      const ads = async () => Number(await page.textContent("#tool-ads"));
      const first = await eventually(async () => (await ads()) >= 1 && ads(), { what: "a first ad" });
      await eventually(async () => (await ads()) > first, { what: "the ad count to go up" });
      assert.match(await page.textContent("#tool-elapsed"), /^\d+:\d\d$/);
      // One tool at a time: both Start buttons rest while it runs.
      assert.equal(await page.isDisabled("#ad-finder-form button[type=submit]"), true);
      assert.equal(await page.isDisabled("#code-grabber-form button[type=submit]"), true);

      // The live log has the command line and the tool's found-ad lines.
      await openView(page, "logs");
      await page.locator('.log-line[data-src="tool"]', { hasText: ">>> TAVRO AD:" }).first().waitFor();
      const command = await page.locator('.log-line[data-src="app"] .log-text', { hasText: "tavro_ad_finder.py" }).first().textContent();
      assert.match(command, new RegExp(`^\\$ \\S+/venv/bin/python -u \\S+/tavro_ad_finder\\.py --udid ${SIM_UDID} --max-videos 500 --smart-filter --niche-only$`));

      await openView(page, "dashboard");
      await page.waitForSelector('#tool-state:text("Running")');
      await page.click("#stop-tool");
      // The tool ends cleanly on the interrupt (exit 0), but it was the user who stopped it.
      await page.waitForSelector('#tool-state:text("Stopped")');
      assert.equal(await page.textContent("#tool-exit"), "0");
      assert.equal(await page.isHidden("#stop-tool"), true);
      const found = await ads();
      assert.ok(found >= 2);

      await page.locator("#last-ad-run", { hasText: `Last ad finder run: ${found} ads in ` }).waitFor();
      const { run } = await api(server, "get_last_ad_run");
      assert.equal(run.ads, found);
      assert.equal(run.videos, 0);
      assert.ok(run.seconds >= 1, `seconds ${run.seconds}`);
      // Later polls, on time, see the same finished run: it is recorded once only.
      await pauseClock(page);
      let poll = await nextCall(page, "get_status", STATUS_EVERY_MS);
      for (let more = 0; more < 3; more += 1) poll = await expectCallAt(page, "get_status", poll.done + STATUS_EVERY_MS);
      assert.deepEqual((await pageCalls(page, ["record_ad_run"])).calls.map((call) => call.ok), [true]);
      assert.equal(await page.isDisabled("#ad-finder-form button[type=submit]"), false);

      const log = await logTexts(server);
      const stopping = log.indexOf("app: [stopping tool…]");
      assert.ok(stopping > 0, "no stopping line");
      assert.ok(log.indexOf("app: [ad_finder exited with code 0]") > stopping, "no exit line after the stopping line");
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.2, ad_every: 2 } } }), clock: true },
  );
});

test("a tool that ignores the interrupt keeps Stop busy until it is killed", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await openView(page, "dashboard");
      await startWithLinkDown(page, "#ad-finder-form button[type=submit]");
      await page.waitForSelector('#tool-state:text("Running")');
      // Only once the tool has announced itself does it ignore the interrupt.
      await eventually(
        async () =>
          (await page.evaluate(() => window.tavroBridge.call("get_live_log", 0))).lines.some((l) =>
            l.text.startsWith("stubborn tool:"),
          ),
        { what: "the stubborn tool's first line" },
      );
      await page.click("#stop-tool");
      // Interrupt and termination are ignored: about 8 s pass before the
      // kill. A status asked for after the press and answered while Stop
      // waits still finds the tool running, and the page, as it shows that
      // answer, keeps Stop busy with its note.
      const shown = await page
        .waitForFunction(() => {
          const calls = window.__e2eCalls.list();
          const stop = calls.findLastIndex((call) => call.name === "stop_tool");
          const status = calls.findLastIndex((call) => call.name === "get_status" && call.done !== null);
          if (stop < 0 || status < stop) return false;
          return {
            stopAnswered: calls[stop].done !== null,
            busy: document.querySelector("#stop-tool").getAttribute("aria-busy"),
            note: document.querySelector(".stopping").checkVisibility() && document.querySelector(".stopping").textContent,
            state: document.querySelector("#tool-state").textContent,
          };
        })
        .then((handle) => handle.jsonValue());
      assert.deepEqual(shown, { stopAnswered: false, busy: "true", note: "Stopping… this can take up to 11 seconds.", state: "Running" });

      await page.waitForSelector('#tool-state:text("Stopped")', { timeout: 20_000 });
      assert.equal(await page.textContent("#tool-exit"), "-9");
      assert.equal(await page.isHidden("#stop-tool"), true);
      assert.equal(await page.isHidden('text="Stopping… this can take up to 11 seconds."'), true);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ replace: ["tavro_ad_finder.py=stubborn_tool.py"] }) },
  );
});

test("the code grabber form passes its options and the captured code can be copied", async (t) => {
  const code = "#SIMCODE-2024abcd";
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "dashboard");
      await page.selectOption("#cg-duration", "30");
      await page.check("#cg-from-profile");
      await page.fill("#cg-wait", "1");
      await page.fill("#cg-note", "  for the spring campaign  ");
      await startWithLinkDown(page, "#code-grabber-form button[type=submit]");
      await page.waitForSelector('#tool-state:text("Finished")', { timeout: 20_000 });
      assert.equal(await page.textContent("#tool-name"), "Code grabber");
      assert.equal(await page.textContent("#tool-code"), code);
      assert.equal(await page.textContent('[data-tool-stat="found"] .stat-label'), "Code");
      assert.equal(await page.isHidden("#tool-ads"), true);

      const copied = page.waitForRequest((request) => request.url().endsWith("/api/copy_text"));
      await page.click("#copy-code");
      assert.deepEqual((await copied).postDataJSON(), [code]);
      await page.locator(".toast.ok", { hasText: "Code copied." }).waitFor();

      const log = await logTexts(server);
      const command = log.find((line) => line.includes("tavro_code_grabber.py"));
      assert.match(command, /tavro_code_grabber\.py --duration 30 --from-profile --wait-for-post 1 --note for the spring campaign$/);

      // Blank counts read as 0; anything else that is not a whole number is refused before any call.
      await page.fill("#cg-wait", "-2");
      const before = (await logTexts(server)).length;
      const calls = (await pageCalls(page)).calls.length;
      await page.click("#code-grabber-form button[type=submit]");
      await expectNoMoreCalls(page, { names: ["start_code_grabber"], since: calls, what: "a negative wait" });
      assert.equal((await logTexts(server)).length, before, "a negative wait started the tool");
      assert.equal(await page.evaluate(() => document.querySelector("#cg-wait").validity.valid), false);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.1, code } } }), clock: true },
  );
});

// What an unticked Upload box means, in the box's own words.
const UPLOAD_BOXES = [
  { id: "#af-upload", form: "#ad-finder-form", label: "Upload to the backend — without it, results stay on this Mac" },
  { id: "#cg-upload", form: "#code-grabber-form", label: "Upload the code — without it, it stays on this Mac" },
];

test("Upload says what it does: unticked, a run keeps its results local and stores nothing; ticked, they reach the backend", async (t) => {
  const code = "#SIMCODE-localonly1";
  await withBackend(async (backend) => {
    const stored = async () => ({
      ads: (await (await backend.request("/rest/v1/tavro_ads?select=id")).json()).length,
      codes: (await (await backend.request("/rest/v1/tavro_codes?select=id")).json()).length,
    });
    await withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        await openView(page, "dashboard");
        for (const { id, label } of UPLOAD_BOXES) {
          assert.equal((await page.locator(`label:has(${id})`).textContent()).trim(), label);
          assert.equal(await page.isChecked(id), false);
        }
        await page.fill("#af-target-ads", "2");
        const before = await stored();
        const runs = [
          { form: "#ad-finder-form", upload: false, added: { ads: 0, codes: 0 } },
          { form: "#code-grabber-form", upload: false, added: { ads: 0, codes: 0 } },
          { form: "#ad-finder-form", upload: true, added: { ads: 2, codes: 0 } },
          { form: "#code-grabber-form", upload: true, added: { ads: 2, codes: 1 } },
        ];
        for (const { form, upload, added } of runs) {
          await api(server, "clear_live_log");
          const previous = (await api(server, "get_status")).tool?.started_at;
          await page.setChecked(`${form} input[name=upload]`, upload);
          await startWithLinkDown(page, `${form} button[type=submit]`);
          await eventually(
            async () => {
              const { tool } = await api(server, "get_status");
              return tool?.started_at !== previous && !tool.running && tool.exit_code === 0;
            },
            { timeout: 20_000, what: `the run of ${form} to finish` },
          );
          const log = await logTexts(server);
          const kept = log.filter((line) => line.includes("results kept local, nothing sent to the backend"));
          assert.equal(kept.length, upload ? 0 : 1, `${form} upload ${upload}: ${log.join("\n")}`);
          assert.deepEqual(await stored(), { ads: before.ads + added.ads, codes: before.codes + added.codes }, `${form} upload ${upload}`);
        }
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ scenario: { base: "ready", tools: { interval: 0.05, ad_every: 1, code } }, tavroEnv: { ...backend.env, TAVRO_WDA_URL: "http://127.0.0.1:9" } }) },
    );
  });
});

// Waits until the preview shows a loaded picture from `source` ("stream" or
// "screenshot", as the program names it), fetched from /frame as bytes.
function pictureShown(page, source) {
  return page.waitForFunction((from) => {
    const img = document.querySelector("#preview-image");
    const screen = document.querySelector(".preview-screen");
    return !img.hidden && img.src.startsWith("blob:") && img.complete && img.naturalWidth > 0 && screen.dataset.source === from;
  }, source);
}

// The picture's requests the page made and had answered, by the source that answered each.
async function frameSources(page) {
  return (await pageCalls(page, ["frame"])).calls.filter((call) => call.done !== null).map((call) => call.source);
}

// WebDriverAgent with its screen stream on another phone port than the one
// forwarded (its MJPEG port can be set): port 9100 leads nowhere, so the
// preview has only screenshots.
const STREAM_ELSEWHERE = {
  base: "ready",
  phone_ports: { 8100: 18100, 9100: 19100, 9200: 19200 },
  wda: { behaviour: "ready", delay: 3, mjpeg_port: 9200 },
};

test("without the stream the preview shows screenshots when on, backs off without WebDriverAgent, and stops with the view", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await linkUp(server);
      await openView(page, "dashboard");
      await page.waitForSelector('.preview-screen[data-state="off"]');
      assert.equal(await page.isChecked("#preview-enabled"), false);
      await expectNoMoreCalls(page, { names: ["frame"], since: 0, what: "the preview while off" });
      await page.clock.resume();

      const frameShown = () => pictureShown(page, "screenshot");
      await page.click("#preview .switch");
      await frameShown();
      assert.deepEqual(await api(server, "get_preview_prefs"), { ok: true, enabled: true, rate: 2 });
      // The stream was tried first and did not answer: the program sent screenshots instead,
      // and the page says so.
      assert.ok((await frameSources(page)).includes("screenshot"));
      assert.equal(await page.textContent("#preview-state"), "Screenshots \u00b7 2 fps \u2014 the stream is not answering");
      assert.deepEqual(
        (await pageCalls(page, ["get_stream_frame", "capture_screenshot"])).calls,
        [],
        "the picture came through an operation rather than /frame",
      );
      // The picture follows the phone: frames keep coming.
      const firstFrame = await page.getAttribute("#preview-image", "src");
      await page.waitForFunction((src) => document.querySelector("#preview-image").src !== src, firstFrame);

      // Screenshots chosen: stored with their rate, and the stream is no longer tried.
      await page.selectOption("#preview-source", "screenshots-5");
      await eventually(async () => (await api(server, "get_preview_prefs")).rate === 5, { what: "rate 5 to be stored" });
      assert.deepEqual(await api(server, "get_preview_source"), { ok: true, source: "screenshots" });
      await page.reload();
      await page.waitForSelector("#preview");
      await frameShown();
      assert.equal(await page.isChecked("#preview-enabled"), true);
      assert.equal(await page.inputValue("#preview-source"), "screenshots-5");
      assert.equal(await page.textContent("#preview-state"), "Screenshots \u00b7 5 fps");
      assert.deepEqual([...new Set(await frameSources(page))], ["screenshot"]);

      // From here the page's clock moves only when the test moves it, and
      // each frame is timed to the millisecond. A good frame: the next one
      // leaves 200 ms after it left (at once when it took longer).
      await pauseClock(page);
      const afterGood = (frame) => Math.max(frame.at + FRAME_MS, frame.done);
      let frame = await nextCall(page, "frame", FRAME_MS);
      for (let more = 0; more < 2; more += 1) {
        assert.equal(frame.ok, true);
        frame = await expectCallAt(page, "frame", afterGood(frame));
      }
      assert.equal(frame.ok, true);

      // Without WebDriverAgent the frames fail, quietly, and after each
      // failure in a row the wait doubles: from 400 ms to at most 10 s.
      assert.equal((await api(server, "stop_wda")).ok, true);
      await eventually(async () => !(await api(server, "get_status")).wda.ok, { what: "WebDriverAgent to be down" });
      frame = await expectCallAt(page, "frame", afterGood(frame));
      assert.equal(frame.ok, false);
      for (const wait of [400, 800, 1600, 3200, 6400, 10_000, 10_000]) {
        frame = await expectCallAt(page, "frame", frame.done + wait);
        assert.equal(frame.ok, false, `a frame ${wait} ms after a failure`);
      }
      await page.waitForSelector('.preview-screen[data-state="none"]');
      assert.equal(await page.isHidden("#preview-image"), true);
      assert.equal(await page.textContent("#preview-state"), "No picture — trying again in 10 s.");
      // Said in the user's words with what to do; the program's own words are one click away.
      await page.locator("#preview-problem", { hasText: "The phone's screen isn't reachable — WebDriverAgent isn't answering." }).waitFor();
      assert.doesNotMatch(await page.textContent("#preview-problem"), /null|undefined/);
      assert.equal(await page.isVisible("#preview-start"), true);
      await page.click("#preview-exact");
      const exact = (await page.textContent(".modal.exact .exact-text")).trim();
      assert.ok(exact.length > 0 && !exact.includes("isn't reachable"), `exact text: ${exact}`);
      await page.click(".modal.exact button[value=close]");
      await page.waitForSelector(".modal.exact", { state: "detached" });
      assert.equal(await page.locator(".toast.error").count(), 0, `toasts: ${await toastTexts(page)}`);

      // Back up: the next try, 10 s on, brings the picture and the pace back.
      assert.equal((await api(server, "start_wda")).ok, true);
      await eventually(async () => (await api(server, "get_status")).wda.ok, { timeout: LINK_TIMEOUT, every: 500, what: "WebDriverAgent to answer again" });
      frame = await expectCallAt(page, "frame", frame.done + 10_000);
      assert.equal(frame.ok, true);
      await page.waitForSelector('.preview-screen[data-state="live"]');
      for (let more = 0; more < 2; more += 1) {
        frame = await expectCallAt(page, "frame", afterGood(frame));
        assert.equal(frame.ok, true);
      }

      // Off: no more frames.
      await page.click("#preview .switch");
      await page.waitForSelector('.preview-screen[data-state="off"]');
      assert.equal((await api(server, "get_preview_prefs")).enabled, false);
      await expectNoMoreCalls(page, { names: ["frame"], what: "the preview after it was switched off" });

      // Leaving the view ends the preview's frames (the page's status poll
      // goes on: the sidebar shows the link on every view).
      await page.clock.resume();
      await page.click("#preview .switch");
      await frameShown();
      await openView(page, "settings");
      await expectNoMoreCalls(page, { names: ["frame"], what: "the Dashboard after it was left" });
      // Coming back picks the picture up again.
      await page.clock.resume();
      await openView(page, "dashboard");
      await frameShown();
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: STREAM_ELSEWHERE }), clock: true },
  );
});

test("the preview shows WebDriverAgent's screen stream when it answers, without a screenshot, and falls back when it goes", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await linkUp(server);
      await openView(page, "dashboard");
      await page.waitForSelector('.preview-screen[data-state="off"]');
      const streamShown = () => pictureShown(page, "stream");
      await page.click("#preview .switch");
      await streamShown();
      assert.equal(await page.getAttribute(".preview-screen", "data-source"), "stream");
      // The picture follows the stream, and the page says so with the stream's measured rate.
      const firstFrame = await page.getAttribute("#preview-image", "src");
      await page.waitForFunction((src) => document.querySelector("#preview-image").src !== src, firstFrame);
      await page.waitForFunction(() => /^Live stream \u00b7 [1-9]\d* fps$/.test(document.querySelector("#preview-state").textContent));
      const frame = await api(server, "get_stream_frame", 0);
      assert.equal(frame.ok, true);
      assert.ok(frame.seq > 0 && frame.frame.startsWith("data:image/jpeg;base64,") && frame.fps > 0, JSON.stringify({ ...frame, frame: frame.frame?.slice(0, 40) }));
      const sources = await frameSources(page);
      assert.ok(sources.length > 1 && sources.every((source) => source === "stream"), `a screenshot was taken while the stream answered: ${sources}`);

      // WebDriverAgent goes: the stream with it, and the page falls back to screenshots, which fail too.
      assert.equal((await api(server, "stop_wda")).ok, true);
      await page.waitForSelector('.preview-screen[data-state="none"]', { timeout: 15_000 });
      assert.ok((await frameSources(page)).includes("screenshot"));
      const gone = await api(server, "get_stream_frame", 0);
      assert.deepEqual(gone, { ok: false, error: "The phone's screen stream isn't reachable on port 9100 \u2014 start the phone link first." });
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});

// The port forward of this server (it carries the server's HOME) on `port`: its process id, or null.
async function forwardPid(server, port) {
  const found = (await listProcesses()).find(
    ({ argv, env }) => argv.some((arg) => arg.endsWith("sim/bin/iproxy")) && argv.includes(String(port)) && env.includes(`HOME=${server.home}`),
  );
  return found?.pid ?? null;
}

// The running WebDriverAgent launch of this server (it carries the server's
// HOME), never another program's: its process id, or null.
async function launchPid(server) {
  const found = (await listProcesses()).find(
    ({ argv, env }) => argv.some((arg) => arg.endsWith("sim/bin/xcodebuild")) && argv.includes("test") && env.includes(`HOME=${server.home}`),
  );
  return found?.pid ?? null;
}

test("keep the phone link up: switched on, it launches a killed WebDriverAgent again and the card says so", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "dashboard");
      await page.waitForSelector('#keep-alive[data-on="false"]');
      assert.equal(await page.isChecked("#keep-alive-enabled"), false, "off until the user asks");
      await page.click("#keep-alive .switch");
      await page.waitForSelector('#keep-alive[data-on="true"]');
      assert.equal((await api(server, "get_status")).keep_alive.on, true);
      assert.match(await page.textContent("#keep-alive-report"), /^On: a port forward or WebDriverAgent that goes down is started again\.$/);

      await page.click("#start-everything");
      await waitForWdaState(page, "ready");
      const first = await eventually(() => launchPid(server), { what: "the launch's xcodebuild" });
      process.kill(first, "SIGKILL");

      // No press of Start: the watch waits its first 5 s, then launches again.
      await page.waitForSelector('#keep-alive[data-attempts="1"]', { timeout: LINK_TIMEOUT });
      assert.match(
        await page.innerText("#keep-alive"),
        /^Keep the phone link up\n+On: started again 1 time today; the last restart was today \d\d:\d\d, after xcodebuild had ended\.$/,
      );
      await waitForWdaState(page, "ready");
      await waitForHealth(page, { wda: "ok", iproxy: "ok" });
      assert.notEqual(await launchPid(server), first);
      assert.ok((await logTexts(server)).includes("app: [keep-alive] xcodebuild exited — launching again (attempt 1, next wait 10 s)"));
      assert.equal(await page.locator("#keep-alive-given-up").count(), 0);
      assert.deepEqual(errors, []);
    },
    { server: rigServer() },
  );
});

// The UDID a fresh install stores: nobody's phone on a user's desk.
const BUILT_IN_UDID = "00008110-001C35E20A68801E";
const OTHER_PHONE = "00008030-000C195E3A88802E";

test("the built-in UDID is shown as not the user's phone, and the one connected phone is offered in one click", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "settings");
      const settingsOffer = page.locator("#settings-udid-offer");
      await settingsOffer.locator("button", { hasText: `Use the connected phone (${OTHER_PHONE})` }).waitFor();
      assert.match(await settingsOffer.textContent(), /built-in default — not your phone/);

      await openView(page, "dashboard");
      await page.locator('[data-health="phone"] .health-detail', { hasText: "UDID is the built-in default — not your phone" }).waitFor();
      assert.equal(await page.getAttribute('[data-health="phone"]', "data-state"), "warn", "the cable is not blamed");
      await page.click('#dashboard-udid-offer [data-action="use-connected-phone"]');
      await page.locator(".toast.ok", { hasText: `This phone is now the one in Settings: ${OTHER_PHONE}.` }).waitFor();
      assert.equal((await api(server, "get_bootstrap")).settings.udid, OTHER_PHONE);
      await page.locator('[data-health="phone"] .health-detail', { hasText: "connected" }).waitFor();
      await page.locator("#dashboard-udid-offer").waitFor({ state: "hidden" });

      await openView(page, "settings");
      assert.equal(await page.inputValue("#udid"), OTHER_PHONE);
      await page.locator("#settings-udid-offer").waitFor({ state: "hidden" });
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: "other_phone", udid: BUILT_IN_UDID }) },
  );
});
