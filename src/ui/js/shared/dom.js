// Small DOM helpers. Text always goes in through textContent, so values from
// the program (paths, errors) can never turn into markup.

/**
 * h("button.btn.primary", { type: "submit", onclick }, "Save")
 * The tag may carry classes after dots. Attributes whose name starts with
 * "on" become listeners; `dataset` is an object of data-* values; false, null
 * and undefined attributes are left out. Children are nodes or texts; arrays
 * are flattened and null/false children skipped.
 */
export function h(tag, attrs = {}, ...children) {
  const [name, ...classes] = tag.split(".");
  const el = document.createElement(name || "div");
  if (classes.length) el.className = classes.join(" ");
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith("on") && typeof value === "function") {
      el.addEventListener(key.slice(2), value);
    } else if (key === "dataset") {
      Object.assign(el.dataset, value);
    } else if (key === "class") {
      el.className = [el.className, value].filter(Boolean).join(" ");
    } else if (key in el && typeof value !== "string") {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

const SVG_NS = "http://www.w3.org/2000/svg";

/** An inline 24×24 stroke icon built from the path data in icons.js. */
export function icon(paths) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.append(path);
  }
  return svg;
}

/**
 * The page's own kinds for dots, pills and callouts (their CSS classes). They
 * are no state of the program's: a wire text that happens to read the same
 * ("ok", "warn") is mapped to one of these, never used as one.
 */
export const Tone = Object.freeze({ ok: "ok", warn: "warn", bad: "bad", idle: "idle" });

/** A status dot with a label: kind is a Tone. */
export function status(kind, label) {
  return h("span.status", {}, h(`span.dot.${kind}`), label);
}

// The buttons whose work is under way: kept here, not read back from their class.
const working = new WeakSet();

/** Whether `button`'s work (busy) is under way: a render leaves its enabled state to busy then. */
export function isBusy(button) {
  return working.has(button);
}

/**
 * Run `work` with `button` in its busy state; the button cannot be pressed
 * again until the work has finished.
 */
export async function busy(button, work) {
  working.add(button);
  button.classList.add("is-busy");
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  try {
    return await work();
  } finally {
    working.delete(button);
    button.classList.remove("is-busy");
    button.disabled = false;
    button.removeAttribute("aria-busy");
  }
}

/**
 * A file path in an element `tag` (e.g. "code") that wraps after a "/" and
 * never inside a folder's name (not even at its hyphens), unless one name
 * alone is wider than the line. Each "name/" is a piece of its own (CSS .path).
 */
export function pathText(tag, path, attrs = {}) {
  const pieces = String(path ?? "").split(/(?<=\/)/);
  return h(`${tag}.path`, attrs, pieces.map((piece, i) => [i > 0 && h("wbr"), h("span", {}, piece)]));
}
