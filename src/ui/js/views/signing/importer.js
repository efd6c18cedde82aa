// The photo importer: whether the companion app is on the iPhone, and its
// installation, which builds the app with WebDriverAgent's team and installs
// it as a setup step. While it runs, the step's output is followed in the
// live log and shown here, scrolled to its newest line.

import { call } from "../../bridge.js";
import { busy, h } from "../../dom.js";
import { panel } from "../../kit.js";
import { repeat } from "../../poll.js";

const STEP = "install-importer";
const FOLLOW_EVERY_MS = 1000;

export function importerPanel({ navigate, left }) {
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

  let poll = null;
  let follow = null; // { next, lines } while an installation is followed
  let installing = false;

  function showStatus(s) {
    const state = s.running ? "running" : s.installed ? "installed" : "missing";
    statusLine.dataset.state = state;
    dot.className = `dot ${{ running: "warn", installed: "ok", missing: "warn" }[state]}`;
    statusText.textContent = {
      running: "Installing — building the app and putting it on the iPhone…",
      installed: "Installed on the iPhone.",
      missing: "Not installed on the iPhone.",
    }[state];
    install.textContent = s.installed ? "Reinstall" : "Install on iPhone";
    install.disabled = s.running || installing;
  }

  function showOutcome(lastExit) {
    if (lastExit === null || lastExit === undefined) {
      outcome.replaceChildren();
      return;
    }
    if (lastExit === 0) {
      outcome.replaceChildren(
        h(
          "div.notice.ok",
          { dataset: { outcome: "ok" } },
          h("span.dot.ok"),
          h("div", {}, "Installed. Open Tavro Importer once on the iPhone and tap Allow so it can add to Photos (one time)."),
        ),
      );
      return;
    }
    outcome.replaceChildren(
      h(
        "div.notice.bad",
        { dataset: { outcome: "failed" } },
        h("span.dot.bad"),
        h("div", {}, `The installation failed (exit code ${lastExit}). The build output is in the Logs view; a signing error there means WebDriverAgent's team needs setting up first.`),
        h("button.btn.small.secondary", { type: "button", onclick: () => navigate("logs") }, "Open Logs"),
      ),
    );
  }

  function showProgress() {
    progress.hidden = !follow || follow.lines.length === 0;
    if (!follow) return;
    progress.textContent = follow.lines.join("\n");
    progress.scrollTop = progress.scrollHeight;
  }

  // The newest index of the live log, so that following starts after it.
  async function logEnd() {
    const r = await call.quiet("get_live_log", 0);
    return r.ok ? r.next : 0;
  }

  async function readProgress() {
    const r = await call.quiet("get_live_log", follow.next);
    if (!r.ok) return false;
    follow.next = r.next;
    let finished = false;
    for (const line of r.lines ?? []) {
      if (line.src === "setup" && !line.text.startsWith("$ ")) follow.lines.push(line.text);
      if (line.src === "app" && line.text.startsWith(`[setup:${STEP} finished`)) finished = true;
    }
    showProgress();
    return finished;
  }

  async function tick() {
    if (left()) {
      poll?.stop();
      return 0;
    }
    const finished = follow ? await readProgress() : false;
    const s = await call.quiet("get_importer_status");
    if (left()) return 0;
    if (!s.ok) {
      statusText.textContent = s.error;
      return FOLLOW_EVERY_MS * 3;
    }
    showStatus(s);
    if (!s.running && (finished || !follow || s.last_exit !== null)) {
      if (follow) await readProgress();
      showOutcome(s.last_exit);
      poll?.stop();
      poll = null;
      return 0;
    }
    return FOLLOW_EVERY_MS;
  }

  function followFrom(next) {
    follow = { next, lines: [] };
    showProgress();
    poll?.stop();
    poll = repeat(tick);
  }

  install.addEventListener("click", () =>
    busy(install, async () => {
      installing = true;
      outcome.replaceChildren();
      try {
        const next = await logEnd();
        const r = await call.quiet("install_importer");
        if (left()) return;
        if (!r.ok) {
          outcome.replaceChildren(h("div.notice.bad", { dataset: { outcome: "refused" } }, h("span.dot.bad"), h("div", {}, r.error)));
          return;
        }
        statusLine.dataset.state = "running";
        statusText.textContent = "Installing — building the app and putting it on the iPhone…";
        followFrom(next);
      } finally {
        installing = false;
      }
    }).then(() => {
      if (poll) install.disabled = true;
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
      if (s.running) followFrom(await logEnd());
      else showOutcome(s.last_exit);
    },
  };
}
