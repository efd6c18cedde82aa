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
