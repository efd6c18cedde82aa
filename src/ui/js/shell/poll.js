// A repeating task that never overlaps itself: the next run is scheduled only
// once the previous one has settled, so a slow program (a status call waits
// for its slowest probe) never piles up requests behind it.
//
// The Logs view uses it too.

/**
 * repeat(task) starts `task` at once and again after each run settles; the
 * task resolves to the delay in milliseconds before its next run.
 * Returns { stop(), now(), exclusive(work) }:
 *   now()            run again as soon as the current run (if any) settles
 *   exclusive(work)  wait for the current run, hold the loop while `work`
 *                    runs, then run the task again; resolves to work's result
 */
export function repeat(task) {
  let stopped = false;
  let timer = null;
  let inFlight = null;
  let again = false;
  let held = 0;

  function schedule(delay) {
    if (stopped || held > 0 || inFlight || timer !== null) return;
    timer = setTimeout(tick, Math.max(0, delay));
  }

  async function tick() {
    timer = null;
    if (stopped || held > 0) return;
    again = false;
    inFlight = Promise.resolve()
      .then(task)
      .catch((err) => {
        console.warn("repeating task failed:", err);
        return 2000;
      });
    const delay = await inFlight;
    inFlight = null;
    schedule(again ? 0 : Number.isFinite(delay) ? delay : 1000);
  }

  schedule(0);

  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    now() {
      if (stopped) return;
      if (inFlight) {
        again = true;
        return;
      }
      if (timer !== null) clearTimeout(timer);
      timer = null;
      schedule(0);
    },
    async exclusive(work) {
      held += 1;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      try {
        if (inFlight) await inFlight;
        return await work();
      } finally {
        held -= 1;
        schedule(0);
      }
    },
  };
}
