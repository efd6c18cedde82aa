// Shared fixture of the browser tests: a real tavro-serve with a fresh HOME,
// Chromium (Debian's, Google Chrome on a Mac; see findBrowser in system.mjs)
// driven by playwright-core, and a screenshot per test.
//
// Environment:
//   TAVRO_SERVE    path of the tavro-serve binary (required)
//   TAVRO_E2E_OUT  folder for the screenshots (default: a folder in the temp dir)
//   TAVRO_BROWSER  the Chromium to drive (default: found as system.mjs says)
//
// Tests of the phone link and the tools run the server on the simulated rig
// (sim/): see rigServer() below.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { findBrowser, listProcesses } from "./system.mjs";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const READY_LINE = /^Tavro Control serving at (http:\/\/127\.0\.0\.1:(\d+)\/)#token=(\S+)$/;
const READY_TIMEOUT_MS = 20_000;
const OUT_DIR = process.env.TAVRO_E2E_OUT || path.join(tmpdir(), "tavro-e2e-screens");

export const VIEWPORT = { width: 1240, height: 820 };

/**
 * Follows a child of the tests: `stderr()` is the tail of its error output,
 * `exited` settles when it has ended (or could not start), and `end()` asks
 * it to terminate and kills it when it is still there 5 s later.
 */
function watchChild(child) {
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  // A child that could not be spawned reports "error" and may never "exit".
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => resolve({ code, signal }));
    child.once("error", (err) => resolve({ code: null, signal: null, error: err }));
  });
  return {
    exited,
    stderr: () => stderr,
    async end() {
      if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/**
 * Waits for the line of the child's standard output that matches `pattern`
 * (its ready line): { line, match }. Fails when the child ends first or the
 * line takes longer than READY_TIMEOUT_MS. The output is drained afterwards,
 * so the child never blocks on a full pipe.
 */
function readyLine(child, watched, pattern, name) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${name} gave no ready line within ${READY_TIMEOUT_MS} ms; stderr: ${watched.stderr()}`)), READY_TIMEOUT_MS);
    watched.exited.then(({ code, signal, error }) =>
      reject(new Error(error ? `cannot start ${name}: ${error.message}` : `${name} ended early (${signal ?? code}); stderr: ${watched.stderr()}`)),
    );
    lines.on("line", (text) => {
      const match = pattern.exec(text.trim());
      if (!match) return;
      clearTimeout(timer);
      lines.removeAllListeners("line");
      child.stdout.resume();
      resolve({ line: text.trim(), match });
    });
  });
}

/**
 * Starts tavro-serve on a free port with HOME set to a new temporary folder.
 * Resolves once its ready line has been read: { url, base, token, home, stop }.
 * Options: `prepare(home)`, runs before the server starts and may return an
 * object merged into the result; `env`, extra environment of the server, or
 * a function of (home, what prepare returned) that gives it; `proxyPorts`,
 * the subscription server's port list (default: any free port, so servers
 * running side by side never compete for the product's fixed ports); `binary`, a
 * function of (home, what prepare returned) that names another copy of tavro-serve to run.
 */
export async function startServer({ env = {}, prepare, proxyPorts = [0], binary: chooseBinary } = {}) {
  const built = process.env.TAVRO_SERVE;
  if (!built) throw new Error("TAVRO_SERVE is not set: point it at the tavro-serve binary");
  const home = await mkdtemp(path.join(tmpdir(), "tavro-e2e-home-"));
  let extra = {};
  try {
    extra = (await prepare?.(home)) ?? {};
  } catch (err) {
    await rm(home, { recursive: true, force: true });
    throw err;
  }
  const binary = chooseBinary ? chooseBinary(home, extra) : built;
  const child = spawn(binary, ["--port", "0", "--proxy-ports", proxyPorts.join(",")], {
    env: { ...process.env, ...(typeof env === "function" ? env(home, extra) : env), HOME: home },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const watched = watchChild(child);
  const stop = async () => {
    await watched.end();
    await reapStrays(home);
    await rm(home, { recursive: true, force: true });
  };

  try {
    const { line, match } = await readyLine(child, watched, READY_LINE, path.basename(binary));
    const ready = { url: line.slice("Tavro Control serving at ".length), base: match[1], token: match[3] };
    return { ...extra, ...ready, home, pid: child.pid, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

/** Calls a bridge operation over HTTP from the test itself (not through the page). */
export async function api(server, name, ...args) {
  const response = await fetch(`${server.base}api/${name}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return response.json();
}

/** Launches the Chromium the browser tests drive. */
export async function launchBrowser() {
  const executablePath = await findBrowser(() => chromium.executablePath());
  return chromium.launch({ executablePath, args: CHROMIUM_ARGS });
}

/** Launches one Chromium for the calling test file and closes it afterwards. */
export function useBrowser() {
  const holder = { browser: null };
  before(async () => {
    holder.browser = await launchBrowser();
  });
  after(async () => {
    await holder.browser?.close();
  });
  return holder;
}

function slug(text) {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 80);
}

