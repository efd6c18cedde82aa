// The phone link: three health dots (phone, WebDriverAgent, port forward),
// the WebDriverAgent launch state, why the link is not up with what to do
// about it, and the buttons that bring the link up and take WebDriverAgent
// down. Whether the link is up, starting or down, and why, is the program's
// word (the status's `link`), and "ports forwarded" is its `forwards`; the
// probes' own members show only as details (the phone's listing, the
// launch's message and output line).

import { call } from "../../shell/bridge.js";
import { busy, h, isBusy, Tone } from "../../shared/dom.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { callout, panel, plural } from "../../shared/kit.js";
import { phoneArgs, startLink } from "../../shared/phonelink.js";
import { DEFAULT_UDID_TEXT, defaultUdidOffer } from "../../shared/phone-offer.js";
import { launchEvidence, LIKELY_CAUSES, THEN_START, unexplained } from "../../shared/launch-failure.js";
import { launchShown, linkState, listingSlowFor, listingSlowText, NO_PHONE_REMEDY, RETRYING, whyNotUp } from "../../shared/link-words.js";
import { freshStatus } from "../../shell/status.js";
import { keepAliveSwitch } from "./keep-alive.js";
import { LinkReason, LinkState, Rig, WdaState } from "../../shared/vocabulary.js";

const STATE = {
  [WdaState.stopped]: { kind: Tone.idle, label: "Stopped" },
  // Not a state of the Parts': it says "stopped" while our launch runs on (one forward ended).
  running: { kind: Tone.warn, label: "Running" },
  [WdaState.starting]: { kind: Tone.warn, label: "Starting…" },
  [WdaState.ready]: { kind: Tone.ok, label: "Ready" },
  [WdaState.failed]: { kind: Tone.bad, label: "Failed" },
};

// What each dot says, from one status result and the phone's ports on this Mac.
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
    read(s, ports) {
      const state = linkState(s);
      if (state === LinkState.up) return { kind: Tone.ok, detail: `answering on port ${ports.wda}` };
      if (launchShown(s).stillRunning && !s.forwards?.wda) return { kind: Tone.warn, detail: `port ${ports.wda} not forwarded — the launch still runs` };
      if (state === LinkState.starting) return { kind: Tone.warn, detail: "building and launching…" };
      if (state === LinkState.backing_off) return { kind: Tone.warn, detail: "not answering — retrying" };
      return { kind: Tone.bad, detail: `not answering on port ${ports.wda}` };
    },
  },
  {
    key: "iproxy",
    label: "Port forward",
    read(s, ports) {
      const { wda, stream } = s.forwards ?? {};
      if (!wda && !stream) return { kind: Tone.bad, detail: "iproxy is not running" };
      if (!wda || !stream) {
        const [on, off] = wda ? [ports.wda, ports.stream] : [ports.stream, ports.wda];
        return { kind: Tone.warn, detail: `port ${on} forwarded, ${off} not` };
      }
      // A forward reaches whatever phone is connected: none, or one that is not the phone in
      // Settings. Only a listing that was read says so (a probe that timed out has none).
      const found = s.phone?.found;
      if (!s.phone?.ok && Array.isArray(found)) {
        return { kind: Tone.warn, detail: found.length === 0 ? "running, no phone behind it" : "running, to a phone not in Settings" };
      }
      return { kind: Tone.ok, detail: `ports ${ports.wda} and ${ports.stream} forwarded` };
    },
  },
];

// Keep-alive's part in a launch that keeps failing, when it is on: it starts the launch again by
// itself, so "start it again" would be the wrong advice.
function keepAliveRetries(k) {
  if (!k?.on) return null;
  if (!k.attempts_today) return "Keep-alive starts it again by itself.";
  return `Keep-alive has started it again ${plural(k.attempts_today, "time")} today and the launches keep failing; starting it again will not help until the cause is fixed.`;
}

// Where the link stands when it is not up, as a callout: its tone, and
// whether to say what to do (a link on its way again needs nothing).
const TROUBLE = {
  [LinkState.down]: { tone: Tone.warn, remedy: true },
  [LinkState.failed]: { tone: Tone.bad, remedy: true },
  [LinkState.backing_off]: { tone: Tone.warn, remedy: false, then: RETRYING },
  [LinkState.given_up]: { tone: Tone.bad, remedy: true },
};

