// The Signing view on the simulated rig: identities and provisioning profiles
// from the security stand-in, the chosen profile and how it was chosen, the
// project in Xcode, re-signing, and the photo importer's installation.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { test } from "node:test";
import { SIM_UDID, api, eventually, openView, rigServer, toastTexts, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();
const SIM = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../sim");
const OLD_DIR = "Library/MobileDevice/Provisioning Profiles";
const NEW_DIR = "Library/Developer/Xcode/UserData/Provisioning Profiles";
const IDENTITY = "Apple Development: Jo Tester (QWERTY1234)";

/**
 * The simulated rig with signing identities and provisioning profiles in the
 * user's home: `profiles` maps a profile folder (relative to HOME) to the
 * profile descriptions of sim/rig/signing.py. `bin` holds extra commands put
 * first on PATH (name → shell script).
 */
function signingRig({ profiles = {}, identities = [IDENTITY], scenario = {}, bin = {} } = {}) {
  const rig = rigServer({ scenario: { base: "ready", signing: { identities }, ...scenario } });
  return {
    env: (home, extra) => {
      const env = rig.env(home, extra);
      return { ...env, PATH: `${path.join(home, "bin")}:${env.PATH}` };
    },
    async prepare(home) {
      const extra = await rig.prepare(home);
      for (const [folder, specs] of Object.entries(profiles)) {
        const spec = path.join(home, `${folder.replaceAll("/", "_")}.json`);
        await writeFile(spec, JSON.stringify(specs));
        await promisify(execFile)("python3", [path.join(SIM, "rig", "signing.py"), path.join(home, folder), spec]);
      }
      await mkdir(path.join(home, "bin"), { recursive: true });
      for (const [name, script] of Object.entries(bin)) {
        await writeFile(path.join(home, "bin", name), script);
        await chmod(path.join(home, "bin", name), 0o755);
      }
      return extra;
    },
  };
}

const text = (page, selector) => page.locator(selector).innerText();

test("shows the identities, the chosen profile and why it was chosen", async (t) => {
  const server = signingRig({
    profiles: {
      [OLD_DIR]: [{ file: "shop.mobileprovision", name: "Acme Shop", app_id: "A1B2C3D4E5.com.acme.shop", expires_days: 300 }],
      [NEW_DIR]: [{ file: "team.mobileprovision", team_name: "Jo Tester", expires_days: 5.5, format: "binary" }],
    },
  });
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await openView(page, "signing");
      await page.waitForSelector('#signing-state[data-state="warn"]');
      assert.equal(await text(page, "#signing-state"), "Expires soon");
      assert.deepEqual(await page.locator("#signing-identities li").allInnerTexts(), [IDENTITY]);
      assert.equal(await text(page, "#signing-identities-note"), "1 identity can sign.");
      assert.equal(await text(page, '[data-fact="profile"] td'), "iOS Team Provisioning Profile: *");
      assert.equal(await text(page, '[data-fact="team"] td'), "Jo Tester");
      assert.equal(await text(page, '[data-fact="app_id"] td'), "A1B2C3D4E5.*");
      assert.equal(await text(page, "#signing-days"), "5 days left");
      assert.equal(await text(page, '[data-fact="matched_by"] td'), "Team wildcard profile");
      assert.equal(
        await text(page, "#signing-note"),
        "No WebDriverAgentRunner-specific profile found — using the team wildcard profile (A1B2C3D4E5.*), which signs WebDriverAgent.",
      );
      assert.equal(await text(page, '[data-fact="udid"] td'), SIM_UDID);

      await page.click("#signing-discovery summary");
      const log = (await text(page, "#signing-log")).split("\n");
      assert.ok(log.includes("no WDA-named profile; falling back to wildcard"), log.join("\n"));
      assert.equal(log.at(-1), "selected via wildcard: team='Jo Tester' name='iOS Team Provisioning Profile: *' state=warn");
      assert.match(await text(page, "#signing-where"), /^2 readable profiles in .*Provisioning Profiles and .*Provisioning Profiles\.$/);
      assert.deepEqual(errors, []);
    },
    { server },
  );
});

