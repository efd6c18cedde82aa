// Tool runs as the page sees them through the shared status poll: what a run
// is called, how it ended, how long it took, and the record of the last ad
// finder run, which this page writes once per run whatever view is open.
//
// Exactly once: the program knows when a run's process ended
// (`finished_at`), and a record is always written after that end, so a
// stored record at or after the end belongs to this run. A run that ended
// while no page was open is recorded by the next page that loads.

import { call } from "./bridge.js";
import { Tone } from "./dom.js";
import { onStatus, refreshStatus } from "./status.js";
import { store } from "./store.js";
import { showToast, ToastKind } from "./toast.js";
import { RunEnd, RunName, RunTitle } from "./vocabulary.js";

export const toolName = (name) => RunTitle[name] ?? name;

/** A value the program gave: neither null nor missing. */
export const known = (value) => value !== null && value !== undefined;

/** Seconds since the epoch when the run's process ended, or null while it runs. */
export const finishedAt = (tool) => (known(tool?.finished_at) ? tool.finished_at : null);

// How a run that is over ended, as the program tells it (the same reading its notices use).
const ENDS = {
  [RunEnd.finished]: { kind: "", label: "Finished" },
  // A clean exit that lost an upload is not a success.
  [RunEnd.upload_failed]: { kind: Tone.warn, label: "Finished, upload failed" },
  // A run ended by a signal the user did not send.
  [RunEnd.ended]: { kind: Tone.bad, label: "Ended" },
  [RunEnd.failed]: { kind: Tone.bad, label: "Failed" },
  [RunEnd.stopped]: { kind: Tone.warn, label: "Stopped" },
};

/** How a run stands, for a pill: { kind, label }. */
export function outcome(tool) {
  if (tool.running) return { kind: Tone.ok, label: "Running" };
  return ENDS[tool.end] ?? { kind: Tone.warn, label: "Finishing…" };
}

/**
 * Seconds the run has lasted: to now while it runs, to its end after; null
 * when the program gave no start.
 */
export function elapsedSeconds(tool, nowSeconds = Date.now() / 1000) {
  if (!known(tool?.started_at)) return null;
  // A finished run's length is rounded as its record is, so the two agree.
  if (!tool.running && known(finishedAt(tool))) return recordedSeconds(tool);
  return Math.max(0, nowSeconds - tool.started_at);
}

/** The whole seconds a finished run lasted, as its record keeps them. */
export function recordedSeconds(tool) {
  return Math.max(0, Math.round(finishedAt(tool) - tool.started_at));
}

/**
 * Asks the program to stop the running tool and the status to be read again;
 * says so when nothing was running. Resolves to the operation's result.
 */
export async function stopTool() {
  const result = await call("stop_tool");
  if (result.ok && result.note) showToast(`Nothing to stop — ${result.note}.`, ToastKind.info);
  refreshStatus();
  return result;
}

// ---------- the last ad finder run ----------

const lastAdRun = store(); // undefined until read; null when none was ever recorded
let settledRun = null; // the run (name@start) that needs no more work
let working = false;

const publishAdRun = (run) => lastAdRun.set(run ?? null);

/** Calls `listener(run)` with the last recorded ad finder run (null: none), now and on change. */
export const onLastAdRun = (listener) => lastAdRun.subscribe(listener, { now: true });

const endedAdRun = (tool) => tool?.name === RunName.ad_finder && !tool.running && known(tool.exit_code) && known(finishedAt(tool)) && known(tool.started_at);

async function consider(status) {
  if (working || !status?.ok) return;
  const tool = status.tool;
  const key = endedAdRun(tool) ? `${tool.name}@${tool.started_at}` : null;
  if (key === settledRun && lastAdRun.get() !== undefined) return;
  working = true;
  try {
    const stored = await call.quiet("get_last_ad_run");
    if (!stored.ok) return;
    publishAdRun(stored.run);
    if (!key) return;
    if (stored.run && stored.run.at >= finishedAt(tool)) {
      settledRun = key;
      return;
    }
    // One attempt per run and page: a refusal is shown once, not every poll.
    settledRun = key;
    const result = await call("record_ad_run", {
      ads: tool.ads_found ?? 0,
      seconds: recordedSeconds(tool),
      videos: 0,
    });
    if (result.ok) publishAdRun(result.run);
  } finally {
    working = false;
  }
}

/** Starts watching the shared status for ad finder runs that end. */
export function recordAdRuns() {
  onStatus((status) => {
    consider(status);
  });
}
