// Shared fixture of the browser tests: a real tavro-serve with a fresh HOME,
// Debian's Chromium driven by playwright-core, and a screenshot per test.
//
// Environment:
//   TAVRO_SERVE    path of the tavro-serve binary (required)
//   TAVRO_E2E_OUT  folder for the screenshots (default: a folder in the temp dir)

import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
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
 * Starts tavro-serve on a free port with HOME set to a new temporary folder.
 * Resolves once its ready line has been read: { url, base, token, home, stop }.
 */
export async function startServer() {
  const binary = process.env.TAVRO_SERVE;
  if (!binary) throw new Error("TAVRO_SERVE is not set: point it at the tavro-serve binary");
  const home = await mkdtemp(path.join(tmpdir(), "tavro-e2e-home-"));
  const child = spawn(binary, ["--port", "0"], {
    env: { ...process.env, HOME: home },
    stdio: ["ignore", "pipe", "pipe"],
  });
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

  const stop = async () => {
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    await rm(home, { recursive: true, force: true });
  };

  try {
    const ready = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_TIMEOUT_MS} ms; stderr: ${stderr}`)), READY_TIMEOUT_MS);
      exited.then(({ code, signal, error }) =>
        reject(new Error(error ? `cannot start ${binary}: ${error.message}` : `tavro-serve ended early (${signal ?? code}); stderr: ${stderr}`)),
      );
      lines.on("line", (line) => {
        const match = READY_LINE.exec(line.trim());
        if (!match) return;
        clearTimeout(timer);
        resolve({ url: line.trim().slice("Tavro Control serving at ".length), base: match[1], token: match[3] });
      });
    });
    // Keep draining stdout so the server never blocks on a full pipe.
    child.stdout.resume();
    return { ...ready, home, stop };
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

/** Launches one Chromium for the calling test file and closes it afterwards. */
export function useBrowser() {
  const holder = { browser: null };
  before(async () => {
    holder.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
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
 * `body` starts. `setup(context)` runs before the page opens (init scripts).
 * Console errors and uncaught page errors are collected in `errors`; the
 * last state of the page is saved as a screenshot named after the test.
 */
export async function withApp(t, holder, body, { setup } = {}) {
  const server = await startServer();
  const context = await holder.browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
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

/** The toasts currently shown, as their texts. */
export function toastTexts(page) {
  return page.locator(".toast .toast-text").allTextContents();
}