test("without a profile it says how to set signing up; Xcode opens the project or says why not", async (t) => {
  const server = signingRig({
    identities: [],
    // Records what it was asked to open instead of opening anything.
    bin: { "xdg-open": '#!/bin/sh\nprintf "%s\\n" "$@" >> "$HOME/opened"\n', open: '#!/bin/sh\nprintf "%s\\n" "$@" >> "$HOME/opened"\n' },
  });
  await withApp(
    t,
    browser,
    async ({ page, server: s, errors }) => {
      await openView(page, "signing");
      await page.waitForSelector('#signing-state[data-state="none"]');
      assert.equal(await text(page, "#signing-state"), "No profile");
      assert.match(await text(page, "#signing-none"), /No provisioning profile for WebDriverAgent was found/);
      assert.match(await text(page, "#signing-identities-note"), /^No valid code-signing identity was found\./);
      assert.equal(await page.locator("#signing-identities li").count(), 0);

      await page.click("#signing-open-xcode");
      const project = path.join(s.wda, "WebDriverAgent.xcodeproj");
      await eventually(async () => (await readFile(path.join(s.home, "opened"), "utf8").catch(() => "")) === `${project}\n`, {
        what: "the project to be opened",
      });
      await eventually(async () => (await toastTexts(page)).includes("Opening the WebDriverAgent project in Xcode."));

      await rm(project, { recursive: true });
      await page.click("#signing-open-xcode");
      await page.waitForSelector('#signing-action-problem [data-problem="action"]');
      assert.equal(await text(page, "#signing-action-problem"), `WebDriverAgent project not found at ${project}`);
      assert.deepEqual(errors, []);
    },
    { server },
  );
});

test("re-signing starts a fresh WebDriverAgent build", async (t) => {
  const server = signingRig({ profiles: { [NEW_DIR]: [{ file: "team.mobileprovision" }] } });
  await withApp(
    t,
    browser,
    async ({ page, server: s, errors }) => {
      await openView(page, "signing");
      await page.waitForSelector('#signing-state[data-state="warn"]');
      await page.click("#signing-resign");
      await eventually(async () => (await toastTexts(page)).some((toast) => toast.startsWith("WebDriverAgent is rebuilding")));
      const status = await api(s, "get_status");
      assert.ok(["starting", "ready"].includes(status.wda_state), status.wda_state);
      await api(s, "stop_wda");
      assert.deepEqual(errors, []);
    },
    { server },
  );
});

test("installs the photo importer, showing its progress, then reports it installed", async (t) => {
  const server = signingRig({
    profiles: { [NEW_DIR]: [{ file: "team.mobileprovision" }] },
    // a slower build, so the running state is there to be seen
    scenario: { commands: { xcodebuild: { delay: 2 } } },
  });
  await withApp(
    t,
    browser,
    async ({ page, server: s, errors }) => {
      await openView(page, "signing");
      await page.waitForSelector('#importer-status[data-state="missing"]');
      assert.equal(await text(page, "#importer-status"), "Not installed on the iPhone.");

      await page.click("#importer-install");
      await page.waitForSelector('#importer-status[data-state="running"]');
      assert.equal(await page.locator("#importer-install").isDisabled(), true);
      await page.waitForFunction(() => document.querySelector("#importer-progress")?.textContent.includes("==> Building TavroImporter"));

      await page.waitForSelector('#importer-status[data-state="installed"]', { timeout: 60_000 });
      const progress = await text(page, "#importer-progress");
      assert.ok(progress.includes("==> Building TavroImporter (team A1B2C3D4E5, device 00008110-001A2B3C4D5E801E)"), progress);
      assert.ok(progress.includes("==> Installed. Open 'Tavro Importer' once on the phone and tap Allow so it can add to Photos (one-time)."), progress);
      await page.waitForSelector('#importer-outcome [data-outcome="ok"]');
      assert.equal(await text(page, "#importer-install"), "Reinstall");
      assert.deepEqual(await api(s, "get_importer_status"), { ok: true, installed: true, running: false, last_exit: 0 });
      assert.deepEqual(errors, []);
    },
    { server },
  );
});

