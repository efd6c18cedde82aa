// "Keep the phone link up": the switch on the phone link card and, beside
// it, what the watch has done today in plain words — how often it started
// something again and why, or why it stopped trying. It follows the page's
// one status poll (the status's keep_alive member) on its own, so the card
// only places it.

import { call } from "../../shell/bridge.js";
import { h, Tone } from "../../shared/dom.js";
import { callout, plural } from "../../shared/kit.js";
import { refreshStatus } from "../../shell/status.js";
import { phoneArgs } from "../../shared/phonelink.js";
import { when } from "../../shared/time.js";
import { GiveUpReason, RestartCause } from "../../shared/vocabulary.js";

// What had gone down before the last restart.
const CAUSE = {
  [RestartCause.wda_silent]: "WebDriverAgent had stopped answering",
  [RestartCause.wda_not_up]: "WebDriverAgent had not come up",
  [RestartCause.xcodebuild_exited]: "xcodebuild had ended",
  [RestartCause.forward_ended]: "a port forward had ended",
};

// Why the watch stopped trying, as a heading over the program's own advice.
const GAVE_UP = {
  [GiveUpReason.no_device]: "Stopped trying: the iPhone is not connected.",
  [GiveUpReason.signing]: "Stopped trying: WebDriverAgent's signing failed.",
  [GiveUpReason.missing_program]: "Stopped trying: a program it needs is missing.",
  [GiveUpReason.missing_project]: "Stopped trying: the WebDriverAgent project is missing.",
};

/** What the watch reports, in a sentence. */
function report(k) {
  if (!k.on) return "Off: nothing that goes down is started again on its own.";
  if (!k.attempts_today) return "On: a port forward or WebDriverAgent that goes down is started again.";
  const last = k.last_restart ? `; the last restart was ${when(k.last_restart)}` : "";
  const why = CAUSE[k.last_cause] ? `, after ${CAUSE[k.last_cause]}` : "";
  return `On: started again ${plural(k.attempts_today, "time")} today${last}${why}.`;
}

/**
 * The switch and its report for `phone` (the settings' phone when null):
 * update(keepAlive) with that phone's keep_alive member.
 */
export function keepAliveSwitch({ phone = null } = {}) {
  const toggle = h("input", { type: "checkbox", id: "keep-alive-enabled", role: "switch" });
  const text = h("p.keep-alive-report", { id: "keep-alive-report" }, "");
  const stuck = h("div");
  const el = h(
    "div.keep-alive.stack.tight",
    { id: "keep-alive", dataset: { on: "unknown" } },
    h("label.switch", {}, toggle, h("span.switch-track"), h("span", {}, "Keep the phone link up")),
    text,
    stuck,
  );

  let saving = false;

  function render(k) {
    if (!saving) toggle.checked = Boolean(k.on);
    el.dataset.on = String(Boolean(k.on));
    el.dataset.attempts = String(k.attempts_today ?? 0);
    const given = k.on ? k.given_up : null;
    // One sentence for the watch's state: once it stopped trying, that is the whole story.
    text.textContent = given ? "" : report(k);
    text.hidden = Boolean(given);
    stuck.replaceChildren(
      ...(given
        ? [
            callout(Tone.warn, [h("div", {}, GAVE_UP[given.reason] ?? "Stopped trying."), h("div.muted", {}, given.detail)], {
              id: "keep-alive-given-up",
              dataset: { reason: given.reason },
              contentTag: "div.stack.tight",
            }),
          ]
        : []),
    );
  }

  toggle.addEventListener("change", async () => {
    saving = true;
    toggle.disabled = true;
    const result = await call("set_keep_alive", toggle.checked, ...phoneArgs(phone));
    toggle.disabled = false;
    saving = false;
    if (result.ok) toggle.checked = Boolean(result.enabled);
    refreshStatus();
  });

  return {
    el,
    update(keepAlive) {
      if (keepAlive) render(keepAlive);
    },
    // It holds nothing: its one answer may land after leaving, on a switch nobody sees.
    dispose() {},
  };
}
