// What a failed WebDriverAgent launch tells the user beyond the program's
// message, in the Dashboard and in Setup alike: the build output line that
// shows what went wrong (the program picks it from xcodebuild's output), and,
// when the output named no known cause, the likely causes in plain words.

import { h } from "./dom.js";
import { LinkReason } from "./vocabulary.js";

export const LIKELY_CAUSES =
  "Most often: the phone is locked or asleep, the phone does not trust this Mac yet (unlock it and tap Trust), or WebDriverAgent's signing no longer holds (re-sign it in Signing).";
// After the causes, when nothing starts it again by itself.
export const THEN_START = "Then start it again.";

/**
 * Whether the link's reason (a LinkReason) leaves the cause open: the launch
 * ended, or WebDriverAgent did not answer, and its output named nothing known.
 */
export const unexplained = (reason) => reason === LinkReason.launch_exited || reason === LinkReason.not_answering;

/** The output line as it came, or null when the program found none. */
export function launchEvidence(line) {
  if (!line) return null;
  return h("div.launch-evidence", {}, h("span.muted", {}, "xcodebuild said: "), h("code.wda-error-line", {}, line));
}
