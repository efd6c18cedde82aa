// Building blocks shared by the views: panels, callouts (the inline message
// box), form controls, the view lifecycle helper, the confirmation dialog,
// and the callout a backend
// view shows in place of its data when the backend cannot answer. How times
// are written lives in time.js.
//
// The page's one component contract. A component — a panel or card a view
// builds — is a function that returns { el, update(data), dispose() }:
//   el             its element, placed by the view
//   update(data)   feeds it what it shows (a status answer, a part of one,
//                  the start-up facts…); left out when it has no input
//   dispose()      stops what it holds (timers, loops, observers) and makes
//                  answers arriving later touch nothing; a no-op only when it
//                  holds nothing
// It may offer more that its view asks of it (load(), unsaved(), start()…).
// A component never subscribes to the status poll, the events or the
// start-up facts itself, and never looks at el.isConnected: its view
// subscribes once, feeds it through update, and calls dispose when the user
// leaves (see views/dashboard/dashboard.js). What a component shows is kept
// in its own variables, never read back from its elements.

import { busy, h, Tone } from "./dom.js";
import { backendProblem } from "./backend-words.js";
import { inWords } from "./failure.js";
import { freshStatus } from "../shell/status.js";
import { ErrorCode } from "./vocabulary.js";

/** A panel with a head (title, subtitle, actions) and the given content. */
export function panel({ id, className = "", title, sub, actions = [] }, ...content) {
  return h(
    `section.panel${className ? `.${className}` : ""}`,
    { id },
    h(
      "header.panel-head",
      {},
      h("div", {}, h("h2", {}, title), sub && h("p.sub", {}, sub)),
      actions.length > 0 && h("div.actions", {}, actions),
    ),
    ...content,
  );
}

/**
 * A callout, the page's inline message box: a dot, what it says, and an
 * action (a button) after it. `kind` is a Tone (Tone.idle draws the plain
 * callout) and colours the dot too,
 * unless `dot` names another. `content` is a text or nodes, held in a div
 * (`contentTag`, e.g. "div.stack", with `contentId`); `id`, `className` and
 * `dataset` go on the callout itself. (A "notice" is the program's desktop
 * notification, shell/notices.js.)
 */
export function callout(kind, content, { action = null, id = null, className = "", dataset = null, dot = kind, contentTag = "div", contentId = null } = {}) {
  const classes = ["callout", kind === Tone.idle ? "" : kind, className].filter(Boolean).join(".");
  return h(`div.${classes}`, { id, dataset }, h(`span.dot.${dot}`), h(contentTag, { id: contentId }, content), action);
}

/** A labelled checkbox; `name` is also the option it stands for. */
export function checkbox(name, label, { checked = false, hint, id = null } = {}) {
  const input = h("input", { type: "checkbox", name, id, checked });
  return h("label.check", { title: hint }, input, h("span", {}, label));
}

/** A labelled whole-number input (0 or more); blank reads as 0. */
export function countField(name, label, { placeholder, hint, id }) {
  const input = h("input.input", { id, name, type: "number", min: "0", step: "1", inputmode: "numeric", placeholder });
  return h("div.field", {}, h("label", { for: id }, label), input, hint && h("p.hint", {}, hint));
}

/**
 * The value of a countField: an integer ≥ 0, or null when the text is not
 * one (the form's own validation message then tells the user why).
 */
export function countValue(input) {
  const text = input.value.trim();
  if (text === "") return input.validity.badInput ? null : 0;
  return /^\d+$/.test(text) ? Number(text) : null;
}

/** "1 ad", "3 ads": a count with its noun. */
export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

/**
 * The lifecycle of a view (see app.js) for views drawn by one function:
 * `build(el, context, left)` draws it, and `left()` turns true once the user
 * has moved on, so that answers arriving later touch nothing. `build` may
 * return hooks for this visit: { leave(), hasUnsavedWork(), dispose() }.
 */
