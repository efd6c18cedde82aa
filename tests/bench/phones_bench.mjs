// Figures of several phones on one Mac, printed, never asserted, each beside the one-phone figure
// of the same run:
//  1. get_status through tavro-serve's HTTP with one phone listed (linked), then with eight
//     listed of which four are linked: median and 95th percentile of 200 calls each;
//  2. with the Dashboard open in Chromium and no tool running, for 60 s: the panel's own CPU
//     (and what its reaped children used), with one linked phone and with four; then, for
//     another 60 s, the children it starts, counted by command from a trace of its execs.
// The rig is the simulated one (sim/), eight connected phones each with its own WebDriverAgent
// and stream. Run by scripts/bench (the release build), in network and process namespaces of
// its own where Linux allows them, since the simulated phones answer on the fixed ports.
//   TAVRO_SERVE=build/release/tavro-serve node tests/bench/phones_bench.mjs
import { execFile, spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { SIM_UDID, LINK_TIMEOUT, api, eventually, launchBrowser, openView, rigServer, startServer } from "../e2e/harness.mjs";

const CALLS = 200;
const WATCH_MS = 60_000;
const SETTLE_MS = 5_000;
const PHONES = 8;
const VIEWPORT = { width: 1280, height: 800 };

const udidOf = (i) => (i === 1 ? SIM_UDID : `00008110-0000000000000${String(i).padStart(3, "0")}`);

function scenario() {
  const devices = [];
  for (let i = 1; i <= PHONES; ++i) {
    devices.push({
      udid: udidOf(i),
      name: `Bench iPhone ${i}`,
      ios_version: "17.5.1",
      phone_ports: { 8100: 18100 + i, 9100: 19100 + i },
    });
  }
  return { devices, wda: { behaviour: "ready", delay: 0.5 } };
}

async function startRig() {
  return startServer(rigServer({ scenario: scenario() }));
}

/** Lists phones 2..count beside phone 1 and brings up the links of phones 1..linked. */
async function listAndLink(server, count, linked) {
  for (let i = 2; i <= count; ++i) {
    const saved = await api(server, "save_phone", { name: `Phone ${i}`, udid: udidOf(i) });
    if (!saved.ok) throw new Error(`save_phone ${i}: ${saved.error}`);
  }
  for (let i = 1; i <= linked; ++i) {
    const started = await api(server, "start_phone_link", String(i));
    if (!started.ok) throw new Error(`start_phone_link ${i}: ${started.error}`);
  }
  await eventually(
    async () => {
      const status = await api(server, "get_status");
      return status.phones.slice(0, linked).every((p) => p.link.state === "up");
    },
    { timeout: LINK_TIMEOUT, every: 500, what: `${linked} phone links to come up` },
  );
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function timeStatus(server) {
  const times = [];
  for (let n = 0; n < CALLS; ++n) {
    const start = performance.now();
    const status = await api(server, "get_status");
    times.push(performance.now() - start);
    if (!status.ok) throw new Error("get_status failed");
  }
  times.sort((a, b) => a - b);
  return { median: quantile(times, 0.5), p95: quantile(times, 0.95) };
}

async function clockTicks() {
  const { stdout } = await promisify(execFile)("getconf", ["CLK_TCK"]);
  return Number(stdout.trim());
}

/** utime+stime of the process, and cutime+cstime of its reaped children, in seconds. */
async function cpuSeconds(pid, ticks) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const at = (field) => Number(fields[field - 3]);
  return { own: (at(14) + at(15)) / ticks, children: (at(16) + at(17)) / ticks };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function watchCpu(pid) {
  const ticks = await clockTicks();
  const before = await cpuSeconds(pid, ticks);
  const start = performance.now();
  await sleep(WATCH_MS);
  const after = await cpuSeconds(pid, ticks);
  const seconds = (performance.now() - start) / 1000;
  return {
    own: (100 * (after.own - before.own)) / seconds,
    children: (100 * (after.children - before.children)) / seconds,
  };
}

/**
 * The programs the panel and its children started in WATCH_MS, by name, from strace: successful
 * execs only, one file per process so that no call is split across lines. A stand-in script's
 * interpreter (python3 behind the simulated idevice_id) is an exec of that same child.
 */
async function countExecs(pid) {
  const folder = await mkdtemp(path.join(tmpdir(), "tavro-phones-bench-"));
  const tracer = spawn("strace", ["-f", "-ff", "-qq", "-z", "-e", "trace=execve", "-e", "signal=none", "-o", path.join(folder, "trace"), "-p", String(pid)], {
    stdio: "ignore",
  });
  const started = await new Promise((resolve) => {
    tracer.once("error", () => resolve(false));
    tracer.once("spawn", () => resolve(true));
  });
  if (!started) return null;
  await sleep(WATCH_MS);
  tracer.kill("SIGINT");
  await new Promise((resolve) => tracer.once("exit", resolve));
  const counts = new Map();
  for (const file of await readdir(folder)) {
    const text = await readFile(path.join(folder, file), "utf8");
    for (const match of text.matchAll(/^execve\("([^"]+)"/gm)) {
      const name = path.basename(match[1]);
      counts.set(name, (counts.get(name) ?? 0) + 1);
    }
  }
  await rm(folder, { recursive: true, force: true });
  return counts;
}

async function dashboardFigures(browser, linked) {
  const server = await startRig();
  const context = await browser.newContext({ viewport: VIEWPORT });
  try {
    await listAndLink(server, linked, linked);
    const page = await context.newPage();
    const asked = new Map();
    page.on("request", (request) => {
      // A picture shown from bytes already fetched is a blob: address, not a request to the panel.
      if (request.url().startsWith("blob:")) return;
      const { pathname } = new URL(request.url());
      const name = pathname.startsWith("/api/") ? pathname.slice("/api/".length) : pathname;
      asked.set(name, (asked.get(name) ?? 0) + 1);
    });
    await page.goto(server.url);
    await page.waitForSelector(".app[data-view]");
    await openView(page, "dashboard");
    await sleep(SETTLE_MS);
    const cpu = await watchCpu(server.pid);
    asked.clear();
    const execs = await countExecs(server.pid);
    return { cpu, execs, asked };
  } finally {
    await context.close();
    await server.stop();
  }
}

const perMinute = (n) => ((n * 60_000) / WATCH_MS).toFixed(0);
const byCount = (counts) => [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([name, n]) => `${name} ${perMinute(n)}`);

function printExecs(label, execs) {
  if (!execs) {
    console.log(`  ${label}: children not counted (strace is not installed)`);
    return;
  }
  const total = [...execs.values()].reduce((a, b) => a + b, 0);
  console.log(`  ${label}: ${perMinute(total)} children per minute (${byCount(execs).join(", ") || "none"})`);
}

function printCounts(label, counts) {
  console.log(`  ${label}: ${byCount(counts).join(", ") || "nothing"}`);
}

async function main() {
  const fmt = (t) => `median ${t.median.toFixed(2)} ms, p95 ${t.p95.toFixed(2)} ms`;
  console.log(`get_status through tavro-serve, ${CALLS} calls each:`);
  const server = await startRig();
  try {
    await listAndLink(server, 1, 1);
    const one = await timeStatus(server);
    console.log(`  1 phone listed, linked:          ${fmt(one)}`);
    await listAndLink(server, PHONES, 4);
    const eight = await timeStatus(server);
    console.log(`  ${PHONES} phones listed, 4 linked:     ${fmt(eight)}`);
    console.log(`  ratio ${PHONES} / 1: median ${(eight.median / one.median).toFixed(2)}×, p95 ${(eight.p95 / one.p95).toFixed(2)}×`);
  } finally {
    await server.stop();
  }

  const browser = await launchBrowser();
  try {
    console.log(`The Dashboard open, no tool running, ${WATCH_MS / 1000} s each:`);
    for (const linked of [1, 4]) {
      const { cpu, execs, asked } = await dashboardFigures(browser, linked);
      const label = `${linked} linked phone${linked > 1 ? "s" : ""}`;
      console.log(`  ${label}: the panel ${cpu.own.toFixed(2)} % of one core, its reaped children ${cpu.children.toFixed(2)} %`);
      printExecs(label, execs);
      printCounts(`${label}: the page asked, per minute`, asked);
    }
  } finally {
    await browser.close();
  }
}

await main();
