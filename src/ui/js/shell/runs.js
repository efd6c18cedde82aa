// Tool runs as the page sees them through the shared status poll: what a run
// is called, how it ended, how long it took, and the record of the last ad
// finder run, which this page writes once per run whatever view is open.
//
// A run is known by the program's id for it (`tool.run_id`), and its end by
// the program's run_ended event; the record is written from the status that
// shows that end (the ads found, the times). Exactly once: the program knows
// when a run's process ended (`finished_at`), and a record is always written
// after that end, so a stored record at or after the end belongs to this run.
// A run that ended while no page was open is recorded by the next page that
// loads, and one that ended while events went unheard by the next status.

import { call } from "./bridge.js";
import { Tone } from "../shared/dom.js";
import { onEvent, onMissed } from "./events.js";
import { onStatus, refreshStatus } from "./status.js";
import { store } from "./store.js";
import { showToast, ToastKind } from "../shared/toast.js";
import { EventKind, RunEnd, RunName, RunTitle } from "../shared/vocabulary.js";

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

// One clock for every run length on the page: the Dashboard's card and the
// sidebar read the same second and turn over together. Each keeping its own
// timer would let them show neighbouring seconds for part of every second.
const second = store(Date.now() / 1000);
let ticking = null;

/**
 * Calls `listener()` once a second, at the moment every other run length on
 * the page turns over; returns the function that stops it.
 */
export function onSecond(listener) {
  ticking ??= setInterval(() => second.set(Date.now() / 1000), 1000);
  return second.subscribe(listener);
}

/**
 * Seconds the run has lasted: to the page's last second (onSecond) while it
 * runs, to its end after; null when the program gave no start.
 */
export function elapsedSeconds(tool, nowSeconds = second.get()) {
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
 * Asks the program to stop the tool running on `phone` (the settings' phone's
 * slot when null) and the status to be read again; says so when nothing was
 * running. Resolves to the operation's result.
 */
export async function stopTool(phone = null) {
  const result = await call("stop_tool", ...(phone === null ? [] : [phone]));
  if (result.ok && result.note) showToast(`Nothing to stop — ${result.note}.`, ToastKind.info);
  refreshStatus();
  return result;
}

// ---------- the last ad finder run ----------

const lastAdRun = store(); // undefined until read; null when none was ever recorded
const settledRuns = new Set(); // ids of the runs that need no more work
// Ids of ad finder runs whose end the program told, until a status shows that end.
const ending = new Set();
// The next status is looked at whatever it shows: the page has just started,
// or events were missed (a run may have ended unheard).
let looking = true;
let working = false;

const publishAdRun = (run) => lastAdRun.set(run ?? null);

/** Calls `listener(run)` with the last recorded ad finder run (null: none), now and on change. */
export const onLastAdRun = (listener) => lastAdRun.subscribe(listener, { now: true });

const endedAdRun = (tool) =>
  tool?.name === RunName.ad_finder && known(tool.run_id) && !tool.running && known(tool.exit_code) && known(finishedAt(tool)) && known(tool.started_at);

// Reads the stored record and, when `tool` is an ended ad finder run without
// one yet (a record at or after its end), records it. Resolves to whether the
// stored record could be read.
async function consider(tool) {
  const stored = await call.quiet("get_last_ad_run");
  if (!stored.ok) return false;
  publishAdRun(stored.run);
  if (!endedAdRun(tool) || settledRuns.has(tool.run_id)) return true;
  // One attempt per run and page: a refusal is shown once, not every poll.
  settledRuns.add(tool.run_id);
  if (stored.run && stored.run.at >= finishedAt(tool)) return true;
  const result = await call("record_ad_run", {
    ads: tool.ads_found ?? 0,
    seconds: recordedSeconds(tool),
    videos: 0,
  });
  if (result.ok) publishAdRun(result.run);
  return true;
}

async function look(status) {
  if (working || !status?.ok) return;
  const tool = status.tool;
  const told = ending.has(tool?.run_id) && endedAdRun(tool);
  if (!looking && !told) return;
  working = true;
  looking = false;
  try {
    if (await consider(tool)) ending.delete(tool?.run_id);
    else looking = true;
  } finally {
    working = false;
  }
}

/** Starts recording ad finder runs as they end, whatever view is open. */
export function recordAdRuns() {
  onEvent(EventKind.run_ended, (run) => {
    if (run.name === RunName.ad_finder) ending.add(run.run_id);
  });
  onMissed(() => {
    looking = true;
  });
  onStatus((status) => {
    look(status);
  });
}
