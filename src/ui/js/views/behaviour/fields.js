// The behaviour settings as the page shows them: label, unit and group of
// each key, and one form row per setting.
//
// A key's type is that of its default. JSON does not keep 9.0 apart from 9,
// so the keys holding reals are known here; a key this table does not know
// (a newer program) is typed from its default's JavaScript value.

import { h } from "../../shared/dom.js";

const S = "s";
// [label, type, unit]
const KNOWN = {
  dwell_min: ["Dwell on a video, shortest", "real", S],
  dwell_max: ["Dwell on a video, longest", "real", S],
  swipe_duration_min: ["Swipe duration, shortest", "real", S],
  swipe_duration_max: ["Swipe duration, longest", "real", S],
  swipe_jitter_px: ["Swipe jitter", "integer", "px"],
  post_swipe_delay_min: ["Delay after a swipe, shortest", "real", S],
  post_swipe_delay_max: ["Delay after a swipe, longest", "real", S],
  long_pause_every_min: ["Long pause every, fewest", "integer", "videos"],
  long_pause_every_max: ["Long pause every, most", "integer", "videos"],
  long_pause_min: ["Long pause, shortest", "integer", S],
  long_pause_max: ["Long pause, longest", "integer", S],
  session_max_minutes: ["Longest session", "integer", "min"],
  carousel_capture: ["Capture carousel slides", "boolean"],
  carousel_max_slides: ["Slides per carousel, most", "integer", "slides"],
  carousel_delay_min: ["Delay between slides, shortest", "real", S],
  carousel_delay_max: ["Delay between slides, longest", "real", S],
  config_poll_videos: ["Re-read this config every", "integer", "videos"],
  capture_frames: ["Frames captured per ad", "integer", "frames"],
  browse_slideshows: ["Browse slideshows", "boolean"],
  browse_slideshow_chance: ["Chance to browse a slideshow", "real", "0–1"],
  browse_slideshow_max: ["Slideshow pages browsed, most", "integer", "pages"],
  like_niche_ads: ["Like ads of the niche", "boolean"],
  like_chance: ["Chance to like", "real", "0–1"],
  like_max_per_window: ["Likes per window, most", "integer", "likes"],
  like_window_minutes: ["Like window", "integer", "min"],
};

export const GROUPS = [
  { title: "Watching and swiping", keys: ["dwell_min", "dwell_max", "swipe_duration_min", "swipe_duration_max", "swipe_jitter_px", "post_swipe_delay_min", "post_swipe_delay_max"] },
  { title: "Pauses and sessions", keys: ["long_pause_every_min", "long_pause_every_max", "long_pause_min", "long_pause_max", "session_max_minutes"] },
  { title: "Carousels and capture", keys: ["carousel_capture", "carousel_max_slides", "carousel_delay_min", "carousel_delay_max", "config_poll_videos", "capture_frames"] },
  { title: "Slideshows and likes", keys: ["browse_slideshows", "browse_slideshow_chance", "browse_slideshow_max", "like_niche_ads", "like_chance", "like_max_per_window", "like_window_minutes"] },
];

const present = (value) => value !== null && value !== undefined;

/** The label a setting is shown under (its key when this table does not know it). */
export function labelOf(key) {
  return KNOWN[key]?.[0] ?? key;
}

export function typeOf(key, fallback) {
  if (KNOWN[key]) return KNOWN[key][1];
  if (typeof fallback === "boolean") return "boolean";
  return Number.isInteger(fallback) ? "integer" : "real";
}

/** A value as the settings are written: reals keep a decimal point (9.0). */
export function show(type, value) {
  if (!present(value)) return "—";
  if (type === "boolean") return value ? "on" : "off";
  if (type === "real" && typeof value === "number" && Number.isInteger(value)) return value.toFixed(1);
  return String(value);
}

// Reals step by hundredths; a stored value finer than that must still be
// accepted as it is, or the form would refuse to save anything else.
function realStep(value) {
  return typeof value === "number" && Math.abs(value * 100 - Math.round(value * 100)) > 1e-9 ? "any" : "0.01";
}

/**
 * One setting: its input (holding the stored value, else the default), the
 * stored value and the default beside it, a way back to the default, and a
 * place for an error about it. `changed()` runs on every edit.
 */
export function settingField(key, { fallback, stored, changed }) {
  const type = typeOf(key, fallback);
  const [label, , unit] = KNOWN[key] ?? [key, type, ""];
  const id = `cfg-${key}`;
  const start = present(stored) ? stored : fallback;
  const input =
    type === "boolean"
      ? h("input", { id, name: key, type: "checkbox", checked: Boolean(start) })
      : h("input.input.mono", {
          id,
          name: key,
          type: "number",
          required: true,
          min: "0",
          max: unit === "0–1" ? "1" : null,
          step: type === "integer" ? "1" : realStep(start),
          inputmode: type === "integer" ? "numeric" : "decimal",
          value: typeof start === "number" ? show(type, start) : "",
        });
  const read = () => (type === "boolean" ? input.checked : input.value.trim() === "" ? null : Number(input.value));
  const initial = read();
  const error = h("p.field-error", { hidden: true, role: "alert" });
  const useDefault = h("button.link-button.use-default", { type: "button", title: "Put the default back into the field" }, `default ${show(type, fallback)}`);
  const row = h(
    "div.setting",
    { dataset: { key, type } },
    type === "boolean"
      ? h("label.check.setting-label", { for: id }, input, h("span", {}, label))
      : h("label.setting-label", { for: id }, label),
    h("code.setting-key", {}, key),
    h("div.setting-input", {}, type === "boolean" ? null : input, unit && type !== "boolean" ? h("span.setting-unit", {}, unit) : null),
    h(
      "div.setting-values",
      {},
      h("span", { dataset: { stored: "" } }, present(stored) ? `stored ${show(type, stored)}` : "not stored"),
      useDefault,
    ),
    error,
  );

  const edited = () => {
    row.classList.toggle("changed", isChanged());
    clearError();
    changed();
  };
  function isChanged() {
    return read() !== initial;
  }
  function clearError() {
    error.hidden = true;
    error.replaceChildren();
    row.classList.remove("invalid");
    input.removeAttribute("aria-invalid");
  }

  input.addEventListener(type === "boolean" ? "change" : "input", edited);
  useDefault.addEventListener("click", () => {
    if (type === "boolean") input.checked = Boolean(fallback);
    else {
      input.step = type === "integer" ? "1" : realStep(fallback);
      input.value = show(type, fallback);
    }
    edited();
  });

  return {
    key,
    type,
    el: row,
    input,
    read,
    isChanged,
    clearError,
    /**
     * Marks the field wrong; `text` (when given) is written under it, and
     * `exact` (the program's own words) beside it.
     */
    setError(text, exact) {
      row.classList.add("invalid");
      input.setAttribute("aria-invalid", "true");
      error.hidden = !text;
      error.replaceChildren(text ?? "", exact ? h("code.field-exact", {}, exact) : "");
    },
  };
}
