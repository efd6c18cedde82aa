// One row of the ads table: selection box, screenshot thumbnail (a carousel
// shows its first slide and how many there are), the ad itself, when it was
// found and whether it looks suspicious. The thumbnail opens the screenshots
// large, beside every column the row carries.

import { call } from "../../shell/bridge.js";
import { h } from "../../shared/dom.js";
import { stamp } from "../../shared/time.js";
import { openLightbox } from "../../shared/lightbox.js";

// Columns that the table shows in places of their own.
const SCREENSHOT_COLUMNS = new Set(["screenshot_url", "screenshot_urls"]);

// A screenshot can be shown when it is a link; a bare storage path (its
// signing failed) cannot be fetched from here.
const isLink = (value) => typeof value === "string" && /^https?:\/\//i.test(value);

/** The ad's screenshots in slide order: the carousel's slides, else the one screenshot. */
export function screenshots(ad) {
  if (Array.isArray(ad.screenshot_urls) && ad.screenshot_urls.length > 0) return ad.screenshot_urls;
  return ad.screenshot_url ? [ad.screenshot_url] : [];
}

function text(value) {
  if (value === null || value === undefined || value === "") return "—";
  if (typeof value === "boolean") return value ? "yes" : "no";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

// How the lightbox names the columns of an ad row; the column's own name is
// kept in the label's tooltip.
const COLUMN_LABELS = {
  id: "ID",
  found_at: "Found",
  suspicious: "Suspicious",
  advertiser: "Advertiser",
  caption: "Caption",
  cta: "Call to action",
  landing_url: "Landing page",
  reason: "Why suspicious",
};

/** A column the table above does not know: "ad_format" → "Ad format". */
export function columnLabel(key) {
  if (COLUMN_LABELS[key]) return COLUMN_LABELS[key];
  const words = String(key).replace(/_/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : String(key);
}

/** Every column of the row, in the row's order, screenshots aside. */
function details(ad) {
  return h(
    "table.table.facts.ad-facts",
    {},
    h(
      "tbody",
      {},
      Object.entries(ad)
        .filter(([key]) => !SCREENSHOT_COLUMNS.has(key))
        .map(([key, value]) =>
          h(
            "tr",
            { dataset: { column: key } },
            h("th", { scope: "row", title: key }, columnLabel(key)),
            h("td", {}, key === "found_at" && typeof value === "string" ? h("span", { title: value }, stamp(value)) : text(value)),
          ),
        ),
    ),
  );
}

function open(ad, start = 0) {
  const shots = screenshots(ad);
  const name = ad.advertiser ? String(ad.advertiser) : "Ad";
  openLightbox({
    title: name,
    slides: (shots.length ? shots : [null]).map((shot, i) => ({
      src: isLink(shot) ? shot : null,
      alt: shots.length > 1 ? `${name}, slide ${i + 1} of ${shots.length}` : `${name}, screenshot`,
    })),
    start,
    details: details(ad),
  });
}

function thumbnail(ad) {
  const shots = screenshots(ad);
  const first = shots[0];
  const face = isLink(first)
    ? h("img.thumb-image", { src: first, alt: "", loading: "lazy", decoding: "async" })
    : // A soft hyphen: in the narrow thumbnail the word breaks where a reader expects it.
      h("span.thumb-missing", {}, shots.length ? "Link unavailable" : "No screen\u00adshot");
  if (face.tagName === "IMG") {
    face.addEventListener("error", () => face.replaceWith(h("span.thumb-missing", {}, "Did not load")), { once: true });
  }
  return h(
    "button.thumb",
    {
      type: "button",
      title: shots.length > 1 ? "Show the slides" : "Show large",
      dataset: { slides: String(shots.length) },
      onclick: () => open(ad),
    },
    face,
    shots.length > 1 && h("span.thumb-badge", {}, `${shots.length} slides`),
  );
}

function landing(url) {
  if (!isLink(url)) return null;
  // Opened by the program in the user's browser: the window itself stays on this page.
  return h(
    "button.link-button.landing",
    { type: "button", title: url, onclick: () => call("open_url", url) },
    url.replace(/^https?:\/\//i, ""),
  );
}

/** The table row of `ad`; `onSelect(checked)` follows its selection box. */
export function adRow(ad, { checked, onSelect }) {
  const selectable = ad.id !== null && ad.id !== undefined && ad.id !== "";
  const box = h("input", {
    type: "checkbox",
    checked,
    disabled: !selectable,
    "aria-label": `Select ${ad.advertiser ?? "this ad"}`,
    dataset: { select: "" },
    onchange: (event) => onSelect(event.target.checked),
  });
  const found = typeof ad.found_at === "string" ? h("span", { title: ad.found_at }, stamp(ad.found_at)) : "—";
  return h(
    "tr",
    { dataset: { id: selectable ? String(ad.id) : "", suspicious: String(Boolean(ad.suspicious)) }, class: checked ? "selected" : "" },
    h("td.cell-select", {}, box),
    h("td.cell-thumb", {}, thumbnail(ad)),
    h(
      "td.cell-ad",
      {},
      h("div.ad-advertiser", {}, ad.advertiser ? String(ad.advertiser) : h("span.faint", {}, "Unknown advertiser")),
      ad.caption && h("p.ad-caption", {}, String(ad.caption)),
      (ad.cta || isLink(ad.landing_url)) && h("div.row.ad-links", {}, ad.cta && h("span.pill", {}, String(ad.cta)), landing(ad.landing_url)),
    ),
    h("td.cell-found.mono", {}, found),
    h(
      "td.cell-flag",
      {},
      ad.suspicious ? h("span.pill.bad", {}, "Suspicious") : h("span.faint", {}, "—"),
      ad.suspicious && ad.reason && h("p.hint.ad-reason", {}, String(ad.reason)),
    ),
  );
}
