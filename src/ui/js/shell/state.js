// The program's start-up facts (the bootstrap result) and the last answer of
// check_for_update, shared by the shell and the views. Every operation that
// returns a fresh bootstrap result publishes it here, and whoever shows part
// of it re-renders.

import { call } from "./bridge.js";
import { store } from "./store.js";

const bootstrap = store(null);

export const getBootstrap = bootstrap.get;
export const setBootstrap = bootstrap.set;

/** Calls `listener` on every new bootstrap; returns the function that stops it. */
export const onBootstrap = (listener) => bootstrap.subscribe(listener);

// The last check for a newer release, shared by the sidebar (its dot on
// Update) and the Update view.
const updateCheck = store(null);

export const getUpdateCheck = updateCheck.get;

/** Calls `listener` on every new check result; returns the function that stops it. */
export const onUpdateCheck = (listener) => updateCheck.subscribe(listener);

/**
 * Asks the program for the newest release; the sidebar and the Update view
 * hear the answer. Only the packaged app installs a release, so a
 * development build is told of none `available` (no dot, nothing to
 * install); the release it would have got stays in `newer`.
 */
export async function checkForUpdate() {
  const result = forThisBuild(await call.quiet("check_for_update"));
  updateCheck.set(result);
  return result;
}

function forThisBuild(result) {
  if (!result.ok || result.bundled !== false) return result;
  return { ...result, available: false, newer: Boolean(result.available) };
}
