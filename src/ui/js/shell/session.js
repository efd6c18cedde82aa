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

/**
 * Keeps what the user types into `form` for the tab: every named control's
 * value (or checked state) is written under `key` on each change the user
 * makes. restore() puts the kept values back (call it once the form holds
 * its stored values); forget() drops them (after they were saved).
 */
export function keepTyped(form, key) {
  const controls = () => [...form.elements].filter((control) => control.name);
  const remember = () =>
    sessionSet(key, JSON.stringify(Object.fromEntries(controls().map((c) => [c.name, c.type === "checkbox" ? c.checked : c.value]))));
  form.addEventListener("input", remember);
  form.addEventListener("change", remember);
  return {
    restore() {
      try {
        const saved = JSON.parse(sessionGet(key) ?? "null");
        if (!saved || typeof saved !== "object") return;
        for (const control of controls()) {
          if (!(control.name in saved)) continue;
          if (control.type === "checkbox") control.checked = Boolean(saved[control.name]);
          else if (control.tagName !== "SELECT" || [...control.options].some((o) => o.value === saved[control.name])) control.value = String(saved[control.name]);
        }
      } catch {
        // a damaged copy is as good as none
      }
    },
    forget: () => sessionSet(key, "null"),
  };
}
