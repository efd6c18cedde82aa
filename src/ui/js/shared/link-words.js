// The phone link as the program states it, in the page's words. The program
// decides whether the link is up, starting or down and why (the status's
// `link`: a LinkState and a LinkReason); the sidebar, the Dashboard's link
// card, the preview and whatever waits for the link all read it here, and
// none of them works it out again from the probes. Pure: no DOM.

import { Tone } from "./dom.js";
import { LinkReason, LinkState, WdaState } from "./vocabulary.js";

/** The link's state in a get_status answer (a LinkState), or undefined without one. */
export const linkState = (status) => (status?.ok ? status.link?.state : undefined);

/** Whether the program says the link is up: WebDriverAgent answered through the forward. */
export const linkUp = (status) => linkState(status) === LinkState.up;

// Why the link is not up, as a sentence.
const REASONS = {
  [LinkReason.no_device]: "The iPhone is not connected.",
  [LinkReason.signing]: "WebDriverAgent's signing failed.",
  [LinkReason.missing_program]: "A program the launch needs is missing.",
  [LinkReason.missing_project]: "The WebDriverAgent project is missing.",
  [LinkReason.launch_exited]: "xcodebuild ended before WebDriverAgent came up.",
  [LinkReason.not_answering]: "WebDriverAgent is not answering.",
  [LinkReason.forward_missing]: "The port forward to WebDriverAgent is not running.",
};

/** The reason (a LinkReason) as a sentence; null for none. */
export function reasonText(reason) {
  if (reason === null || reason === undefined) return null;
  return REASONS[reason] ?? `The phone link is down (${reason}).`;
}

/**
 * Why the link is not up, for the user: the launch's own message when the
 * launch failed, else the link's reason as a sentence; null for neither.
 */
export function whyNotUp(status) {
  if (status?.wda_state === WdaState.failed && status.wda_error) return status.wda_error;
  return reasonText(status?.link?.reason);
}

/** What to do when no phone is connected: the one wording, wherever it is said. */
export const NO_PHONE_REMEDY = "Plug the iPhone in with its cable, unlock it, and tap Trust if it asks whether to trust this computer.";

/**
 * How long ago the phone's listing last answered, in whole seconds, when the
 * latest look did not answer (a busy Mac's idevice_id runs past its limit);
 * null when it answered, or never did. `now` is in seconds since the epoch.
 */
export function listingSlowFor(status, now) {
  const last = status?.ok ? status.phone_last_listed : null;
  if (typeof last !== "number" || Array.isArray(status.phone?.found)) return null;
  return Math.max(0, Math.round(now - last));
}

/** The Phone row's words for a listing that did not answer this time. */
export function listingSlowText(seconds) {
  const ago = seconds < 120 ? `${seconds} s` : `${Math.round(seconds / 60)} min`;
  return `phone listing slow — last listed ${ago} ago`;
}

/**
 * What the link card says of our WebDriverAgent launch: the status's
 * `launch` (whether our xcodebuild still runs) beside the Parts' wda_state,
 * which reads "stopped" once WebDriverAgent stops answering through the
 * forward even while the launch runs on. { running, stillRunning }:
 * `stillRunning` when the Parts' state says stopped but the launch runs.
 */
export function launchShown(status) {
  const running = Boolean(status?.ok && status.launch?.running);
  return { running, stillRunning: running && status.wda_state === WdaState.stopped };
}

/** What keep-alive does while the link backs off, as a sentence. */
export const RETRYING = "Keep-alive starts it again shortly.";

// Each state in a few words, and what more to say about it.
const STATES = {
  [LinkState.up]: { kind: Tone.ok, label: "Phone link up", detail: () => "WebDriverAgent answers through the port forward." },
  [LinkState.starting]: { kind: Tone.warn, label: "Phone link starting…", detail: () => "WebDriverAgent is building and launching." },
  [LinkState.down]: {
    kind: Tone.idle,
    label: "Phone link down",
    detail: (why) => why ?? "WebDriverAgent is not running — Start everything on the Dashboard brings the link up.",
  },
  [LinkState.failed]: { kind: Tone.bad, label: "Phone link down", detail: (why) => why ?? "" },
  [LinkState.backing_off]: {
    kind: Tone.warn,
    label: "Phone link down — retrying",
    detail: (why) => [why, RETRYING].filter(Boolean).join(" "),
  },
  [LinkState.given_up]: {
    kind: Tone.bad,
    label: "Phone link down — gave up",
    detail: (why) => [why, "Keep-alive has stopped trying."].filter(Boolean).join(" "),
  },
};

/** The link in a few words, for the sidebar: { kind (a Tone), label, detail }. */
export function linkSummary(status) {
  if (!status?.ok) return { kind: Tone.bad, label: "Program not answering", detail: status?.error ?? "" };
  const { state, reason } = status.link ?? {};
  const shown = STATES[state];
  if (!shown) return { kind: Tone.idle, label: "Phone link unknown", detail: String(state ?? "") };
  const why = reasonText(reason);
  // Down for want of the phone: the one thing to see at a glance.
  const noPhone = reason === LinkReason.no_device && (state === LinkState.down || state === LinkState.failed);
  return { kind: shown.kind, label: noPhone ? "No phone" : shown.label, detail: shown.detail(why) };
}

/**
 * Why the preview has no picture, from the latest status: { text, start },
 * `start` saying whether bringing the link up would help.
 */
export function noPictureReason(status) {
  const state = linkState(status);
  if (state === undefined || state === LinkState.up) return { text: "The phone did not send a picture — WebDriverAgent is busy or slow.", start: false };
  if (status.link.reason === LinkReason.no_device) return { text: `No phone is connected. ${NO_PHONE_REMEDY}`, start: false };
  if (!status.forwards?.wda) return { text: "The phone's screen isn't reachable — the port forward to the phone is off.", start: true };
  if (state === LinkState.starting) return { text: "WebDriverAgent is still starting on the phone.", start: false };
  if (state === LinkState.backing_off) return { text: "WebDriverAgent is being started again — keep-alive is on it.", start: false };
  return { text: "The phone's screen isn't reachable — WebDriverAgent isn't answering.", start: true };
}
