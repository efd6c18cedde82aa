// Update: the running version, the check for a newer release with its notes,
// and the install with its progress through every phase, polled from the
// program until it hands over to the swap and restarts itself.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { confirmDialog, failureText, leavable, callout, panel } from "../../shared/kit.js";
import { toolName } from "../../shell/runs.js";
import { checkForUpdate, getBootstrap, getUpdateCheck, onUpdateCheck } from "../../shell/state.js";
import { freshStatus, onRolledBack } from "../../shell/status.js";
import { UpdatePhase } from "../../shared/vocabulary.js";

const POLL_MS = 400;
// The phases of an apply that is still under way.
const ACTIVE = new Set([UpdatePhase.downloading, UpdatePhase.verifying, UpdatePhase.installing, UpdatePhase.relaunching]);
const PHASE_TEXT = {
  [UpdatePhase.idle]: "Waiting to start…",
  [UpdatePhase.downloading]: "Downloading…",
  [UpdatePhase.verifying]: "Verifying the download…",
  [UpdatePhase.installing]: "Installing…",
  [UpdatePhase.relaunching]: "Restarting Tavro Control…",
  [UpdatePhase.error]: "The update did not install",
};

export const stylesheet = new URL("update.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, _context, left) => {
  const running = h("code", { id: "update-current" }, versionText(getBootstrap()?.version));
  const build = h("span", { id: "update-build" }, "—");
  const releases = h("span", { id: "update-verified" }, "—");
  const check = h("button.btn.secondary", { type: "button", id: "update-check" }, "Check for updates");
  const outcome = h("div.stack", { id: "update-status" }, h("p.hint", {}, "Not checked yet."));
  const rollback = h("div", { id: "update-rollback" });

  const phase = h("strong", { id: "update-phase" });
  const pct = h("span.hint", { id: "update-pct" });
  const fill = h("div.update-fill");
  const bar = h("div.update-bar", { role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-labelledby": "update-phase" }, fill);
  const after = h("div", { id: "update-after" });
  const progressPanel = panel(
    { id: "update-progress", title: "Installing the update" },
    h("div.panel-body.stack", {}, h("div.row.update-phase-row", {}, phase, pct), bar, after),
  );
  progressPanel.hidden = true;

  el.append(
    h(
      "div.data-view.update",
      {},
      panel(
        { id: "update-panel", title: "Tavro Control", sub: "New builds come from the releases bucket of the backend.", actions: [check] },
        h(
          "div.panel-body.stack",
          {},
          h("table.table.facts", {}, h("tbody", {}, h("tr", {}, h("th", {}, "Running version"), h("td", {}, running)), h("tr", {}, h("th", {}, "This build"), h("td", {}, build)), h("tr", {}, h("th", {}, "Releases"), h("td", {}, releases)))),
          rollback,
          outcome,
        ),
      ),
      progressPanel,
    ),
  );

  let polling = false;

  function renderCheck(result) {
    if (left() || !result) return;
    if (!result.ok) {
      outcome.replaceChildren(problem(failureText(result), { id: "update-check-error" }));
      return;
    }
    running.textContent = versionText(result.current);
    build.textContent = result.bundled ? "The packaged app" : "A development build — the packaged app updates itself";
    build.dataset.bundled = String(result.bundled);
    releases.textContent = result.verified
      ? "Signed releases only: an archive must carry the release key's signature to install"
      : "Not verified — this build has no release key, so it installs any archive the releases bucket offers";
    releases.dataset.verified = String(result.verified);
    if (result.newer) {
      outcome.replaceChildren(developmentCallout(result.version));
      return;
    }
    if (!result.available) {
      const text = result.version ? `You're up to date: ${result.version} is the newest release.` : "The releases bucket offers no version yet.";
      outcome.replaceChildren(callout(Tone.idle, text, { id: "update-none", dot: Tone.ok }));
      return;
    }
    if (result.runnable === false) {
      outcome.replaceChildren(notRunnableCallout(result.version, result.why));
      return;
    }
    const install = h("button.btn.primary", { type: "button", id: "update-apply" }, `Install ${result.version}`);
    const refused = h("div", { id: "update-apply-error" });
    install.addEventListener("click", () => busy(install, () => applyAfterAsking(result.version, refused)));
    const notes = typeof result.notes === "string" ? result.notes : JSON.stringify(result.notes, null, 2);
    outcome.replaceChildren(
      callout(
        Tone.ok,
        [
          h("strong", {}, `Tavro Control ${result.version} is available`),
          notes.trim() ? h("div.update-notes", { id: "update-notes" }, notes) : h("p.hint", {}, "This release comes without notes."),
          result.why ? h("p.hint", { id: "update-why" }, result.why) : null,
          h("div.row", {}, install),
        ],
        { id: "update-available", className: "update-available", dataset: { version: result.version }, contentTag: "div.stack" },
      ),
      refused,
    );
  }

  // The install restarts the app, and the restarted app does not take up a
  // tool that is running: its output and its run's record end there, so ask.
  async function applyAfterAsking(version, refused) {
    const status = await freshStatus();
    if (left()) return;
    const tool = status.ok && status.tool?.running ? toolName(status.tool.name) : null;
    if (tool && !(await confirmDialog(toolRunningQuestion(version, tool)))) return;
    if (!left()) await apply(refused);
  }

  async function apply(refused) {
    refused.replaceChildren();
    const result = await call.quiet("apply_update");
    if (left()) return;
    if (!result.ok) {
      refused.replaceChildren(problem(failureText(result), {}));
      return;
    }
    showProgress({ phase: UpdatePhase.downloading, pct: 0, error: null, done: false });
    poll();
  }

  let shownPhase = null; // the phase the progress panel shows

  function showProgress(progress) {
    progressPanel.hidden = false;
    shownPhase = progress.phase;
    progressPanel.dataset.phase = progress.phase;
    phase.textContent = PHASE_TEXT[progress.phase] ?? progress.phase;
    const downloading = progress.phase === UpdatePhase.downloading;
    const failed = progress.phase === UpdatePhase.error;
    const showPct = downloading && progress.pct > 0;
    pct.textContent = showPct ? `${progress.pct} %` : "";
    fill.style.width = `${progress.pct}%`;
    bar.setAttribute("aria-valuenow", String(progress.pct));
    bar.classList.toggle("waiting", downloading && progress.pct === 0);
    bar.classList.toggle("failed", failed);
    if (failed) {
      const again = h("button.btn.small.secondary", { type: "button", id: "update-retry" }, "Try again");
      const refused = h("div");
      again.addEventListener("click", () => busy(again, () => applyAfterAsking(getUpdateCheck()?.version, refused)));
      after.replaceChildren(problem(progress.error, { id: "update-error", action: again }), refused);
    } else if (progress.phase === UpdatePhase.relaunching) {
      after.replaceChildren(
        callout(Tone.ok, "The new version is being put in place; Tavro Control closes and opens again by itself.", { id: "update-relaunching" }),
      );
    } else {
      after.replaceChildren();
    }
  }

  async function poll() {
    if (polling) return;
    polling = true;
    try {
      for (;;) {
        const progress = await call.quiet("get_update_progress");
        if (left()) return;
        if (!progress.ok) {
          // Once the program restarts it stops answering; that is the expected end.
          if (shownPhase !== UpdatePhase.relaunching) {
            after.replaceChildren(problem(`Lost contact with the program: ${progress.error}`, { id: "update-error" }));
          }
          return;
        }
        showProgress(progress);
        if (progress.done) return;
        await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      }
    } finally {
      polling = false;
    }
  }

  const stopRollback = onRolledBack((told) => {
    if (left()) return stopRollback?.();
    rollback.replaceChildren(...(told ? [rolledBackCallout(told)] : []));
  });
  check.addEventListener("click", () => busy(check, checkForUpdate));
  const stop = onUpdateCheck((result) => (left() ? stop() : renderCheck(result)));
  renderCheck(getUpdateCheck());

  // An apply started earlier (or its failure) is shown on return to this view.
  call.quiet("get_update_progress").then((progress) => {
    if (left() || !progress.ok || progress.phase === UpdatePhase.idle) return;
    showProgress(progress);
    if (ACTIVE.has(progress.phase) && !progress.done) poll();
  });
});

function developmentCallout(version) {
  return callout(
    Tone.idle,
    [h("strong", {}, "This is a development build — the packaged app updates itself."), h("p.hint", {}, `The newest release is ${version}.`)],
    { id: "update-development", dot: Tone.idle, contentTag: "div.stack" },
  );
}

// A release this Mac cannot open: the program said why; nothing to install.
function notRunnableCallout(version, why) {
  return callout(Tone.warn, [h("strong", {}, `Tavro Control ${version} is available, but not for this Mac`), h("p", {}, why)], {
    id: "update-not-runnable",
    contentTag: "div.stack",
    dataset: { version },
  });
}

function rolledBackCallout({ from, to }) {
  return callout(Tone.bad, `The update to ${to} did not start, so ${from} was put back.`, { id: "update-rolled-back" });
}

function toolRunningQuestion(version, tool) {
  return {
    title: `Install ${version || "the update"} while the ${tool} runs?`,
    text: `Tavro Control restarts to install the update, and the restarted app does not follow the ${tool}: its live output and the record of this run end here. Stop it on the Dashboard first to keep them.`,
    confirm: "Install anyway",
  };
}

function versionText(version) {
  return version ? `v${version}` : "—";
}

function problem(text, { id, action }) {
  return callout(Tone.bad, text, { id, action });
}
