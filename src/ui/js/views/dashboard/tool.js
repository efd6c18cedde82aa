// The tool slot: the tool that runs now (or ran last) with its time, its own
// measure (the ad finder's ads, the code grabber's code, the poster's posts
// and what its folder has left) and how it ended, the Stop button, a
// failed upload in plain words, and the record of the last ad finder run
// (written by the page's run recorder, runs.js, whatever view is open).
//
// The card keeps one size whatever the run's state, so the forms below it
// stay where the user left them.

import { call } from "../../shell/bridge.js";
import { busy, h, isBusy } from "../../shared/dom.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { exactTextButton, panel } from "../../shared/kit.js";
import { elapsedSeconds, known, onLastAdRun, onSecond, outcome, stopTool, toolName } from "../../shell/runs.js";
import { duration, when } from "../../shared/time.js";
import { RunName } from "../../shared/vocabulary.js";
import { posterMeasure } from "./poster-measure.js";

// `phone`: whose tool slot (the settings' phone's when null); its Stop stops that phone's run.
export function toolPanel({ phone = null } = {}) {
  const stop = h("button.btn.danger", { type: "button", id: "stop-tool", hidden: true }, "Stop");
  const stopping = h("span.hint.stopping", { hidden: true }, "Stopping… this can take up to 11 seconds.");

  const title = h("strong.tool-name", { id: "tool-name" }, "No tool has run yet");
  const pill = h("span.pill", { id: "tool-state", hidden: true });
  const idle = h("span.muted", { id: "tool-idle" }, "Start one below.");

  const tile = (key, label, value) =>
    h("div.stat", { dataset: { toolStat: key } }, h("div.stat-label", {}, label), h("div.stat-value", {}, value));
  const elapsed = h("span.mono", { id: "tool-elapsed" }, "—");
  const foundLabel = h("span", {}, "Found");
  const ads = h("span.mono", { id: "tool-ads" }, "—");
  const code = h("code", { id: "tool-code", hidden: true });
  const copy = h("button.btn.small.secondary", { type: "button", id: "copy-code", hidden: true }, "Copy");
  const exit = h("span.mono", { id: "tool-exit" }, "—");
  const found = h(
    "div.stat",
    { dataset: { toolStat: "found" } },
    h("div.stat-label", {}, foundLabel),
    h("div.stat-value.found-value", {}, ads, code, copy),
  );
  const stats = h("div.stats", {}, tile("elapsed", "Elapsed", elapsed), found, tile("exit_code", "Exit code", exit));

  // One line under the tiles: a failed upload when there is one, else the last ad finder run.
  const warning = h("div.tool-warning", { id: "upload-failed", hidden: true });
  const lastRun = h("p.hint.last-run", { id: "last-ad-run" });

  const detail = h("div.tool-run", {}, h("div.row.tool-title", {}, title, pill, idle), stats);
  const el = panel(
    { id: "tool-run", title: "Tool run", sub: "The tool that runs now, or the one that ran last.", actions: [stopping, stop] },
    h("div.panel-body.stack.tool-body", {}, detail, h("div.tool-foot", {}, warning, lastRun)),
  );

  stop.addEventListener("click", () => {
    stopping.hidden = false;
    busy(stop, async () => {
      await stopTool(phone);
    }).finally(() => {
      stopping.hidden = true;
      if (current) render(current);
    });
  });

  copy.addEventListener("click", () =>
    busy(copy, async () => {
      const result = await call("copy_text", code.textContent);
      if (result.ok) showToast("Code copied.", ToastKind.ok);
    }),
  );

  const stopLastRun = onLastAdRun((run) => {
    lastRun.textContent = run
      ? `Last ad finder run: ${run.ads} ${run.ads === 1 ? "ad" : "ads"} in ${duration(run.seconds)} — ${when(run.at)}.`
      : "No ad finder run recorded yet.";
  });

  let current = null;
  let failedLine = "";

  function tickElapsed() {
    const seconds = current?.name ? elapsedSeconds(current) : null;
    elapsed.textContent = seconds === null ? "—" : duration(seconds);
  }

  function showUploadFailure(tool) {
    failedLine = typeof tool?.upload_failed === "string" ? tool.upload_failed : "";
    warning.hidden = !failedLine;
    lastRun.hidden = Boolean(failedLine);
    if (!failedLine) {
      warning.replaceChildren();
      return;
    }
    const what = tool.name === RunName.code_grabber ? "The code was captured but not saved to the backend" : "Not everything the tool found was saved to the backend";
    const text = `${what} — check the backend keys in Settings and the live log.`;
    warning.replaceChildren(
      h("span.dot.warn"),
      h("span.tool-warning-text", { title: text }, text),
      exactTextButton({ title: "The tool's output line", text: () => failedLine, label: "Show the line", id: "upload-failed-line" }),
    );
  }

  function render(tool) {
    current = tool;
    // A launch that failed leaves no name: there is no run to show.
    const hasRun = Boolean(tool?.name);
    const running = Boolean(tool?.running);
    stop.hidden = !running && !isBusy(stop);
    idle.hidden = hasRun;
    pill.hidden = !hasRun;
    detail.dataset.run = hasRun ? tool.name : "";
    showUploadFailure(hasRun ? tool : null);
    if (!hasRun) {
      title.textContent = "No tool has run yet";
      elapsed.textContent = ads.textContent = exit.textContent = "—";
      code.hidden = copy.hidden = true;
      ads.hidden = false;
      foundLabel.textContent = "Found";
      return;
    }

    const state = outcome(tool);
    title.textContent = toolName(tool.name);
    pill.className = `pill ${state.kind}`.trim();
    pill.textContent = state.label;

    showMeasure(tool);
    exit.textContent = running || !known(tool.exit_code) ? "—" : String(tool.exit_code);
    tickElapsed();
  }

  const showCount = ({ label, value }) => {
    foundLabel.textContent = label;
    ads.textContent = value;
  };
  const followPoster = posterMeasure((shown) => {
    if (current?.name === RunName.poster) showCount(shown);
  });

  // Each tool's tile shows that tool's own measure; a screen dump looks for nothing.
  function showMeasure(tool) {
    const grabber = tool.name === RunName.code_grabber;
    ads.hidden = grabber;
    code.hidden = copy.hidden = !grabber;
    if (grabber) showCode(tool);
    else if (tool.name === RunName.poster) followPoster(tool);
    else if (tool.name === RunName.debug_screen) showCount({ label: "Screen dump", value: "in the live log" });
    else showCount({ label: "Ads found", value: String(tool.ads_found ?? 0) });
  }

  function showCode(tool) {
    foundLabel.textContent = "Code";
    code.textContent = tool.tavro_code ?? (tool.running ? "waiting…" : "none captured");
    code.title = tool.tavro_code ?? "";
    copy.hidden = !tool.tavro_code;
  }

  const stopTicking = onSecond(tickElapsed);

  return {
    el,
    update: render,
    dispose() {
      stopTicking();
      stopLastRun();
    },
  };
}
