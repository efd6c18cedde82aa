// "Start everything": the phone link brought up from any view. The port
// forwards first (WebDriverAgent is reached through them), then
// WebDriverAgent's launch; then, for a view that waits for the outcome, the
// page's one status poll followed until WebDriverAgent answers or its launch
// ends. How progress and outcome are shown is the view's own.

import { call } from "./bridge.js";
import { confirmDialog } from "./kit.js";
import { latestStatus, onStatus, refreshStatus } from "./status.js";
import { ErrorCode, WdaFailure, WdaState } from "./vocabulary.js";

/**
 * Starts the port forwards and then WebDriverAgent. Resolves to
 * { started, forward, launch, building }: `forward` and `launch` are the two
 * answers (`launch` null when the forwards failed), `building` whether a
 * build started earlier still runs (the program refuses a second one, and
 * that one is as good as a new start), `started` whether both are under way.
 * Their refusals are the caller's to show; the notes ("iproxy already
 * running", "WDA already responding") say what ran already.
 */
export async function startLink() {
  const forward = await call.quiet("start_iproxy");
  if (!forward.ok) {
    refreshStatus();
    return { started: false, forward, launch: null, building: false };
  }
  const launch = await call.quiet("start_wda");
  const building = !launch.ok && launch.code === ErrorCode.wda_build_running;
  refreshStatus();
  return { started: launch.ok || building, forward, launch, building };
}

// How the launch stands in `status`: { ready, error, kind } once it is over
// one way or the other, undefined while it is still under way.
function settled(status) {
  if (!status.ok) return undefined;
  if (status.wda?.ok) return { ready: true, error: null, kind: null };
  if (status.wda_state === WdaState.failed) {
    return { ready: false, error: status.wda_error ?? null, kind: status.wda_error_kind ?? WdaFailure.generic, line: status.wda_error_line ?? null };
  }
  // Stopped by the user meanwhile: nothing left to wait for.
  if (status.wda_state === WdaState.stopped) return { ready: false, error: null, kind: null };
  return undefined;
}

/**
 * Follows the status from now on until WebDriverAgent answers, its launch
 * failed, or it was stopped. Resolves to { ready, error, kind, line }:
 * `error`, `kind` and `line` are the program's wda_error, wda_error_kind (a
 * WdaFailure) and wda_error_line when the launch failed, else null. Resolves to null when `waitMs` ran out
 * first, or once `left()` turns true (checked with every status).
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
 * Before a tool starts: while the last status says WebDriverAgent is not
 * answering, the tool would fail at its first step, so the user is asked
 * first. Resolves to whether to start.
 */
export async function mayStartTool(name) {
  const status = await linkStatusNow();
  if (!status?.ok || status.wda?.ok) return true;
  const why = status.phone?.ok ? "WebDriverAgent is not answering on the phone." : "The phone is not connected.";
  return confirmDialog({
    title: "The phone link is down",
    text: `${why} The ${name} works through it, so it would stop at its first step. Start everything on the Dashboard brings the link up.`,
    confirm: `Start the ${name} anyway`,
  });
}

// How the link stands now: the latest status when it says WebDriverAgent
// answers; otherwise a fresh one, since the latest may predate a start (the
// poll runs every two seconds). Undefined when none comes in five seconds.
function linkStatusNow() {
  const known = latestStatus();
  if (known?.ok && known.wda?.ok) return Promise.resolve(known);
  return new Promise((resolve) => {
    const timer = setTimeout(() => finish(undefined), 5000);
    const stop = onStatus((status) => finish(status), { fresh: true });
    function finish(status) {
      clearTimeout(timer);
      stop();
      resolve(status);
    }
    refreshStatus();
  });
}