/**
 * Runs `body` against a fresh server and page. The page is opened on the
 * server's address and has finished its start-up (a view is mounted) when
 * `body` starts. `setup(context)` runs before the page opens (init scripts);
 * `server` holds the options of startServer(). With `clock`, the page runs
 * on Playwright's clock from its first script: it keeps real time until a
 * test pauses it (pauseClock) and then moves only when the test moves it.
 * Console errors and uncaught page errors are collected in `errors`; the
 * last state of the page is saved as a screenshot named after the test.
 * Every page records its calls to the program (see pageCalls()).
 */
export async function withApp(t, holder, body, { setup, server: serverOptions, clock = false } = {}) {
  const server = await startServer(serverOptions);
  const context = await holder.browser.newContext({ viewport: VIEWPORT });
  await context.addInitScript(recordCalls);
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on("console", (message) => {
    // A picture the program could not give (503, in words the preview shows) is an answer,
    // which the browser reports as a failed load.
    if (message.type() === "error" && !isFrameRefusal(message)) errors.push(message.text());
  });
  page.on("pageerror", (err) => errors.push(`uncaught: ${err.message}`));
  const apiCalls = [];
  page.on("request", (request) => {
    const { pathname } = new URL(request.url());
    if (pathname.startsWith("/api/")) apiCalls.push(pathname.slice("/api/".length));
  });
  try {
    await setup?.(context);
    await page.goto(server.url);
    await page.waitForSelector(".app[data-view]");
    await body({ page, server, errors, apiCalls });
  } finally {
    await mkdir(OUT_DIR, { recursive: true });
    await page.screenshot({ path: path.join(OUT_DIR, `${slug(t.name)}.png`), animations: "disabled" }).catch(() => {});
    await context.close();
    await server.stop();
  }
}

function isFrameRefusal(message) {
  const { url } = message.location();
  return message.text().startsWith("Failed to load resource") && Boolean(url) && new URL(url).pathname === "/frame";
}

/**
 * Starts a tool from its Start button while the phone link is down: the page
 * asks first, and the test means to start it anyway (the simulated tools run
 * without WebDriverAgent).
 */
export async function startWithLinkDown(page, selector) {
  await page.click(selector);
  const ask = page.locator("dialog.confirm", { hasText: "The phone link is down" });
  await ask.locator('[data-confirm="yes"]').click();
  await ask.waitFor({ state: "detached" });
}

/** Opens a view by its sidebar entry and waits until it is the current one. */
export async function openView(page, id) {
  await page.click(`.nav-item[data-view="${id}"]`);
  await page.waitForSelector(`.app[data-view="${id}"]`);
}

/**
 * Waits until exactly `count` images match `selector` and each has loaded a
 * picture (naturalWidth > 0); resolves to their natural widths in order.
 */
export async function loadedImages(page, selector, count, timeout = 10_000) {
  await page.waitForFunction(
    ([sel, n]) => {
      const images = [...document.querySelectorAll(sel)];
      return images.length === n && images.every((img) => img.complete && img.naturalWidth > 0);
    },
    [selector, count],
    { timeout },
  );
  return page.$$eval(selector, (images) => images.map((img) => img.naturalWidth));
}

// ---------- the page's calls and its clock ----------

/**
 * Runs in the page before its own scripts. Every call to the program
 * (POST /api/<name>, from either transport) is recorded as
 * { name, at, done, ok }, and every request of the preview's picture
 * (GET /frame) as { name: "frame", at, done, ok, status, source }, `ok`
 * for a picture or none newer (200, 204) and `source` its X-Frame-Source;
 * `at` and `done` are read from the page's clock
 * (performance.now(), which Playwright's clock drives when installed):
 * `at` when the call left, `done` when the page read the answer, `ok` the
 * answer's own verdict. `done` is taken as the page's own read of the body
 * settles, so the page's reaction to the answer (a timer for its next poll)
 * follows in the same turn, before a test can move the clock again.
 *
 * The page's listener for the program's events (get_events) always has a
 * call out, by design: it is recorded, but the page counts as idle while
 * only that call waits.
 */
