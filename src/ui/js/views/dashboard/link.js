// The phone link: three health dots (phone, WebDriverAgent, port forward),
// the WebDriverAgent launch state with what to do about a failure, and the
// buttons that bring the link up and take WebDriverAgent down.

import { call } from "../../bridge.js";
import { busy, h, status } from "../../dom.js";
import { showToast } from "../../toast.js";
import { panel } from "../../kit.js";

const STATE = {
  stopped: { kind: "idle", label: "Stopped" },
  starting: { kind: "warn", label: "Starting…" },
  ready: { kind: "ok", label: "Ready" },
  failed: { kind: "bad", label: "Failed" },
};

// What start_wda answers while a build it started still runs.
const BUILD_RUNNING = "WebDriverAgent build is already running.";

const HEALTH = [
  { key: "phone", label: "Phone" },
  { key: "wda", label: "WebDriverAgent" },
  { key: "iproxy", label: "Port forward" },
];

// What each dot says, from one status result.
function health(key, s) {
  if (key === "phone") {
    return { kind: s.phone?.ok ? "ok" : "bad", detail: s.phone?.detail ?? "" };
  }
  if (key === "wda") {
    if (s.wda?.ok) return { kind: "ok", detail: "answering on port 8100" };
    if (s.wda_state === "starting") return { kind: "warn", detail: "building and launching…" };
    return { kind: "bad", detail: "not answering on port 8100" };
  }
  return s.iproxy?.ok
    ? { kind: "ok", detail: "ports 8100 and 9100 forwarded" }
    : { kind: "bad", detail: "iproxy is not running" };
}

export function linkPanel({ navigate, refresh }) {
  const dots = new Map();
  const rows = HEALTH.map(({ key, label }) => {
    const dot = h("span.dot.idle");
    const detail = h("span.health-detail", {}, "checking…");
    dots.set(key, { dot, detail });
    return h("li.health", { dataset: { health: key, state: "unknown" } }, dot, h("span.health-name", {}, label), detail);
  });

  const statePill = h("span.pill", { id: "wda-state", dataset: { state: "unknown" } }, "—");
  const problem = h("div.link-problem");
  const offline = h("div");

  const startAll = h("button.btn.primary", { type: "button", id: "start-everything" }, "Start everything");
  const stopWda = h("button.btn.secondary", { type: "button", id: "stop-wda", disabled: true }, "Stop WebDriverAgent");

  // Bringing the link up when part of it runs already is routine: the
  // program's notes ("iproxy already running", "WDA already responding") and
  // a build still under way are information, not failures.
  async function startEverything() {
    const forward = await call("start_iproxy");
    if (!forward.ok) return;
    const launch = await call.quiet("start_wda");
    const building = !launch.ok && launch.error === BUILD_RUNNING;
    if (!launch.ok && !building) {
      showToast(`WebDriverAgent could not be started: ${launch.error}`, "error");
    } else if (forward.note || launch.note || building) {
      showToast(
        [forward.note ? "The port forward already runs" : "Port forwards started on 8100 and 9100", building ? "WebDriverAgent already runs" : launch.note ? "WebDriverAgent already answers" : "WebDriverAgent is building"].join("; ") + ".",
        "info",
      );
    } else {
      showToast("Port forwards started on 8100 and 9100. WebDriverAgent is building — this takes a little while.", "ok");
    }
    refresh();
  }

  startAll.addEventListener("click", () => busy(startAll, startEverything).then(() => render(last)));

  stopWda.addEventListener("click", () =>
    busy(stopWda, async () => {
      const result = await call("stop_wda");
      if (result.ok) showToast("WebDriverAgent stopped.", "ok");
      refresh();
    }).then(() => render(last)),
  );

  const el = panel(
    { id: "phone-link", title: "Phone link", sub: "The phone, WebDriverAgent on it, and the port forward to it.", actions: [stopWda, startAll] },
    h(
      "div.panel-body.stack",
      {},
      offline,
      h("ul.health-list", {}, rows),
      h("div.row.wda-state", {}, h("span.muted", {}, "WebDriverAgent launch"), statePill),
      problem,
    ),
  );

  // What to do about the failure: the fix differs by kind.
  function remedy(kind) {
    if (kind === "no_device") {
      return h(
        "p.remedy",
        { dataset: { remedy: "no_device" } },
        "Plug the iPhone in with its cable, unlock it, and tap Trust when it asks whether to trust this computer. Then press Start everything again.",
      );
    }
    if (kind === "signing") {
      return h(
        "div.row.remedy",
        { dataset: { remedy: "signing" } },
        h("span", {}, "Re-sign WebDriverAgent, then start it again."),
        h("button.btn.small", { type: "button", onclick: () => navigate("signing") }, "Open Signing"),
      );
    }
    return h(
      "div.row.remedy",
      { dataset: { remedy: "generic" } },
      h("span", {}, "The build output is in the live log."),
      h("button.btn.small.secondary", { type: "button", onclick: () => navigate("logs") }, "Open Logs"),
    );
  }

  let last = null;

  function render(s) {
    last = s;
    if (!s) return;
    for (const { key } of HEALTH) {
      const { kind, detail } = health(key, s);
      const { dot, detail: text } = dots.get(key);
      dot.className = `dot ${kind}`;
      text.textContent = detail;
      text.closest(".health").dataset.state = kind;
    }
    const state = STATE[s.wda_state] ?? { kind: "idle", label: String(s.wda_state) };
    statePill.className = `pill ${state.kind === "idle" ? "" : state.kind}`.trim();
    statePill.dataset.state = s.wda_state;
    statePill.textContent = state.label;

    if (s.wda_error) {
      // A WebDriverAgent that answers after a failure shows ready with the
      // old message; it is then history, not a call to act.
      const failed = s.wda_state === "failed";
      problem.replaceChildren(
        h(
          `div.notice.${failed ? "bad" : "warn"}`,
          { id: "wda-error", dataset: { kind: s.wda_error_kind ?? "" } },
          h(`span.dot.${failed ? "bad" : "warn"}`),
          h(
            "div.stack.tight",
            {},
            h("div.wda-error-text", {}, failed ? s.wda_error : `Last launch failed: ${s.wda_error}`),
            failed && remedy(s.wda_error_kind),
          ),
        ),
      );
    } else {
      problem.replaceChildren();
    }

    // With everything up, starting is no longer the thing to do.
    const allUp = Boolean(s.phone?.ok && s.wda?.ok && s.iproxy?.ok);
    startAll.classList.toggle("primary", !allUp);
    startAll.classList.toggle("secondary", allUp);
    startAll.title = allUp ? "Everything runs already." : "";
    el.dataset.link = allUp ? "up" : s.wda_state === "starting" ? "starting" : "down";
    if (!startAll.classList.contains("is-busy")) startAll.disabled = s.wda_state === "starting";
    if (!stopWda.classList.contains("is-busy")) stopWda.disabled = s.wda_state === "stopped";
  }

  function update(s, error) {
    if (error) offline.replaceChildren(h("div.notice.bad", { id: "status-error" }, h("span.dot.bad"), h("div", {}, `Status unavailable: ${error}`)));
    else offline.replaceChildren();
    if (s) render(s);
    else {
      for (const { dot, detail } of dots.values()) {
        dot.className = "dot idle";
        detail.textContent = "unknown";
        detail.closest(".health").dataset.state = "unknown";
      }
    }
  }

  return { el, update, start: () => busy(startAll, startEverything).then(() => render(last)) };
}
