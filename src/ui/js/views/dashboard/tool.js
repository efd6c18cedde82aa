// The tool slot: the tool that runs now (or ran last) with its time, its
// found ads or captured code and its exit code, the Stop button, and the
// record of the last ad finder run, which this page writes when it sees an
// ad finder run end.

import { call } from "../../bridge.js";
import { busy, h } from "../../dom.js";
import { showToast } from "../../toast.js";
import { duration, panel, when } from "../../kit.js";

const TOOL_NAMES = {
  ad_finder: "Ad finder",
  code_grabber: "Code grabber",
  debug_screen: "Code grabber — screen debug",
  poster: "Poster",
};

// What this page has seen of runs, by run key. Module state, so that leaving
// the dashboard and coming back still records a run seen running before.
const seenRunning = new Set();
const endedAt = new Map();
const recorded = new Set();

const runKey = (tool) => `${tool.name}@${tool.started_at}`;
const nowSeconds = () => Date.now() / 1000;

function outcome(tool) {
  if (tool.running) return { kind: "ok", label: "Running" };
  if (tool.exit_code === null || tool.exit_code === undefined) return { kind: "warn", label: "Finishing…" };
  if (tool.exit_code === 0) return { kind: "", label: "Finished" };
  if (tool.exit_code < 0) return { kind: "warn", label: "Stopped" };
  return { kind: "bad", label: "Failed" };
}

export function toolPanel({ refresh }) {
  const stop = h("button.btn.danger", { type: "button", id: "stop-tool", hidden: true }, "Stop");
  const stopping = h("span.hint.stopping", { hidden: true }, "Stopping… this can take up to 11 seconds.");

  const title = h("strong.tool-name", { id: "tool-name" });
  const pill = h("span.pill", { id: "tool-state" });
  const idle = h("p.muted", { id: "tool-idle" }, "No tool is running. Start one below.");

  const stat = (key, label, value) =>
    h("div.stat", { dataset: { toolStat: key } }, h("div.stat-label", {}, label), h("div.stat-value", {}, value));
  const elapsed = h("span.mono", { id: "tool-elapsed" }, "—");
  const ads = h("span.mono", { id: "tool-ads" }, "0");
  const code = h("code", { id: "tool-code" }, "—");
  const copy = h("button.btn.small.secondary", { type: "button", id: "copy-code", hidden: true }, "Copy");
  const exit = h("span.mono", { id: "tool-exit" }, "—");
  const stats = {
    elapsed: stat("elapsed", "Elapsed", elapsed),
    ads: stat("ads_found", "Ads found", ads),
    code: stat("tavro_code", "Code", h("span.row", {}, code, copy)),
    exit: stat("exit_code", "Exit code", exit),
  };
  const detail = h("div.tool-run", { hidden: true }, h("div.row", {}, title, pill), h("div.stats", {}, Object.values(stats)));
  const lastRun = h("p.hint", { id: "last-ad-run" });

  const el = panel(
    { id: "tool-run", title: "Tool run", sub: "The tool that runs now, or the one that ran last.", actions: [stopping, stop] },
    h("div.panel-body.stack", {}, idle, detail, lastRun),
  );

  stop.addEventListener("click", () => {
    stopping.hidden = false;
    busy(stop, async () => {
      const result = await call("stop_tool");
      if (result.ok && result.note) showToast(`Nothing to stop — ${result.note}.`, "info");
      refresh();
    }).finally(() => {
      stopping.hidden = true;
      if (current) render(current);
    });
  });

  copy.addEventListener("click", () =>
    busy(copy, async () => {
      const result = await call("copy_text", code.textContent);
      if (result.ok) showToast("Code copied.", "ok");
    }),
  );

  function showLastRun(run) {
    lastRun.textContent = run
      ? `Last ad finder run: ${run.ads} ${run.ads === 1 ? "ad" : "ads"} in ${duration(run.seconds)} — ${when(run.at)}.`
      : "No ad finder run recorded yet.";
  }

  async function loadLastRun() {
    const result = await call("get_last_ad_run");
    if (result.ok) showLastRun(result.run);
  }

  // An ad finder run that this page saw running and now sees finished is
  // recorded once, with the length this page measured.
  async function recordIfEnded(tool) {
    const key = runKey(tool);
    if (tool.name !== "ad_finder" || !seenRunning.has(key) || tool.running) return;
    if (tool.exit_code === null || tool.exit_code === undefined || recorded.has(key)) return;
    recorded.add(key);
    const seconds = Math.max(0, Math.round((endedAt.get(key) ?? nowSeconds()) - tool.started_at));
    const result = await call("record_ad_run", { ads: tool.ads_found, seconds, videos: 0 });
    if (result.ok) showLastRun(result.run);
  }

  let current = null;

  function tickElapsed() {
    const tool = current;
    if (!tool || tool.started_at === null || tool.started_at === undefined) return;
    const end = tool.running ? nowSeconds() : endedAt.get(runKey(tool));
    elapsed.textContent = end === undefined ? "—" : duration(end - tool.started_at);
  }

  function render(tool) {
    current = tool;
    // A launch that failed leaves no name: there is no run to show.
    const hasRun = Boolean(tool?.name);
    idle.hidden = hasRun;
    detail.hidden = !hasRun;
    const running = Boolean(tool?.running);
    stop.hidden = !running && !stop.classList.contains("is-busy");
    if (!hasRun) return;

    const state = outcome(tool);
    title.textContent = TOOL_NAMES[tool.name] ?? tool.name;
    pill.className = `pill ${state.kind}`.trim();
    pill.textContent = state.label;
    detail.dataset.run = tool.name;

    stats.ads.hidden = tool.name !== "ad_finder";
    ads.textContent = String(tool.ads_found ?? 0);
    stats.code.hidden = tool.name !== "code_grabber";
    code.textContent = tool.tavro_code ?? (running ? "waiting…" : "none captured");
    copy.hidden = !tool.tavro_code;
    stats.exit.hidden = running;
    exit.textContent = tool.exit_code === null || tool.exit_code === undefined ? "—" : String(tool.exit_code);
    tickElapsed();
  }

  function update(tool) {
    if (tool?.name && tool.started_at !== null && tool.started_at !== undefined) {
      const key = runKey(tool);
      if (tool.running) seenRunning.add(key);
      else if (seenRunning.has(key) && !endedAt.has(key)) endedAt.set(key, nowSeconds());
      recordIfEnded(tool);
    }
    render(tool);
  }

  const ticker = setInterval(tickElapsed, 1000);
  loadLastRun();

  return {
    el,
    update,
    dispose() {
      clearInterval(ticker);
    },
  };
}
