// Toasts: short messages in the lower right corner. Errors stay longer than
// confirmations, and any toast can be dismissed by its close button.

import { Tone } from "./dom.js";

/** What a toast says: a failure, a confirmation or a piece of information (its CSS class). */
export const ToastKind = Object.freeze({ error: "error", ok: "ok", info: "info" });

const LIFETIME_MS = { [ToastKind.error]: 9000, [ToastKind.ok]: 3500, [ToastKind.info]: 5000 };
const MAX_VISIBLE = 4;
const DOT_FOR_KIND = { [ToastKind.error]: Tone.bad, [ToastKind.ok]: Tone.ok, [ToastKind.info]: Tone.idle };

function stack() {
  let el = document.querySelector(".toasts");
  if (!el) {
    el = document.createElement("div");
    el.className = "toasts";
    el.setAttribute("role", "status");
    el.setAttribute("aria-live", "polite");
    document.body.append(el);
  }
  return el;
}

function dismiss(toast) {
  if (toast.classList.contains("leaving")) return;
  toast.classList.add("leaving");
  setTimeout(() => toast.remove(), 200);
}

/** Show `text` as a toast of a ToastKind. */
export function showToast(text, kind = ToastKind.info) {
  const toast = document.createElement("div");
  toast.className = `toast ${kind}`;
  if (kind === ToastKind.error) toast.setAttribute("role", "alert");

  const dot = document.createElement("span");
  dot.className = `dot ${DOT_FOR_KIND[kind] ?? Tone.idle}`;
  const body = document.createElement("div");
  body.className = "toast-text";
  body.textContent = text;
  const close = document.createElement("button");
  close.type = "button";
  close.className = "toast-close";
  close.setAttribute("aria-label", "Dismiss");
  close.textContent = "×";
  close.addEventListener("click", () => dismiss(toast));

  toast.append(dot, body, close);
  const list = stack();
  list.append(toast);
  while (list.children.length > MAX_VISIBLE) list.firstElementChild.remove();

  setTimeout(() => dismiss(toast), LIFETIME_MS[kind] ?? LIFETIME_MS[ToastKind.info]);
  return toast;
}
