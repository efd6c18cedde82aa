// The browser tests' view of the system (system.mjs), without a browser: which browser is
// driven on Linux and on a Mac, and a process found with its arguments and environment.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";
import { findBrowser, listProcesses } from "./system.mjs";

const PLAYWRIGHTS = "/home/me/.cache/ms-playwright/chromium-1200/chrome-linux/chrome";
const MAC_CHROME = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

test("the browser: TAVRO_BROWSER, then PATH, then a Mac's applications, then Playwright's own", async () => {
  const cases = [
    {
      what: "TAVRO_BROWSER wins",
      env: { TAVRO_BROWSER: "/opt/chrome/chrome", PATH: "/usr/bin" },
      present: ["/opt/chrome/chrome", "/usr/bin/chromium", PLAYWRIGHTS],
      found: "/opt/chrome/chrome",
    },
    {
      what: "Debian's chromium on PATH, in PATH's order",
      env: { PATH: "/usr/local/bin:/usr/bin" },
      present: ["/usr/bin/chromium", "/usr/local/bin/google-chrome", PLAYWRIGHTS],
      found: "/usr/bin/chromium",
    },
    {
      what: "Ubuntu's chromium-browser",
      env: { PATH: "/usr/bin" },
      present: ["/usr/bin/chromium-browser"],
      found: "/usr/bin/chromium-browser",
    },
    {
      what: "Google Chrome on a Mac",
      platform: "darwin",
      env: { PATH: "/usr/bin:/opt/homebrew/bin" },
      present: [MAC_CHROME, PLAYWRIGHTS],
      found: MAC_CHROME,
    },
    {
      what: "Google Chrome in the user's own Applications",
      platform: "darwin",
      env: { PATH: "/usr/bin" },
      present: ["/Users/me/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"],
      found: "/Users/me/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    },
    {
      what: "a Mac's applications folder means nothing on Linux",
      env: { PATH: "/usr/bin" },
      present: [MAC_CHROME, PLAYWRIGHTS],
      found: PLAYWRIGHTS,
    },
  ];
  for (const c of cases) {
    const present = new Set(c.present);
    const found = await findBrowser(() => PLAYWRIGHTS, {
      env: c.env,
      platform: c.platform ?? "linux",
      home: c.platform === "darwin" ? "/Users/me" : "/home/me",
      isExecutable: async (file) => present.has(file),
    });
    assert.equal(found, c.found, c.what);
  }

  const none = { env: { PATH: "/usr/bin" }, platform: "darwin", home: "/Users/me", isExecutable: async () => false };
  await assert.rejects(findBrowser(() => PLAYWRIGHTS, none), /install chromium \(Debian\) or Google Chrome \(Mac\)/);
  const wrong = { ...none, env: { TAVRO_BROWSER: "/nowhere/chrome", PATH: "/usr/bin" } };
  await assert.rejects(findBrowser(() => PLAYWRIGHTS, wrong), /TAVRO_BROWSER names \/nowhere\/chrome, which is not an executable file/);
});

test("a process is listed with its arguments and its environment", async (t) => {
  const marker = `TAVRO_SYSTEM_TEST=${process.pid}`;
  const child = spawn("sleep", ["300"], { env: { ...process.env, TAVRO_SYSTEM_TEST: String(process.pid) }, stdio: "ignore" });
  t.after(() => child.kill("SIGKILL"));
  await new Promise((resolve, reject) => child.once("spawn", resolve).once("error", reject));
  // The child may still be the forked Node until it runs sleep: ask until it is.
  let found;
  for (let tries = 0; tries < 200 && !found?.argv.includes("300"); tries++) {
    found = (await listProcesses()).find(({ pid }) => pid === child.pid);
    if (!found?.argv.includes("300")) await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.ok(found, "the child is listed");
  assert.deepEqual(found.argv.slice(-1), ["300"]);
  assert.ok(found.env.includes(marker), "its environment carries the marker");
  assert.ok(!(await listProcesses()).some(({ pid, env }) => pid !== child.pid && env.includes(marker)), "only the child carries it");
});
