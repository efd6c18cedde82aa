// The phone link: three health dots (phone, WebDriverAgent, port forward),
// the WebDriverAgent launch state with what to do about a failure, and the
// buttons that bring the link up and take WebDriverAgent down.

import { call } from "../../bridge.js";
import { busy, h, Tone } from "../../dom.js";
import { showToast, ToastKind } from "../../toast.js";
import { notice, panel } from "../../kit.js";
import { startLink } from "../../phonelink.js";
import { DEFAULT_UDID_TEXT, defaultUdidOffer } from "../../phone-offer.js";
import { launchEvidence, LIKELY_CAUSES } from "../../launch-failure.js";
import { keepAliveSwitch } from "./keep-alive.js";
import { Rig, WdaFailure, WdaState } from "../../vocabulary.js";

const STATE = {
  [WdaState.stopped]: { kind: Tone.idle, label: "Stopped" },
  [WdaState.starting]: { kind: Tone.warn, label: "Starting…" },
  [WdaState.ready]: { kind: Tone.ok, label: "Ready" },
  [WdaState.failed]: { kind: Tone.bad, label: "Failed" },
};

// What each dot says, from one status result.
const HEALTH = [
  {
    key: "phone",
    label: "Phone",
    read(s) {
      // The built-in UDID is nobody's phone here: the cable is not what to check.
      if (!s.phone?.ok && s.phone?.udid_is_default) return { kind: Tone.warn, detail: `UDID is the ${DEFAULT_UDID_TEXT}` };
      return { kind: s.phone?.ok ? Tone.ok : Tone.bad, detail: s.phone?.detail ?? "" };
    },
  },
  {
    key: "wda",
    label: "WebDriverAgent",
    read(s) {
      if (s.wda?.ok) return { kind: Tone.ok, detail: `answering on port ${Rig.ports.wda}` };
      if (s.wda_state === WdaState.starting) return { kind: Tone.warn, detail: "building and launching…" };
      return { kind: Tone.bad, detail: `not answering on port ${Rig.ports.wda}` };
    },
  },
  {
    key: "iproxy",
    label: "Port forward",
    read(s) {
      if (!s.iproxy?.ok) return { kind: Tone.bad, detail: "iproxy is not running" };
      // A forward reaches whatever phone is connected: none, or one that is not the phone in
      // Settings. Only a listing that was read says so (a probe that timed out has none).
      const found = s.phone?.found;
      if (!s.phone?.ok && Array.isArray(found)) {
        return { kind: Tone.warn, detail: found.length === 0 ? "running, no phone behind it" : "running, to a phone not in Settings" };
      }
      return { kind: Tone.ok, detail: `ports ${Rig.ports.wda} and ${Rig.ports.stream} forwarded` };
    },
  },
];