// `phone`: whose link (the settings' phone when null); every call it makes names it.
export function linkPanel({ navigate, refresh, reloadBootstrap, phone = null }) {
  // The phone's ends of its forwards on this Mac: the rig's until usePorts() says otherwise.
  let ports = Rig.ports;
  const dots = new Map();
  const rows = HEALTH.map(({ key, label }) => {
    const dot = h("span.dot.idle");
    const detail = h("span.health-detail", {}, "checking…");
    const row = h("li.health", { dataset: { health: key, state: "unknown" } }, dot, h("span.health-name", {}, label), detail);
    dots.set(key, { row, dot, detail });
    return row;
  });

  const keepAlive = keepAliveSwitch({ phone });
  const udidOffer = defaultUdidOffer({ id: "dashboard-udid-offer", reloadBootstrap });
  const statePill = h("span.pill", { id: "wda-state", dataset: { state: "unknown" } }, "—");
  const problem = h("div.link-problem");
  const offline = h("div");

  const startAll = h("button.btn.primary", { type: "button", id: "start-everything" }, "Start everything");
  const stopWda = h("button.btn.secondary", { type: "button", id: "stop-wda", disabled: true }, "Stop WebDriverAgent");

  // The program's refusal of the last Start everything, shown on the card
  // until the next press or until the link is on its way.
  let refused = null;

  // The program brings the link up (the forwards, then the launch). Part of
  // it running already is routine: its notes ("iproxy already running", "WDA
  // already responding") are information, not failures. What follows is
  // shown by the panel itself, from the status. Resolves to the answer.
  async function startEverything() {
    refused = null;
    render(last);
    const result = await startLink(phone);
    // The card's rows and the toast say the same: the toast waits for the status after the start.
    if (result.ok) {
      const after = await freshStatus();
      if (after.ok) render(after);
    }
    if (!result.ok) refused = result;
    else if (result.note) showToast(`Start everything — ${result.note.replace(/\.$/, "")}.`, ToastKind.info);
    else showToast(`Port forwards started on ${ports.wda} and ${ports.stream}. WebDriverAgent is building — this takes a little while.`, ToastKind.ok);
    return result;
  }

  const start = () =>
    busy(startAll, startEverything).then((result) => {
      render(last);
      return result;
    });
  startAll.addEventListener("click", start);

  stopWda.addEventListener("click", () =>
    busy(stopWda, async () => {
      const result = await call("stop_wda", ...phoneArgs(phone));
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
      keepAlive.el,
    ),
  );

  const openButton = (view, label, secondary = false) =>
    h(`button.btn.small${secondary ? ".secondary" : ""}`, { type: "button", onclick: () => navigate(view) }, label);

  // What to do about it: the fix differs by reason.
  const REMEDY = {
    [LinkReason.no_device]: () =>
      h("p", {}, `${NO_PHONE_REMEDY} Then press Start everything again.`),
    [LinkReason.signing]: () => h("div.row", {}, h("span", {}, "Re-sign WebDriverAgent, then start it again."), openButton("signing", "Open Signing")),
    [LinkReason.missing_program]: () =>
      h("div.row", {}, h("span", {}, "Setup checks each program the launch needs and installs what it can."), openButton("setup", "Open Setup")),
    [LinkReason.missing_project]: () =>
      h("div.row", {}, h("span", {}, "Check the WebDriverAgent folder in Settings; Setup can clone it."), openButton("settings", "Open Settings")),
    [LinkReason.forward_missing]: () => h("p", {}, "Start everything starts the port forward again."),
  };
  // A launch whose output named no known cause: what it said, and the likely causes.
  // With keep-alive on, it starts the launch again by itself: say how often it has, not
  // "start it again".
  const unexplainedRemedy = (s) =>
    h(
      "div.stack.tight",
      {},
      launchEvidence(s.wda_error_line),
      h("p", {}, `${LIKELY_CAUSES} ${keepAliveRetries(s.keep_alive) ?? THEN_START}`),
      h("div.row", {}, openButton("logs", "Open Logs", true), openButton("signing", "Open Signing", true)),
    );

  function remedy(s, reason) {
    const shown = unexplained(reason) ? unexplainedRemedy(s) : REMEDY[reason]?.();
    return shown ? h("div.remedy", { dataset: { remedy: reason } }, shown) : null;
  }

  // Why the link is not up: the launch's own message when it failed, else the
  // reason in words, and what to do. A failed launch behind a link that is up
  // again is history, not a call to act.
  function showProblem(s) {
    const state = linkState(s);
    const trouble = TROUBLE[state];
    const reason = s.link?.reason ?? null;
    if (refused) {
      problem.replaceChildren(callout(Tone.bad, refused.error, { id: "start-refused", dataset: { code: refused.code ?? "" } }));
    } else if (trouble && reason) {
      const text = [whyNotUp(s), trouble.then].filter(Boolean).join(" ");
      problem.replaceChildren(
        callout(trouble.tone, [h("div.link-problem-text", {}, text), trouble.remedy && remedy(s, reason)], {
          id: "link-problem",
          dataset: { state, reason },
          contentTag: "div.stack.tight",
        }),
      );
    } else if (state === LinkState.up && s.wda_error) {
      problem.replaceChildren(callout(Tone.warn, h("div.link-problem-text", {}, `Last launch failed: ${s.wda_error}`), { id: "link-problem", dataset: { state } }));
    } else {
      problem.replaceChildren();
    }
  }

  let last = null;
  // The Phone row of the last listing that answered: a look that did not answer keeps it.
  let listed = null;

  function phoneRow(s, row) {
    const slow = listingSlowFor(s, Date.now() / 1000);
    if (slow === null) {
      listed = row;
      return row;
    }
    return { kind: listed?.kind ?? Tone.idle, detail: listingSlowText(slow) };
  }

  function render(s) {
    last = s;
    if (!s) return;
    for (const { key, read } of HEALTH) {
      const { kind, detail } = key === "phone" ? phoneRow(s, read(s, ports)) : read(s, ports);
      const { row, dot, detail: text } = dots.get(key);
      dot.className = `dot ${kind}`;
      text.textContent = detail;
      row.dataset.state = kind;
    }
    udidOffer.update(s);
    keepAlive.update(s.keep_alive);
    const shown = launchShown(s);
    const pillState = shown.stillRunning ? "running" : s.wda_state;
    const launch = STATE[pillState] ?? { kind: Tone.idle, label: String(s.wda_state) };
    statePill.className = `pill ${launch.kind === Tone.idle ? "" : launch.kind}`.trim();
    statePill.dataset.state = pillState;
    statePill.textContent = launch.label;

    const state = linkState(s);
    // On its way: a refusal from before no longer stands.
    if (state === LinkState.up || state === LinkState.starting) refused = null;
    showProblem(s);

    // With the link up, starting is no longer the thing to do.
    const up = state === LinkState.up;
    startAll.classList.toggle("primary", !up);
    startAll.classList.toggle("secondary", up);
    startAll.title = up ? "Everything runs already." : "";
    el.dataset.link = state ?? "unknown";
    if (!isBusy(startAll)) startAll.disabled = state === LinkState.starting;
    // Stop while our xcodebuild runs (a failed launch's may run on past its time limit) or
    // WebDriverAgent answers; after a launch that has ended, Start is the thing to offer.
    if (!isBusy(stopWda)) stopWda.disabled = !(shown.running || s.wda_state === WdaState.ready);
  }

  // A status the program did not answer leaves every dot unknown.
  function update(result) {
    if (result.ok) {
      offline.replaceChildren();
      render(result);
      return;
    }
    offline.replaceChildren(callout(Tone.bad, `Status unavailable: ${result.error}`, { id: "status-error" }));
    for (const { row, dot, detail } of dots.values()) {
      dot.className = `dot ${Tone.idle}`;
      detail.textContent = "unknown";
      row.dataset.state = "unknown";
    }
  }

  function dispose() {
    keepAlive.dispose();
    udidOffer.dispose();
  }

  // A phone other than the settings' one is reached on ports of its own.
  function usePorts(own) {
    ports = own;
    render(last);
  }

  // start(): Start everything, as its button does (the preview offers it too).
  return { el, update, start, usePorts, dispose };
}