export function leavable(build) {
  let current = null;
  return {
    mount(el, context) {
      const visit = { left: false, hooks: {} };
      current = visit;
      visit.hooks = build(el, context, () => visit.left) ?? {};
    },
    leave() {
      return current?.hooks.leave ? current.hooks.leave() : true;
    },
    hasUnsavedWork() {
      return Boolean(current?.hooks.hasUnsavedWork?.());
    },
    dispose() {
      if (!current) return;
      current.left = true;
      const { dispose } = current.hooks;
      current = null;
      dispose?.();
    },
  };
}

/**
 * The leave hooks of a view whose typed work would be lost by leaving:
 * `unsaved()` says what is typed and not saved and what leaving loses, in
 * the user's words, or null when nothing is. Leaving then asks first,
 * and a reload or close is held by the browser's own question (app.js).
 */
export function askBeforeLeaving(unsaved) {
  return {
    hasUnsavedWork: () => Boolean(unsaved()),
    async leave() {
      const what = unsaved();
      if (!what) return true;
      return confirmDialog({ title: "Leave without saving?", text: what, confirm: "Leave", danger: true });
    },
  };
}

/** Whether a failed result means the backend keys are not set yet. */
export function backendOff(result) {
  return result?.code === ErrorCode.env_missing;
}

/** The way to Settings while the backend keys are missing, headed by `text` (why there is nothing to show). */
export function backendOffCallout(text, { navigate }) {
  return callout(
    Tone.warn,
    [h("strong", {}, text), h("p.hint", {}, "Save the three backend keys in Settings under Backend keys, then come back here.")],
    {
      className: "load-problem",
      dataset: { problem: "backend-off" },
      action: h("button.btn.small", { type: "button", onclick: () => navigate("settings") }, "Open Settings"),
    },
  );
}

/**
 * What a view shows where its data would be when loading failed (`result`,
 * the failed answer): without backend keys, the way to Settings; otherwise
 * the error and Try again.
 */
export function loadProblem(result, { navigate, retry }) {
  if (backendOff(result)) return backendOffCallout(result.error, { navigate });
  return callout(Tone.bad, failureText(result), {
    className: "load-problem",
    dataset: { problem: "error" },
    action: retry && h("button.btn.small.secondary", { type: "button", onclick: retry }, "Try again"),
  });
}

/**
 * loadProblem for a read from the backend. The program keeps what the backend
 * last answered; once it says so, a refused key, a missing table or an
 * unreachable address is told in words with the way to Settings, and any
 * other failure as loadProblem tells it.
 */
export function backendLoadProblem(result, { navigate, retry }) {
  if (backendOff(result)) return backendOffCallout(result.error, { navigate });
  const content = h("div.stack");
  explainBackendFailure(content, result, { navigate });
  return callout(Tone.bad, content, {
    className: "load-problem",
    dataset: { problem: "backend" },
    action: retry && h("button.btn.small.secondary", { type: "button", onclick: retry }, "Try again"),
  });
}

/**
 * Fills `content` with why a backend call failed: the backend's state in
 * words when the program found a problem with it, else `lead` and the
 * failure. Until the program has answered, says that it is asking.
 */
export async function explainBackendFailure(content, result, { navigate, lead = "" }) {
  content.dataset.explained = "pending";
  content.replaceChildren(h("span.hint", {}, "Asking the program what the backend answered…"));
  const problem = backendProblem(await freshStatus());
  content.dataset.explained = problem ? "backend" : "failure";
  if (!problem) {
    content.replaceChildren(...[lead, failureText(result)].flat());
    return;
  }
  content.replaceChildren(
    h("span", {}, problem.sentence),
    " ",
    exactTextButton({ title: "The program's exact error", text: () => result.error }),
    navigate ? " " : "",
    navigate ? h("button.exact-link", { type: "button", dataset: { action: "open-settings" }, onclick: () => navigate("settings") }, "Open Settings") : "",
  );
}