export function linkPanel({ navigate, refresh, reloadBootstrap }) {
  const dots = new Map();
  const rows = HEALTH.map(({ key, label }) => {
    const dot = h("span.dot.idle");
    const detail = h("span.health-detail", {}, "checking…");
    dots.set(key, { dot, detail });
    return h("li.health", { dataset: { health: key, state: "unknown" } }, dot, h("span.health-name", {}, label), detail);
  });

  const udidOffer = defaultUdidOffer({ id: "dashboard-udid-offer", reloadBootstrap });
  const statePill = h("span.pill", { id: "wda-state", dataset: { state: "unknown" } }, "—");
  const problem = h("div.link-problem");
  const offline = h("div");

  const startAll = h("button.btn.primary", { type: "button", id: "start-everything" }, "Start everything");
  const stopWda = h("button.btn.secondary", { type: "button", id: "stop-wda", disabled: true }, "Stop WebDriverAgent");

  // Bringing the link up when part of it runs already is routine: the
  // program's notes ("iproxy already running", "WDA already responding") and
  // a build still under way are information, not failures. What follows is
  // shown by the panel itself, from the status.
  async function startEverything() {
    const { started, forward, launch, building } = await startLink();
    if (!forward.ok) {
      showToast(forward.error, ToastKind.error);
    } else if (!started) {
      showToast(`WebDriverAgent could not be started: ${launch.error}`, ToastKind.error);
    } else if (forward.note || launch.note || building) {
      showToast(
        [forward.note ? "The port forward already runs" : `Port forwards started on ${Rig.ports.wda} and ${Rig.ports.stream}`, building ? "WebDriverAgent already runs" : launch.note ? "WebDriverAgent already answers" : "WebDriverAgent is building"].join("; ") + ".",
        ToastKind.info,
      );
    } else {
      showToast(`Port forwards started on ${Rig.ports.wda} and ${Rig.ports.stream}. WebDriverAgent is building — this takes a little while.`, ToastKind.ok);
    }
  }

  startAll.addEventListener("click", () => busy(startAll, startEverything).then(() => render(last)));

  stopWda.addEventListener("click", () =>
    busy(stopWda, async () => {
      const result = await call("stop_wda");
      if (result.ok) showToast("WebDriverAgent stopped.", ToastKind.ok);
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
      udidOffer.el,
      h("div.row.wda-state", {}, h("span.muted", {}, "WebDriverAgent launch"), statePill),
      problem,
      keepAliveSwitch(),
    ),
  );

  // What to do about the failure: the fix differs by kind.
  const REMEDY = {
    [WdaFailure.no_device]: () =>
      h(
        "p.remedy",
        { dataset: { remedy: WdaFailure.no_device } },
        "Plug the iPhone in with its cable, unlock it, and tap Trust when it asks whether to trust this computer. Then press Start everything again.",
      ),
    [WdaFailure.signing]: () =>
      h(
        "div.row.remedy",
        { dataset: { remedy: WdaFailure.signing } },
        h("span", {}, "Re-sign WebDriverAgent, then start it again."),
        h("button.btn.small", { type: "button", onclick: () => navigate("signing") }, "Open Signing"),
      ),
    [WdaFailure.generic]: (s) =>
      h(
        "div.stack.tight.remedy",
        { dataset: { remedy: WdaFailure.generic } },
        launchEvidence(s.wda_error_line),
        h("p", {}, LIKELY_CAUSES),
        h(
          "div.row",
          {},
          h("button.btn.small.secondary", { type: "button", onclick: () => navigate("logs") }, "Open Logs"),
          h("button.btn.small.secondary", { type: "button", onclick: () => navigate("signing") }, "Open Signing"),
        ),
      ),
  };
  const remedy = (s) => (REMEDY[s.wda_error_kind] ?? REMEDY[WdaFailure.generic])(s);

  let last = null;

  function render(s) {
    last = s;
    if (!s) return;
    for (const { key, read } of HEALTH) {
      const { kind, detail } = read(s);
      const { dot, detail: text } = dots.get(key);
      dot.className = `dot ${kind}`;
      text.textContent = detail;
      text.closest(".health").dataset.state = kind;
    }
    udidOffer.update(s);
    const state = STATE[s.wda_state] ?? { kind: Tone.idle, label: String(s.wda_state) };
    statePill.className = `pill ${state.kind === Tone.idle ? "" : state.kind}`.trim();
    statePill.dataset.state = s.wda_state;
    statePill.textContent = state.label;

    if (s.wda_error) {
      // A WebDriverAgent that answers after a failure shows ready with the
      // old message; it is then history, not a call to act.
      const failed = s.wda_state === WdaState.failed;
      problem.replaceChildren(
        notice(
          failed ? Tone.bad : Tone.warn,
          [h("div.wda-error-text", {}, failed ? s.wda_error : `Last launch failed: ${s.wda_error}`), failed && remedy(s)],
          { id: "wda-error", dataset: { kind: s.wda_error_kind ?? "" }, contentTag: "div.stack.tight" },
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
    const starting = s.wda_state === WdaState.starting;
    el.dataset.link = allUp ? "up" : starting ? "starting" : "down";
    if (!startAll.classList.contains("is-busy")) startAll.disabled = starting;
    if (!stopWda.classList.contains("is-busy")) stopWda.disabled = s.wda_state === WdaState.stopped;
  }

  function update(s, error) {
    if (error) offline.replaceChildren(notice(Tone.bad, `Status unavailable: ${error}`, { id: "status-error" }));
    else offline.replaceChildren();
    if (s) render(s);
    else {
      for (const { dot, detail } of dots.values()) {
        dot.className = `dot ${Tone.idle}`;
        detail.textContent = "unknown";
        detail.closest(".health").dataset.state = "unknown";
      }
    }
  }

  return { el, update, start: () => busy(startAll, startEverything).then(() => render(last)) };
}