function recordCalls() {
  const LISTENER = "get_events";
  const realFetch = window.fetch.bind(window);
  const calls = [];
  let open = 0;
  let waiters = [];
  const settleOne = () => {
    open -= 1;
    if (open > 0) return;
    const ready = waiters;
    waiters = [];
    for (const resolve of ready) resolve();
  };
  window.__e2eCalls = {
    list: () => calls.map((call) => ({ ...call })),
    idle: () => (open === 0 ? Promise.resolve() : new Promise((resolve) => waiters.push(resolve))),
  };
  window.fetch = async (input, init) => {
    const url = new URL(typeof input === "string" || input instanceof URL ? input : input.url, location.href);
    const frame = url.pathname === "/frame";
    if (!url.pathname.startsWith("/api/") && !frame) return realFetch(input, init);
    const name = frame ? "frame" : decodeURIComponent(url.pathname.slice("/api/".length));
    const call = { name, at: performance.now(), done: null, ok: null };
    calls.push(call);
    const counted = call.name !== LISTENER;
    const settled = () => {
      if (counted) settleOne();
    };
    if (counted) open += 1;
    let response;
    try {
      response = await realFetch(input, init);
    } catch (err) {
      call.done = performance.now();
      call.ok = false;
      settled();
      throw err;
    }
    if (frame) {
      call.status = response.status;
      call.source = response.headers.get("X-Frame-Source");
      // The page reads a picture as a blob and anything else as text.
      for (const read of ["blob", "text"]) {
        const original = response[read].bind(response);
        response[read] = async () => {
          try {
            return await original();
          } finally {
            call.ok = response.status === 200 || response.status === 204;
            call.done = performance.now();
            settled();
          }
        };
      }
      return response;
    }
    const readText = response.text.bind(response);
    response.text = async () => {
      let body = "";
      try {
        body = await readText();
        return body;
      } finally {
        try {
          call.ok = JSON.parse(body).ok === true;
        } catch {
          call.ok = false;
        }
        call.done = performance.now();
        settled();
      }
    };
    return response;
  };
}

const SETTLE_TIMEOUT_MS = 30_000;

/**
 * Resolves once no call of the page waits for its answer; fails, naming
 * them, when some still wait after SETTLE_TIMEOUT_MS (a call whose answer
 * the page never reads counts as waiting).
 */
export async function settle(page) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), SETTLE_TIMEOUT_MS);
  });
  try {
    if (await Promise.race([page.evaluate(() => window.__e2eCalls.idle().then(() => true)), limit])) return;
  } finally {
    clearTimeout(timer);
  }
  const waiting = await page.evaluate(() =>
    window.__e2eCalls
      .list()
      .filter((call) => call.done === null && call.name !== "get_events")
      .map((call) => call.name),
  );
  assert.fail(`calls of the page still unanswered after ${SETTLE_TIMEOUT_MS} ms: ${waiting.join(", ")}`);
}

/**
 * The calls this page made since it loaded, once none is pending, in the
 * order they left: [{ name, at, done, ok }] (see recordCalls). `names`
 * keeps only those operations; `now` is the page clock's reading.
 */
export async function pageCalls(page, names = null) {
  await settle(page);
  const { calls, now } = await page.evaluate(() => ({ calls: window.__e2eCalls.list(), now: performance.now() }));
  return { calls: names ? calls.filter((call) => names.includes(call.name)) : calls, now };
}

// How far ahead of the page's present a pause lands: long enough for the
// two round trips in between on a busy machine.
const PAUSE_LEAD_MS = 1000;

/**
 * Pauses the page's clock (installed by withApp's `clock`): from then on
 * its timers fire only when the test moves the clock (page.clock.runFor())
 * or resumes it (page.clock.resume()). The pause lands PAUSE_LEAD_MS ahead,
 * so timers due before then fire once on the way.
 */
export async function pauseClock(page) {
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + PAUSE_LEAD_MS);
      return;
    } catch (err) {
      // The page passed the mark first; the clock stands still now, so the
      // next mark is ahead of it.
      if (!/past/.test(err.message)) throw err;
    }
  }
}

// The longest wait of any loop of the page between two calls: the preview's
// back-off (10 s); the dashboard's status poll waits 2 s and the live log
// 3 s at most.
export const LONGEST_POLL_MS = 10_000;

