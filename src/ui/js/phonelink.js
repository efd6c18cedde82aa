// "Start everything": the phone link brought up from any view. The port
// forwards first (WebDriverAgent is reached through them), then
// WebDriverAgent's launch; then, for a view that waits for the outcome, the
// page's one status poll followed until WebDriverAgent answers or its launch
// ends. How progress and outcome are shown is the view's own.

import { call } from "./bridge.js";
import { onStatus, refreshStatus } from "./status.js";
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
    return { ready: false, error: status.wda_error ?? null, kind: status.wda_error_kind ?? WdaFailure.generic };
  }
  // Stopped by the user meanwhile: nothing left to wait for.
  if (status.wda_state === WdaState.stopped) return { ready: false, error: null, kind: null };
  return undefined;
}

/**
 * Follows the status from now on until WebDriverAgent answers, its launch
 * failed, or it was stopped. Resolves to { ready, error, kind }: `error` and
 * `kind` are the program's wda_error and wda_error_kind (a WdaFailure) when
 * the launch failed, else null. Resolves to null when `waitMs` ran out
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