/**
 * A failed result in the user's words, with the program's exact error one
 * click away when the words leave part of it out.
 */
export function failureText(result) {
  const words = inWords(result.error);
  if (words === result.error) return words;
  return [words, " ", exactTextButton({ title: "The program's exact error", text: () => result.error })];
}

/**
 * A panel around a table that is loaded whole: Refresh and a count in its
 * head, the table (hidden while empty), a text for the empty case, and the
 * place where a failed load says why. `name` makes the ids (NAME-panel,
 * NAME-rows, NAME-count, NAME-refresh); Refresh and Try again run `reload`.
 */
export function tablePanel({ name, title, sub, columns, empty: emptyText, reload, navigate, fromBackend = false }) {
  const refresh = h("button.btn.secondary.small", { type: "button", id: `${name}-refresh` }, "Refresh");
  const again = () => busy(refresh, reload);
  refresh.addEventListener("click", again);
  const count = h("span.hint", { id: `${name}-count` });
  const problem = h("div");
  const rows = h("tbody", { id: `${name}-rows` });
  const table = h(
    `table.table.${name}-table`,
    { hidden: true },
    h("thead", {}, h("tr", {}, columns.map((column) => h("th", {}, column)))),
    rows,
  );
  const empty = h("p.empty", { hidden: true }, emptyText);
  const el = panel({ id: `${name}-panel`, title, sub, actions: [count, refresh] }, h("div.panel-body.stack", {}, problem, table, empty));
  return {
    el,
    count,
    show(items) {
      problem.replaceChildren();
      rows.replaceChildren(...items);
      table.hidden = items.length === 0;
      empty.hidden = items.length > 0;
    },
    /** Shows why loading failed: `result` is the failed answer. */
    fail(result) {
      rows.replaceChildren();
      table.hidden = empty.hidden = true;
      count.textContent = "";
      const explain = fromBackend ? backendLoadProblem : loadProblem;
      problem.replaceChildren(explain(result, { navigate, retry: again }));
    },
  };
}

/**
 * Asks before something that cannot be undone. Resolves to true when the
 * user confirms, false on Cancel, Escape or a click beside the dialog.
 */
export function confirmDialog({ title, text, confirm = "OK", danger = false }) {
  return new Promise((resolve) => {
    const yes = h(`button.btn.${danger ? "danger" : "primary"}`, { type: "submit", value: "yes", dataset: { confirm: "yes" } }, confirm);
    const no = h("button.btn.secondary", { type: "button", dataset: { confirm: "no" } }, "Cancel");
    const dialog = h(
      "dialog.modal.confirm",
      { "aria-label": title },
      h("form", { method: "dialog" }, h("h2", {}, title), text && h("p.muted", {}, text), h("div.modal-actions", {}, no, yes)),
    );
    no.addEventListener("click", () => dialog.close("no"));
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog) dialog.close("no");
    });
    dialog.addEventListener("close", () => {
      dialog.remove();
      resolve(dialog.returnValue === "yes");
    });
    document.body.append(dialog);
    dialog.showModal();
    // A destructive choice is never the one Enter picks by accident.
    (danger ? no : yes).focus();
  });
}

/**
 * The exact text behind a message written for people (a program's error, a
 * tool's output line), one click away: a small dialog with the text as it
 * came and a Copy button.
 */
export function showExactText({ title, text }) {
  const close = h("button.btn.primary", { type: "submit", value: "close" }, "Close");
  const body = h("pre.exact-text.mono", {}, text);
  const dialog = h(
    "dialog.modal.confirm.exact",
    { "aria-label": title },
    h("form", { method: "dialog" }, h("h2", {}, title), body, h("div.modal-actions", {}, close)),
  );
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener("close", () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
}

/** A small link-like button that opens showExactText. */
export function exactTextButton({ title, text, label = "Show the exact text", id }) {
  return h("button.link-button.exact-link", { type: "button", id, onclick: () => showExactText({ title, text: text() }) }, label);
}