/**
 * The page makes no further call of `names` (of any operation without
 * names): pauses the page's clock, lets pending calls finish, moves the
 * clock `advanceMs` (by default past the longest poll period of the page,
 * so every timer still armed fires) and asserts that no call of `names`
 * left since `since` (a count of pageCalls(page).calls taken before the
 * action under test; by default, the calls up to this point). `what` names
 * the culprit in the failure message. Leaves the clock paused.
 */
export async function expectNoMoreCalls(page, { names = null, since = null, advanceMs = LONGEST_POLL_MS + 1000, what = "the page" } = {}) {
  await pauseClock(page);
  const from = since ?? (await pageCalls(page)).calls.length;
  await page.clock.runFor(advanceMs);
  const later = (await pageCalls(page)).calls.slice(from).filter((call) => !names || names.includes(call.name));
  assert.deepEqual(
    later.map((call) => call.name),
    [],
    `${what} called ${names ? names.join(" or ") : "the program"} within ${advanceMs} ms of its clock`,
  );
}

/**
 * With the page's clock paused: moves it a tenth of `periodMs` at a time
 * (ten periods at most) until a call of `name` leaves, and resolves to the
 * last such call once answered. That call left and was answered with the
 * clock paused, less than a period apart: the anchor from which
 * expectCallAt can time the next one.
 */
export async function nextCall(page, name, periodMs) {
  const { calls } = await pageCalls(page, [name]);
  const step = Math.max(1, Math.floor(periodMs / 10));
  for (let moved = 0; moved < 10 * periodMs; moved += step) {
    await page.clock.runFor(step);
    const later = (await pageCalls(page, [name])).calls.slice(calls.length);
    if (later.length > 0) return later.at(-1);
  }
  return assert.fail(`no call of ${name} within ${10 * periodMs} ms of the page's clock`);
}

/**
 * With the page's clock paused: asserts that the next call of `name` leaves
 * exactly at page-clock time `due`: moves the clock to just before `due`
 * (no call of `name` may leave), then onto it (exactly one must). Resolves
 * to that call's record once it is answered. The clock stands still while
 * the call is out, so the record's `done` equals its `at`. Times computed
 * from a call that left before the pause are not exact: take the first
 * anchor from nextCall().
 */
export async function expectCallAt(page, name, due) {
  const { calls, now } = await pageCalls(page, [name]);
  // A paused clock reads whole milliseconds; the timer fires on the first one at or after `due`.
  const tick = Math.ceil(due);
  assert.ok(tick - 1 >= now, `${name} is due at ${due} ms, but the page's clock already reads ${now} ms`);
  await page.clock.runFor(tick - 1 - now);
  const early = (await pageCalls(page, [name])).calls.slice(calls.length);
  assert.deepEqual(early.map((call) => call.at), [], `${name} left before ${due} ms`);
  await page.clock.runFor(1);
  const onTime = (await pageCalls(page, [name])).calls.slice(calls.length);
  assert.equal(onTime.length, 1, `${name} did not leave at ${due} ms once: ${JSON.stringify(onTime)}`);
  return onTime[0];
}

/** The toasts currently shown, as their texts. */
export function toastTexts(page) {
  return page.locator(".toast .toast-text").allTextContents();
}

// ---------- leftovers of a server ----------

/**
 * Ends every process that still carries this server's HOME in its
 * environment: children that the program started in sessions of their own
 * (port forwards, the WebDriverAgent build, a tool) outlive a server that
 * had to be killed, and would hold the fixed ports 8100/9100 for the next
 * test.
 */
async function reapStrays(home) {
  const marker = `HOME=${home}`;
  const find = async () =>
    (await listProcesses()).filter(({ pid, env }) => pid !== process.pid && env.includes(marker)).map(({ pid }) => pid);
  const signal = (pids, sig) => {
    for (const pid of pids) {
      try {
        process.kill(pid, sig);
      } catch {
        // already gone
      }
    }
  };
  let pids = await find();
  if (pids.length === 0) return;
  signal(pids, "SIGTERM");
  for (let waited = 0; waited < 3000 && pids.length > 0; waited += 100) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    pids = await find();
  }
  signal(pids, "SIGKILL");
}

// ---------- the simulated rig ----------

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const SIM = path.join(REPO, "sim");

/** The phone of the stock scenarios (sim/scenarios/*.json). */
export const SIM_UDID = "00008110-001A2B3C4D5E801E";

/** The simulated WebDriverAgent build prints for a few seconds before it serves. */
export const LINK_TIMEOUT = 40_000;

