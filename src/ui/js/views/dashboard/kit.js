// Building blocks shared by the Dashboard and Logs views: panels, form
// controls and the way times and durations are written.

import { h } from "../../dom.js";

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

const pad = (n) => String(n).padStart(2, "0");

/** Seconds since the Unix epoch as local wall-clock time, e.g. 14:03:09. */
export function clock(seconds) {
  const d = new Date(seconds * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** When: the clock alone for today, else the date and the clock. */
export function when(seconds) {
  const d = new Date(seconds * 1000);
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return `today ${clock(seconds)}`;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock(seconds)}`;
}

/** A length of time: 0:07, 12:34, 1:02:03. */
export function duration(seconds) {
  const total = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0 ? `${hours}:${pad(minutes)}:${pad(secs)}` : `${minutes}:${pad(secs)}`;
}
