// The Update view against tavro-serve and the backend stand-in: the check with
// its notes and the sidebar's dot, every error the page can meet, and a whole
// install from a copy of tavro-serve laid out as a packaged bundle, through the
// swap script (sim/bin's ditto, xattr and open) to the new bundle starting and
// the backup going.

import assert from "node:assert/strict";
import { chmod, copyFile, mkdir, readdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { api, eventually, openView, pageCalls, rigServer, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();
const ARCHIVES = "/storage/v1/object/tavro-control-releases/releases/";

async function control(backend, method, name, body) {
  const response = await fetch(`${backend.url}/__sim/${name}`, { method, body: body && JSON.stringify(body) });
  assert.equal(response.status, 200, `${method} /__sim/${name}: ${await response.clone().text()}`);
  return response.json();
}

const publish = (backend, release) => control(backend, "POST", "release", release);

async function putManifest(backend, bytes) {
  const response = await backend.request("/storage/v1/object/tavro-control-releases/latest.json", {
    method: "POST",
    body: bytes,
    headers: { "Content-Type": "application/json", "x-upsert": "true" },
  });
  assert.equal(response.status, 200);
}

function infoPlist(version, executable) {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>${version}</string><key>CFBundleExecutable</key><string>${executable}</string></dict></plist>\n`;
}

/**
 * Server options for a packaged run on the simulated rig: a copy of
 * tavro-serve at HOME/Applications/Tavro Control.app/Contents/MacOS, and a
 * temporary folder of its own (TMPDIR) for the work folder, swap script and log.
 */
function packagedServer(backend, { mac = null, rolledBack = null } = {}) {
  const rig = rigServer({ tavroEnv: backend.env });
  return {
    async prepare(home) {
      const extra = await rig.prepare(home);
      const bundle = path.join(home, "Applications", "Tavro Control.app");
      const exe = path.join(bundle, "Contents", "MacOS", "tavro-serve");
      await mkdir(path.dirname(exe), { recursive: true });
      await writeFile(path.join(bundle, "Contents", "Info.plist"), infoPlist("1.0.1", "tavro-serve"));
      await copyFile(process.env.TAVRO_SERVE, exe);
      await chmod(exe, 0o755);
      const tmp = path.join(home, "tmp");
      await mkdir(tmp);
      // What the swap script leaves when the new version did not start and this one was put back.
      if (rolledBack) await writeFile(path.join(tmp, "tavro-update-rolled-back.json"), JSON.stringify(rolledBack));
      return { ...extra, bundle, exe, tmp };
    },
    env: (home, extra) => ({ ...rig.env(home, extra), TMPDIR: extra.tmp, ...(mac ? { TAVRO_SIM_MAC: JSON.stringify(mac) } : {}) }),
    binary: (_home, extra) => extra.exe,
  };
}

const readText = (file) => readFile(file, "utf8").catch(() => "");

test("a newer release shows its notes and the sidebar's dot to the packaged app", async (t) => {
  await withBackend(async (backend) => {
    await withApp(
      t,
      browser,
      async ({ page, errors }) => {
        // The start-up check already found the seeded 1.1.0.
        const dot = page.locator('.nav-item[data-view="update"] .nav-dot');
        await dot.waitFor({ state: "visible" });
        await openView(page, "update");
        const available = page.locator("#update-available");
        await available.waitFor();
        assert.match(await available.textContent(), /Tavro Control 1\.1\.0 is available/);
        assert.equal(
          await page.textContent("#update-notes"),
          "• Ads table loads twice as fast\n• Reference sets show their size\n• Setup wizard explains signing failures → with a fix button",
        );
        assert.equal(await page.textContent("#update-current"), "v1.0.1");
        assert.equal(await page.textContent("#update-build"), "The packaged app");
        assert.equal(await page.textContent("#update-apply"), "Install 1.1.0");
        // A build without a release key says so where the version is.
        assert.equal(await page.getAttribute("#update-verified", "data-verified"), "false");
        assert.match(await page.textContent("#update-verified"), /^Not verified — /);

        // Nothing newer any more: the check says so and the dot goes.
        await publish(backend, { version: "1.0.1" });
        await page.click("#update-check");
        await page.locator("#update-none").getByText("You're up to date: 1.0.1 is the newest release.").waitFor();
        await dot.waitFor({ state: "hidden" });
        assert.deepEqual(errors, []);
      },
      { server: packagedServer(backend) },
    );
  });
});

test("a release this Mac cannot run says why and offers nothing; an update that did not start is told once", async (t) => {
  await withBackend(async (backend) => {
    await withApp(
      t,
      browser,
      async ({ page, errors }) => {
        await openView(page, "update");
        const told = page.locator("#update-rolled-back");
        await told.waitFor();
        assert.equal(await told.textContent(), "The update to 1.1.0 did not start, so 1.0.1 was put back.");

        await publish(backend, { version: "1.2.0", manifest: { minimum_system_version: "14.0" } });
        await page.click("#update-check");
        const refused = page.locator("#update-not-runnable");
        await refused.waitFor();
        assert.match(await refused.textContent(), /^Tavro Control 1\.2\.0 is available, but not for this Mac.*needs macOS 14\.0 or later; this Mac runs 12\.7/);
        assert.equal(await page.locator("#update-apply").count(), 0);
        assert.equal(await page.isHidden('.nav-item[data-view="update"] .nav-dot'), true);

        // The program told it once: a page loaded later has nothing to show.
        await page.reload();
        await openView(page, "update");
        await page.locator("#update-not-runnable, #update-available, #update-none").first().waitFor();
        assert.equal(await told.count(), 0);
        assert.deepEqual(errors, []);
      },
      { server: packagedServer(backend, { mac: { version: "12.7" }, rolledBack: { from: "1.0.1", to: "1.1.0", at: 1765000000 } }) },
    );
  });
});

test("a development build names the newer release but offers nothing to install, and no dot", async (t) => {
  await withBackend(async (backend) => {
    await withApp(
      t,
      browser,
      async ({ page, errors }) => {
        const dot = page.locator('.nav-item[data-view="update"] .nav-dot');
        // The start-up check, answered: the seeded 1.1.0 is newer than this build.
        await page.waitForFunction(() => window.__e2eCalls.list().some((c) => c.name === "check_for_update" && c.done !== null));
        assert.equal(await dot.isHidden(), true);
        await openView(page, "update");
        const development = page.locator("#update-development");
        await development.waitFor();
        assert.equal(await development.locator("strong").textContent(), "This is a development build — the packaged app updates itself.");
        assert.equal(await development.locator("p").textContent(), "The newest release is 1.1.0.");
        assert.match(await page.textContent("#update-build"), /development build/);
        assert.equal(await page.locator("#update-apply, #update-available").count(), 0);

        // Checking again changes nothing.
        await page.click("#update-check");
        await page.waitForFunction(() => window.__e2eCalls.list().filter((c) => c.name === "check_for_update" && c.done !== null).length === 2);
        await development.waitFor();
        assert.equal(await page.locator("#update-apply").count(), 0);
        assert.equal(await dot.isHidden(), true);
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    );
  });
});

test("check errors show where Check was pressed", async (t) => {
  await withApp(t, browser, async ({ page }) => {
    await openView(page, "update");
    assert.equal(await page.textContent("#update-status"), "Not checked yet.");
    await page.click("#update-check");
    await page.locator("#update-check-error").getByText("tavro.env isn't configured — can't reach releases.").waitFor();
    assert.equal(await page.isHidden('.nav-item[data-view="update"] .nav-dot'), true);
  });

  await withBackend(
    async (backend) => {
      await withApp(
        t,
        browser,
        async ({ page }) => {
          await openView(page, "update");
          const error = page.locator("#update-check-error");
          const cases = [
            [null, /^HTTP 400 downloading latest\.json$/],
            ['{"version": ', /^bad latest\.json: .*parse error/],
            [Buffer.from([0x7b, 0xff, 0x7d]), /^bad latest\.json: not UTF-8 \(invalid byte at position 1\)$/],
            // In words first; the program's exact error, kind and all, is one click away.
            ["[1, 2]", /^latest\.json must hold a JSON object, not array Show the exact text$/, "TypeError: latest.json must hold a JSON object, not array"],
            ['{"version": "1.2.0", "url": "x.zip", "sha256": "ab"}', null],
          ];
          for (const [manifest, expected, exact] of cases) {
            if (manifest !== null) await putManifest(backend, manifest);
            await page.click("#update-check");
            if (expected) {
              await page.waitForFunction(([re]) => new RegExp(re).test(document.querySelector("#update-check-error")?.textContent ?? ""), [expected.source]);
              assert.match(await error.textContent(), expected);
              if (exact) {
                await error.locator(".exact-link").click();
                assert.equal(await page.textContent("dialog.exact .exact-text"), exact);
                await page.click("dialog.exact button[value=close]");
                await page.locator("dialog.exact").waitFor({ state: "detached" });
              }
            } else {
              await page.locator("#update-development").waitFor();
            }
          }
          // A development build is offered nothing to install.
          assert.equal(await page.locator("#update-apply").count(), 0);
        },
        { server: rigServer({ tavroEnv: backend.env }) },
      );
    },
    { seed: false },
  );
});

test("the packaged app downloads, verifies, swaps itself for the new bundle and starts it", async (t) => {
  await withBackend(
    async (backend) => {
      const { size } = await publish(backend, { version: "1.2.0", notes: "Faster.", pad: 2_000_000 });
      await control(backend, "POST", "fault", { match: ARCHIVES, mode: "pause", fraction: 0.4 });
      // What has arrived when the stand-in pauses, in whole percent (the stand-in cuts as Python does).
      const held = Math.floor((Math.floor(size * 0.4) * 100) / size);
      await withApp(
        t,
        browser,
        async ({ page, server }) => {
          await page.locator('.nav-item[data-view="update"] .nav-dot').waitFor({ state: "visible" });
          await openView(page, "update");
          assert.equal(await page.textContent("#update-build"), "The packaged app");
          await page.evaluate(() => {
            window.__phases = [];
            new MutationObserver(() => {
              const phase = document.querySelector("#update-progress").dataset.phase;
              if (window.__phases.at(-1) !== phase) window.__phases.push(phase);
            }).observe(document.querySelector("#update-progress"), { attributes: true, attributeFilter: ["data-phase"] });
          });
          await page.click("#update-apply");

          // Held at about 40 % by the stand-in: the bar and the text say so.
          await page.locator("#update-pct").getByText(`${held} %`, { exact: true }).waitFor();
          assert.equal(await page.textContent("#update-phase"), "Downloading…");
          assert.equal(await page.getAttribute("#update-progress .update-bar", "aria-valuenow"), String(held));
          await control(backend, "DELETE", "fault");

          await page.locator("#update-relaunching").waitFor();
          assert.equal(await page.textContent("#update-phase"), "Restarting Tavro Control…");
          assert.equal(await page.getAttribute("#update-progress .update-bar", "aria-valuenow"), "100");
          const phases = await page.evaluate(() => window.__phases);
          const order = ["downloading", "verifying", "installing", "relaunching"];
          assert.equal(phases[0], "downloading");
          assert.equal(phases.at(-1), "relaunching");
          assert.deepEqual([...phases].sort((a, b) => order.indexOf(a) - order.indexOf(b)), phases);

          // The program ends itself; the swap script puts the new bundle in place and opens it.
          await eventually(async () => api(server, "get_bootstrap").then(() => false, () => true), { what: "tavro-serve to exit" });
          const log = path.join(server.tmp, "tavro-update.log");
          await eventually(async () => (await readText(log)).includes("Tavro Control 1.2.0 (demo build)"), { what: "the new bundle to start" });
          // The backup goes once the new bundle has shown that it started (its launch marks).
          await eventually(async () => (await readText(log)).includes("the new version is up — backup removed"), { what: "the backup to go" });
          assert.match(await readText(log), /update swap starting\n[^]*swap ok, relaunching\n[^]*the new version is up/);
          assert.match(await readFile(path.join(server.bundle, "Contents", "Info.plist"), "utf8"), /<string>1\.2\.0<\/string>/);
          assert.deepEqual(await readdir(path.join(server.bundle, "Contents", "MacOS")), ["Tavro Control"]);
          assert.deepEqual((await readdir(path.dirname(server.bundle))).sort(), ["Tavro Control.app"]);
        },
        { server: packagedServer(backend) },
      );
    },
    { seed: false },
  );
});

test("a checksum that does not match leaves the bundle alone and offers another try", async (t) => {
  await withBackend(
    async (backend) => {
      await publish(backend, { version: "1.2.0", manifest: { sha256: "0".repeat(64) } });
      await withApp(
        t,
        browser,
        async ({ page, server, errors }) => {
          await openView(page, "update");
          await page.locator("#update-apply").click();
          const error = page.locator("#update-error");
          await error.getByText("checksum mismatch — download rejected, install left untouched").waitFor();
          assert.equal(await page.textContent("#update-phase"), "The update did not install");
          assert.equal(await page.getAttribute("#update-progress", "data-phase"), "error");
          assert.match(await readFile(path.join(server.bundle, "Contents", "Info.plist"), "utf8"), /<string>1\.0\.1<\/string>/);
          assert.deepEqual((await readdir(server.tmp)).filter((name) => name.startsWith("tavro-update")), []);

          // The page returns to the failure after a visit elsewhere, and Try again runs again.
          await openView(page, "settings");
          await openView(page, "update");
          await error.waitFor();
          await page.click("#update-retry");
          await error.getByText(/checksum mismatch/).waitFor();
          assert.deepEqual(errors, []);
        },
        { server: packagedServer(backend) },
      );
    },
    { seed: false },
  );
});

test("installing while a tool runs asks first, since the restarted app does not follow the run", async (t) => {
  await withBackend(
    async (backend) => {
      // A checksum that fails stops the install before the restart, so the test sees it ran.
      await publish(backend, { version: "1.2.0", manifest: { sha256: "0".repeat(64) } });
      await withApp(
        t,
        browser,
        async ({ page, server, errors }) => {
          assert.equal((await api(server, "start_ad_finder", {})).ok, true);
          await openView(page, "update");
          const ask = page.locator("dialog.confirm");

          await page.click("#update-apply");
          await ask.waitFor();
          assert.equal(await ask.locator("h2").textContent(), "Install 1.2.0 while the Ad finder runs?");
          assert.equal(
            await ask.locator("p").textContent(),
            "Tavro Control restarts to install the update, and the restarted app does not follow the Ad finder: its live output and the record of this run end here. Stop it on the Dashboard first to keep them.",
          );
          await ask.locator('[data-confirm="no"]').click();
          await ask.waitFor({ state: "detached" });
          assert.deepEqual((await pageCalls(page, ["apply_update"])).calls, []);
          assert.equal(await page.isHidden("#update-progress"), true);

          await page.click("#update-apply");
          await ask.locator('[data-confirm="yes"]').click();
          await page.locator("#update-error").getByText(/checksum mismatch/).waitFor();
          assert.equal((await pageCalls(page, ["apply_update"])).calls.length, 1);
          assert.equal((await api(server, "stop_tool")).ok, true);
          assert.deepEqual(errors, []);
        },
        { server: packagedServer(backend) },
      );
    },
    { seed: false },
  );
});
