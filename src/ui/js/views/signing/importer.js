// The photo importer: whether the companion app is on the iPhone, and its
// installation, which builds the app with WebDriverAgent's team and installs
// it as a setup step. While it runs, the step's output is followed in the
// live log and shown here, scrolled to its newest line.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { callout, panel } from "../../shared/kit.js";
import { commandLine, followSetupStep, logEnd } from "../../shared/setupstep.js";

const STEP = "install-importer";

export function importerPanel({ navigate }) {
  let disposed = false;
  const left = () => disposed;
  const install = h("button.btn.primary", { type: "button", id: "importer-install" }, "Install on iPhone");
  const dot = h("span.dot.idle");
  const statusText = h("span", {}, "Checking…");
  const statusLine = h("div.row.importer-status", { id: "importer-status", dataset: { state: "unknown" } }, dot, statusText);
  const progress = h("pre.importer-progress.mono", { id: "importer-progress", hidden: true });
  const outcome = h("div", { id: "importer-outcome" });

  const el = panel(
    {
      id: "importer-panel",
      title: "Photo importer",
      sub: "The Tavro Importer app puts the poster's images into the iPhone's photo library. It is built here with the team that signs WebDriverAgent.",
      actions: [install],
    },
    h("div.panel-body.stack", {}, statusLine, progress, outcome),
  );

  let following = false;
  let installing = false;

  function showStatus(s) {
    const state = s.running ? "running" : s.installed ? "installed" : "missing";
    statusLine.dataset.state = state;
    dot.className = `dot ${{ running: Tone.warn, installed: Tone.ok, missing: Tone.warn }[state]}`;
    statusText.textContent = {
      running: "Installing — building the app and putting it on the iPhone…",
      installed: "Installed on the iPhone.",
      missing: "Not installed on the iPhone.",
    }[state];
    install.textContent = s.installed ? "Reinstall" : "Install on iPhone";
    install.disabled = s.running || installing || following;
  }

  function showOutcome(lastExit) {
    if (lastExit === null || lastExit === undefined) {
      outcome.replaceChildren();
      return;
    }
    if (lastExit === 0) {
      outcome.replaceChildren(
        callout(Tone.ok, "Installed. Open Tavro Importer once on the iPhone and tap Allow so it can add to Photos (one time).", { dataset: { outcome: "ok" } }),
      );
      return;
    }
    outcome.replaceChildren(
      callout(
        Tone.bad,
        `The installation failed (exit code ${lastExit}). The build output is in the Logs view; a signing error there means WebDriverAgent's team needs setting up first.`,
        {
          dataset: { outcome: "failed" },
          action: h("button.btn.small.secondary", { type: "button", onclick: () => navigate("logs") }, "Open Logs"),
        },
      ),
    );
  }

  // Follows the installation from live log index `from` until it ended, then
  // shows how the iPhone stands and how the installation went.
  async function follow(from) {
    following = true;
    install.disabled = true;
    const lines = [];
    progress.hidden = true;
    progress.textContent = "";
    const exit = await followSetupStep(STEP, {
      from,
      left,
      // The script's own lines; the command line that starts the step is in the Logs view.
      onLines(batch) {
        lines.push(...batch.filter((line) => !commandLine(line)).map((line) => line.text));
        progress.hidden = lines.length === 0;
        progress.textContent = lines.join("\n");
        progress.scrollTop = progress.scrollHeight;
      },
    });
    following = false;
    if (left()) return;
    const s = await call.quiet("get_importer_status");
    if (left()) return;
    if (s.ok) showStatus(s);
    else {
      statusText.textContent = s.error;
      install.disabled = false;
    }
    showOutcome(exit);
  }

  install.addEventListener("click", () =>
    busy(install, async () => {
      installing = true;
      outcome.replaceChildren();
      try {
        const from = await logEnd();
        const r = await call.quiet("install_importer");
        if (left()) return;
        if (!r.ok) {
          outcome.replaceChildren(callout(Tone.bad, r.error, { dataset: { outcome: "refused" } }));
          return;
        }
        statusLine.dataset.state = "running";
        statusText.textContent = "Installing — building the app and putting it on the iPhone…";
        follow(from);
      } finally {
        installing = false;
      }
    }).then(() => {
      if (following) install.disabled = true;
    }),
  );

  return {
    el,
    // The first look: an installation already running is followed from now on.
    async start() {
      const s = await call.quiet("get_importer_status");
      if (left()) return;
      if (!s.ok) {
        statusText.textContent = s.error;
        return;
      }
      showStatus(s);
      if (s.running) follow(await logEnd());
      else showOutcome(s.last_exit);
    },
    // Answers and the installation's lines arriving afterwards touch nothing.
    dispose() {
      disposed = true;
    },
  };
}