test("an installation that cannot start says why where the button is", async (t) => {
  // No profile: no signing team to build with.
  await withApp(
    t,
    browser,
    async ({ page, errors }) => {
      await openView(page, "signing");
      await page.waitForSelector('#importer-status[data-state="missing"]');
      await page.click("#importer-install");
      await page.waitForSelector('#importer-outcome [data-outcome="refused"]');
      assert.equal(
        await text(page, "#importer-outcome"),
        "No signing team found. Set up WebDriverAgent signing first — the importer reuses the same team.",
      );
      assert.equal(await page.locator("#importer-install").isDisabled(), false);
      assert.deepEqual(errors, []);
    },
    { server: signingRig() },
  );
});

test("the days beside the expiry follow the profile's state", async (t) => {
  // [days from now, state, pill, days text]: truncated toward zero, so half a day either side of the expiry reads 0.
  const cases = [
    [0.5, "warn", "Expires soon", "expires within a day"],
    [-0.5, "expired", "Expired", "expired less than a day ago"],
    [-3.5, "expired", "Expired", "expired 3 days ago"],
  ];
  await withApp(
    t,
    browser,
    async ({ page, server: s, errors }) => {
      await openView(page, "signing");
      const folder = path.join(s.home, NEW_DIR);
      const spec = path.join(s.home, "case.json");
      for (const [days, state, pill, shown] of cases) {
        await rm(folder, { recursive: true, force: true });
        await writeFile(spec, JSON.stringify([{ file: "team.mobileprovision", expires_days: days }]));
        await promisify(execFile)("python3", [path.join(SIM, "rig", "signing.py"), folder, spec]);
        await page.click("#signing-refresh");
        await page.waitForFunction(
          ([st, d]) => document.querySelector("#signing-state")?.dataset.state === st && document.querySelector("#signing-days")?.dataset.days === d,
          [state, String(Math.trunc(days))],
          { timeout: 60_000 },
        );
        assert.deepEqual([await text(page, "#signing-state"), await text(page, "#signing-days")], [pill, shown], `${days} days`);
      }
      assert.deepEqual(errors, []);
    },
    { server: signingRig() },
  );
});

test("re-signing while WebDriverAgent runs offers to stop it, then re-signs", async (t) => {
  const server = signingRig({ profiles: { [NEW_DIR]: [{ file: "team.mobileprovision" }] } });
  await withApp(
    t,
    browser,
    async ({ page, server: s, errors }) => {
      assert.equal((await api(s, "start_wda")).ok, true);
      await openView(page, "signing");
      await page.waitForSelector('#signing-state[data-state="warn"]');
      await page.click("#signing-resign");
      const problem = page.locator('#signing-action-problem [data-problem="wda-running"]');
      await problem.waitFor();
      assert.equal(
        await problem.locator(":scope > div").innerText(),
        "WebDriverAgent is running. Stop it first — then press Re-sign & rebuild again.",
      );
      assert.equal(await page.locator("#signing-action-problem").getByText("WebDriverAgent build is already running.").count(), 0);

      await page.click("#signing-stop-wda");
      await page.locator('#signing-action-problem [data-problem="wda-stopped"]').waitFor();
      assert.equal(await text(page, '[data-problem="wda-stopped"] > div'), "WebDriverAgent stopped. Press Re-sign & rebuild again to rebuild and re-sign it.");
      assert.equal((await api(s, "get_status")).wda_state, "stopped");

      await page.click("#signing-resign");
      await eventually(async () => (await toastTexts(page)).some((toast) => toast.startsWith("WebDriverAgent is rebuilding")));
      assert.equal(await page.locator("#signing-action-problem > *").count(), 0);
      assert.ok(["starting", "ready"].includes((await api(s, "get_status")).wda_state));
      await api(s, "stop_wda");
      assert.deepEqual(errors, []);
    },
    { server },
  );
});
