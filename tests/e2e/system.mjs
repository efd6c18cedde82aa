// What the browser tests need from the system they run on, on Linux and on a Mac alike: the
// browser to drive, and the processes a server left running (their arguments and environment).

import { execFile } from "node:child_process";
import { access, constants, readdir, readFile } from "node:fs/promises";
import { homedir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const BROWSERS_ON_PATH = ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"];
const MAC_APPS = ["Google Chrome.app/Contents/MacOS/Google Chrome", "Chromium.app/Contents/MacOS/Chromium"];

async function executable(file) {
  try {
    await access(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/**
 * The Chromium to drive: TAVRO_BROWSER when set, else chromium, chromium-browser or google-chrome
 * on PATH, else on a Mac Google Chrome (or Chromium) in /Applications or ~/Applications, else the
 * one Playwright installed (`npx playwright install chromium`), whose path `playwrightPath` gives.
 * `system` stands for the host: { env, platform, home, isExecutable }.
 */
export async function findBrowser(playwrightPath, system = {}) {
  const env = system.env ?? process.env;
  const platform = system.platform ?? process.platform;
  const home = system.home ?? homedir();
  const isExecutable = system.isExecutable ?? executable;
  if (env.TAVRO_BROWSER) {
    if (await isExecutable(env.TAVRO_BROWSER)) return env.TAVRO_BROWSER;
    throw new Error(`TAVRO_BROWSER names ${env.TAVRO_BROWSER}, which is not an executable file`);
  }
  for (const name of BROWSERS_ON_PATH) {
    for (const folder of (env.PATH ?? "").split(path.delimiter).filter(Boolean)) {
      const candidate = path.join(folder, name);
      if (await isExecutable(candidate)) return candidate;
    }
  }
  if (platform === "darwin") {
    for (const apps of ["/Applications", path.join(home, "Applications")]) {
      for (const app of MAC_APPS) {
        const candidate = path.join(apps, app);
        if (await isExecutable(candidate)) return candidate;
      }
    }
  }
  const own = playwrightPath();
  if (own && (await isExecutable(own))) return own;
  throw new Error(
    "no browser for the page tests: install chromium (Debian) or Google Chrome (Mac), " +
      "run `npx playwright install chromium` in tests/e2e, or set TAVRO_BROWSER to a Chromium",
  );
}

/**
 * Every process this user can see, as { pid, argv, env }: argv its arguments, env its
 * environment as NAME=VALUE entries. Linux reads /proc. macOS has no /proc, and Node no call for
 * another process's arguments, so ps answers there: its arguments as one line split at blanks
 * (`ps -o command=`) and its environment appended to them (`ps -E`).
 */
export async function listProcesses() {
  return process.platform === "linux" ? procProcesses() : psProcesses();
}

async function procProcesses() {
  const found = [];
  for (const name of (await readdir("/proc")).filter((entry) => /^\d+$/.test(entry))) {
    try {
      const argv = nulSeparated(await readFile(`/proc/${name}/cmdline`, "utf8"));
      const env = nulSeparated(await readFile(`/proc/${name}/environ`, "latin1"));
      found.push({ pid: Number(name), argv, env });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// /proc's lists end each entry with a NUL.
function nulSeparated(text) {
  return text === "" ? [] : text.replace(/\0$/, "").split("\0");
}

async function psLines(args) {
  const { stdout } = await promisify(execFile)("ps", ["-A", "-ww", ...args], { maxBuffer: 64 * 1024 * 1024 });
  const lines = new Map();
  for (const line of stdout.split("\n")) {
    const match = /^\s*(\d+)\s+(.*)$/.exec(line);
    if (match) lines.set(Number(match[1]), match[2].split(/\s+/));
  }
  return lines;
}

async function psProcesses() {
  const commands = await psLines(["-o", "pid=,command="]);
  const withEnv = await psLines(["-E", "-o", "pid=,command="]);
  return [...commands].map(([pid, argv]) => ({
    pid,
    argv,
    env: (withEnv.get(pid) ?? []).slice(argv.length),
  }));
}
