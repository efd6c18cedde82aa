// The page's one reading of the program's status (get_status): started by
// the shell, shared by whoever shows part of it (the Dashboard, the sidebar's
// status strip, the record of ad finder runs, an action that waits for the
// phone link or a setup step), stopped when the page goes. One poll for the
// whole page, so every part shows the same answer and no view has to be open
// for a run's end to be noticed.

import { call } from "./bridge.js";
import { repeat } from "./poll.js";
import { store } from "./store.js";

const EVERY_MS = 2000;

// The latest answer with the number of the call that brought it: calls are
// numbered as they leave, so a listener can ask for answers newer than an action.
const latest = store();
let asked = 0;
let loop = null;

/** Starts the poll (once). */
export function startStatus() {
  if (loop) return;
  // Quiet: while the program is unreachable the places that show the status
  // say so, instead of a toast every two seconds.
  loop = repeat(async () => {
    await ask();
    return EVERY_MS;
  });
}

// Every get_status of the page goes through here: some members are said once
// (a version put back), so no answer may bypass the listeners.
async function ask() {
  const number = ++asked;
  const result = await call.quiet("get_status");
  if (result.ok && result.update_rolled_back) rolledBack.set(result.update_rolled_back);
  latest.set({ result, number });
  return result;
}

/**
 * A status asked now, outside the poll's rhythm (before an action that must
 * not act on an old answer); every listener hears it too.
 */
export function freshStatus() {
  return ask();
}

// The update that did not start and was undone ({from, to, at}), kept for the
// page's life: the program tells it once.
const rolledBack = store(null);

/** Calls `listener` with the rollback, if any, now and when it comes. */
export function onRolledBack(listener) {
  return rolledBack.subscribe(listener, { now: true });
}

export function stopStatus() {
  loop?.stop();
  loop = null;
}

/** The latest answer, or undefined before the first one. */
export function latestStatus() {
  return latest.get()?.result;
}

/** Asks again as soon as possible (after an action that changes the status). */
export function refreshStatus() {
  loop?.now();
}

/**
 * Calls `listener(result)` with every answer, at once with the latest one if
 * there is one; returns the function that stops it. `result` is the
 * operation's answer: `ok` false with `error` when the program did not answer.
 * With `fresh`, only answers to calls that leave from now on are heard: what
 * the program says after an action, never what it said before it.
 */
export function onStatus(listener, { fresh = false } = {}) {
  const after = fresh ? asked : -1;
  return latest.subscribe(
    ({ result, number }) => {
      if (number > after) listener(result);
    },
    { now: true },
  );
}
