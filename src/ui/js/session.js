// Per-tab memory that survives a reload (sessionStorage), tolerant of pages
// where storage is refused: values then last as long as the page.

const fallback = new Map();

function store() {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function sessionGet(key) {
  try {
    const value = store()?.getItem(key);
    if (value !== null && value !== undefined) return value;
  } catch {
    // fall through to the in-page copy
  }
  return fallback.get(key) ?? null;
}

export function sessionSet(key, value) {
  fallback.set(key, value);
  try {
    store()?.setItem(key, value);
  } catch {
    // the in-page copy is all we can keep
  }
}
