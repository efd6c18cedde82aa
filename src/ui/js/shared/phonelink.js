// "Start everything": the phone link brought up from any view. The program
// does it in its own order (start_phone_link: the port forwards, then
// WebDriverAgent's launch; nothing when the phone is not connected); then,
// for a view that waits for the outcome, the page's one status poll is
// followed until the program says the link is up or it will not come up by
// itself. How progress and outcome are shown is the view's own.

import { call } from "../shell/bridge.js";
import { confirmDialog } from "./kit.js";
import { linkState, linkUp, whyNotUp } from "./link-words.js";
import { freshStatus, latestStatus, onStatus, refreshStatus } from "../shell/status.js";
import { scopedStatus } from "./phones.js";
import { LinkReason, LinkState } from "./vocabulary.js";

/**
 * The last arguments of a phone-scoped call: none for the settings' phone as
 * the single Dashboard knows it (`phone` null), else the phone's id.
 */
export const phoneArgs = (phone) => (phone === null || phone === undefined ? [] : [phone]);

/**
 * Asks the program to bring the link of `phone` up (the settings' phone when
 * null). Resolves to its answer: `ok` once
 * the forwards and the launch are under way (with `note` when some of it ran
 * already), or `ok` false with the refusal in `error` (and `code`), which is
 * the caller's to show where the user acted.
 */
export async function startLink(phone = null) {
  const result = await call.quiet("start_phone_link", ...phoneArgs(phone));
  refreshStatus();
  return result;
}

// How the link stands in `status`: { ready, error, reason, line } once it
// is up or will not come up by itself, undefined while it is on its way.
function settled(status) {
  const state = linkState(status);
  if (state === undefined || state === LinkState.starting || state === LinkState.backing_off) return undefined;
  if (state === LinkState.up) return { ready: true, error: null, reason: null, line: null };
  // No reason when it was stopped meanwhile: there is nothing left to wait for.
  return { ready: false, error: whyNotUp(status), reason: status.link.reason ?? null, line: status.wda_error_line ?? null };
}

/**
 * Follows the status from now on until the link is up, or down, failed or
 * given up. Resolves to { ready, error, reason, line }: `error` the
 * launch's message or the reason in words, `reason` the link's LinkReason,
 * `line` the launch's output line, each null when there is none. Resolves
 * to null when `waitMs` ran out first, or once `left()` turns true (checked
 * with every status).
 */
export function followLink({ waitMs, left = () => false }) {
  return new Promise((resolve) => {
    let stop = null;
    let timer = null;
    const finish = (outcome) => {
      if (!timer) return;
      clearTimeout(timer);
      timer = null;
      stop?.();
      resolve(outcome);
    };
    timer = setTimeout(() => finish(null), waitMs);
    stop = onStatus(
      (status) => {
        const outcome = left() ? null : settled(status);
        if (outcome !== undefined) finish(outcome);
      },
      { fresh: true },
    );
    refreshStatus();
  });
}

/**
 * Before a tool starts on `phone` (the settings' phone when null): while the
 * program says that phone's link is not up, the tool would fail at its first
 * step, so the user is asked first. Resolves to whether to start.
 */
export async function mayStartTool(name, phone = null) {
  const whole = await linkStatusNow(phone);
  const status = phone === null ? whole : scopedStatus(whole, phone);
  if (!status?.ok || linkUp(status)) return true;
  const why = status.link?.reason === LinkReason.no_device ? "The phone is not connected." : "WebDriverAgent is not answering on the phone.";
  return confirmDialog({
    title: "The phone link is down",
    text: `${why} The ${name} works through it, so it would stop at its first step. Start everything on the Dashboard brings the link up.`,
    confirm: `Start the ${name} anyway`,
  });
}

// How the link stands now: the latest status when it says the link is up;
// otherwise a fresh one, since the latest may predate a start (the poll runs
// every two seconds).
function linkStatusNow(phone) {
  const known = latestStatus();
  const up = linkUp(phone === null ? known : scopedStatus(known, phone));
  return up ? Promise.resolve(known) : freshStatus();
}
