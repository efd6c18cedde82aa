// Toasts: short messages in the lower right corner. Errors stay longer than
// confirmations, and any toast can be dismissed by its close button.

const LIFETIME_MS = { error: 9000, ok: 3500, info: 5000 };
const MAX_VISIBLE = 4;
const DOT_FOR_KIND = { error: "bad", ok: "ok", info: "idle" };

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

/** Show `text` as a toast; kind is "error", "ok" or "info". */
export function showToast(text, kind = "info") {
  const toast = document.createElement("div");
  toast.className = `toast ${kind}`;
  if (kind === "error") toast.setAttribute("role", "alert");

  const dot = document.createElement("span");
  dot.className = `dot ${DOT_FOR_KIND[kind] ?? "idle"}`;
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

  setTimeout(() => dismiss(toast), LIFETIME_MS[kind] ?? LIFETIME_MS.info);
  return toast;
}
