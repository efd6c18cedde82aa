// A value that several parts of the page follow: the start-up facts, the
// last update check, the status, the last ad finder run. Whoever changes it
// sets it here, and everyone who shows part of it hears of the change.

/**
 * store(initial) holds one value: get() reads it, set(value) replaces it and
 * tells every subscriber, subscribe(listener, { now }) adds a listener and
 * returns the function that removes it; with `now`, the listener also hears
 * the current value at once, unless there is none yet (undefined). One
 * listener that throws does not keep the others from hearing.
 */
export function store(initial = undefined) {
  let value = initial;
  const listeners = new Set();
  return {
    get: () => value,
    set(next) {
      value = next;
      for (const listener of [...listeners]) {
        try {
          listener(next);
        } catch (err) {
          console.warn("a listener failed:", err);
        }
      }
    },
    subscribe(listener, { now = false } = {}) {
      listeners.add(listener);
      if (now && value !== undefined) listener(value);
      return () => listeners.delete(listener);
    },
  };
}
