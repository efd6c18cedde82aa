// The program's start-up facts (the bootstrap result), shared by the shell and
// the views. Every operation that returns a fresh bootstrap result publishes it
// here, and whoever shows part of it re-renders.

let current = null;
const listeners = new Set();

export function getBootstrap() {
  return current;
}

export function setBootstrap(bootstrap) {
  current = bootstrap;
  for (const listener of listeners) listener(bootstrap);
}

/** Calls `listener` on every new bootstrap; returns the function that stops it. */
export function onBootstrap(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The last answer of check_for_update, shared by the sidebar (its dot on
// Update) and the Update view.
let lastCheck = null;
const checkListeners = new Set();

export function getUpdateCheck() {
  return lastCheck;
}

export function setUpdateCheck(result) {
  lastCheck = result;
  for (const listener of checkListeners) listener(result);
}

/** Calls `listener` on every new check result; returns the function that stops it. */
export function onUpdateCheck(listener) {
  checkListeners.add(listener);
  return () => checkListeners.delete(listener);
}
