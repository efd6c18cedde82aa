// What a failed WebDriverAgent launch tells the user beyond the program's
// message, in the Dashboard and in Setup alike: the build output line that
// shows what went wrong (the program picks it from xcodebuild's output), and,
// when the output names no known kind, the likely causes in plain words.

import { h } from "./dom.js";

export const LIKELY_CAUSES =
  "Most often: the phone is locked or asleep, the phone does not trust this Mac yet (unlock it and tap Trust), or WebDriverAgent's signing no longer holds (re-sign it in Signing). Then start it again.";

/** The output line as it came, or null when the program found none. */
export function launchEvidence(line) {
  if (!line) return null;
  return h("div.launch-evidence", {}, h("span.muted", {}, "xcodebuild said: "), h("code.wda-error-line", {}, line));
}
