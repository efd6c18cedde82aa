// The page's one reading of the program's status (get_status): started by
// the shell, shared by whoever shows part of it (the Dashboard, the sidebar's
// status strip, the record of ad finder runs), stopped when the page goes.
// One poll for the whole page, so every part shows the same answer and no
// view has to be open for a run's end to be noticed.

import { call } from "./bridge.js";
import { repeat } from "./poll.js";

const EVERY_MS = 2000;

const listeners = new Set();
let loop = null;
let last = null;

function publish(result) {
  last = result;
  for (const listener of listeners) {
    try {
      listener(result);
    } catch (err) {
      console.warn("status listener failed:", err);
    }
  }
}

/** Starts the poll (once). */
export function startStatus() {
  if (loop) return;
  // Quiet: while the program is unreachable the places that show the status
  // say so, instead of a toast every two seconds.
  loop = repeat(async () => {
    publish(await call.quiet("get_status"));
    return EVERY_MS;
  });
}

export function stopStatus() {
  loop?.stop();
  loop = null;
}

/** Asks again as soon as possible (after an action that changes the status). */
export function refreshStatus() {
  loop?.now();
}

/**
 * Calls `listener(result)` with every answer, at once with the latest one if
 * there is one; returns the function that stops it. `result` is the
 * operation's answer: `ok` false with `error` when the program did not answer.
 */
export function onStatus(listener) {
  listeners.add(listener);
  if (last) listener(last);
  return () => listeners.delete(listener);
}