/** Brings the port forwards and WebDriverAgent up through the API, not the page. */
export async function linkUp(server) {
  assert.equal((await api(server, "start_iproxy")).ok, true);
  assert.equal((await api(server, "start_wda")).ok, true);
  await eventually(async () => (await api(server, "get_status")).wda.ok, { timeout: LINK_TIMEOUT, every: 500, what: "WebDriverAgent to answer" });
}

/**
 * Server options for the simulated rig: sim/bin first on PATH, the scenario
 * in TAVRO_SIM, and a HOME whose settings file points at a laid-out tools
 * folder (sim/rig/make_tools_dir.py), at a WebDriverAgent checkout holding
 * an empty WebDriverAgent.xcodeproj and at the scenario's phone.
 *
 * `scenario` is the name of a stock scenario, or an object written to a file
 * of the test's own (it may name a stock scenario in `base` to start from).
 * `replace` lists TARGET=SOURCE tool swaps for make_tools_dir.py;
 * `tavroEnv`, an object of KEY: value, becomes the tools folder's tavro.env.
 * The server result gains { tools, wda, scenarioPath }.
 */
export function rigServer({ scenario = "ready", replace = [], udid = SIM_UDID, tavroEnv = {} } = {}) {
  return {
    env: (_home, { scenarioPath }) => ({ PATH: `${path.join(SIM, "bin")}:${process.env.PATH}`, TAVRO_SIM: scenarioPath }),
    async prepare(home) {
      const scenarioPath = await writeScenario(home, scenario);
      const tools = path.join(home, "tools");
      const wda = path.join(home, "WebDriverAgent");
      const swaps = replace.flatMap((pair) => ["--replace", pair]);
      const env = Object.entries(tavroEnv).flatMap(([key, value]) => ["--env", `${key}=${value}`]);
      await promisify(execFile)("python3", [path.join(SIM, "rig", "make_tools_dir.py"), tools, ...swaps, ...env]);
      await mkdir(path.join(wda, "WebDriverAgent.xcodeproj"), { recursive: true });
      await writeFile(path.join(home, ".tavro_control.json"), JSON.stringify({ tavro_dir: tools, wda_dir: wda, udid }, null, 2));
      return { tools, wda, scenarioPath };
    },
  };
}

async function writeScenario(home, scenario) {
  if (typeof scenario === "string") return path.join(SIM, "scenarios", `${scenario}.json`);
  const { base, ...changes } = scenario;
  const start = base ? JSON.parse(await readFile(path.join(SIM, "scenarios", `${base}.json`), "utf8")) : {};
  const file = path.join(home, "scenario.json");
  await writeFile(file, JSON.stringify({ ...start, ...changes }, null, 2));
  return file;
}

/** Polls `probe` (async) until it returns a truthy value; rejects after `timeout` ms. */
export async function eventually(probe, { timeout = 15_000, every = 200, what = "the condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// ---------- the backend stand-in ----------

const BACKEND_READY = /^backend stand-in at (http:\/\/127\.0\.0\.1:\d+)$/;

/**
 * Starts the backend stand-in (sim/backend/server.py) on a free loopback
 * port, its data in a new temporary folder; `seed` loads the demo set.
 * Resolves to { url, key, env, request(), stop() }: `env` holds the three
 * tavro.env keys that point the program at it (for rigServer's tavroEnv);
 * `request(path, init)` fetches `path` from it with the key, to look at what
 * is stored behind the program's back.
 */
export async function startBackend({ seed = true, key = "e2e-backend-key" } = {}) {
  const data = await mkdtemp(path.join(tmpdir(), "tavro-e2e-backend-"));
  const args = [path.join(SIM, "backend", "server.py"), "--port", "0", "--key", key, "--data", data];
  if (seed) args.push("--seed");
  const child = spawn("python3", args, { stdio: ["ignore", "pipe", "pipe"] });
  const watched = watchChild(child);
  const stop = async () => {
    await watched.end();
    await rm(data, { recursive: true, force: true });
  };
  try {
    const url = (await readyLine(child, watched, BACKEND_READY, "the backend stand-in")).match[1];
    return {
      url,
      key,
      env: { TAVRO_SUPABASE_URL: url, TAVRO_SUPABASE_KEY: key, ANTHROPIC_API_KEY: "x" },
      request(where, init = {}) {
        return fetch(`${url}${where}`, { ...init, headers: { apikey: key, Authorization: `Bearer ${key}`, ...init.headers } });
      },
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

/** Runs `body(backend)` with a backend stand-in that is stopped afterwards. */
export async function withBackend(body, options) {
  const backend = await startBackend(options);
  try {
    return await body(backend);
  } finally {
    await backend.stop();
  }
}
