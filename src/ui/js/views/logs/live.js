// The live log: every line of the tools, the setup steps, the WebDriverAgent
// launch and the program's own notes, read incrementally by index.
//
// Rendering stays cheap however fast a tool prints: each poll appends its
// lines as one fragment, the oldest rows leave the DOM beyond the log's own
// capacity, the source filter is pure CSS, and a search touches only the new
// lines (or, when the query changes, each row once).
//
// With several phones listed, each line names the phone it came from (its
// `phone` member; a line without one is the settings' phone's) and the log can
// be shown for one phone; the view feeds the status, which lists the phones.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { failureText, callout, panel } from "../../shared/kit.js";
import { clock } from "../../shared/time.js";
import { repeat } from "../../shell/poll.js";
import { LogSource } from "../../shared/vocabulary.js";
import { linePhone, phoneName, statusPhones } from "../../shared/phones.js";

// The program keeps this many entries; the page shows no more than that.
const MAX_LINES = 8000;
const SOURCES = [
  { src: LogSource.app, label: "App" },
  { src: LogSource.tool, label: "Tool" },
  { src: LogSource.setup, label: "Setup" },
  { src: LogSource.wda, label: "WebDriverAgent" },
];
const BUSY_POLL_MS = 300;
const IDLE_POLL_MS = 1000;
const FAILED_POLL_MS = 3000;

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export function liveLog() {
  const list = h("div.log-lines", { id: "live-log", role: "log", "aria-live": "off" });
  const scroller = h("div.log-scroll", {}, list);
  const empty = h("p.log-empty", {}, "Nothing logged yet.");
  const error = h("div");
  const count = h("span.hint", { id: "log-count" });

  const sourceBoxes = SOURCES.map(({ src, label }) =>
    h(
      "label.check.src-toggle",
      { dataset: { src } },
      h("input", { type: "checkbox", name: "src", value: src, checked: true }),
      h("span.src-chip", {}, label),
    ),
  );
  const ALL_PHONES = "";
  const phoneFilter = h("select.input.compact.log-phone-filter", { id: "log-phone", "aria-label": "Which phone's lines", hidden: true }, h("option", { value: ALL_PHONES }, "All phones"));
  const search = h("input.input.log-search", { id: "log-search", type: "search", placeholder: "Search the log", "aria-label": "Search the log" });
  const pause = h("button.btn.secondary.small", { type: "button", id: "log-pause", "aria-pressed": "false" }, "Pause");
  const follow = h("button.btn.secondary.small", { type: "button", id: "log-follow", "aria-pressed": "true" }, "Follow");
  const clear = h("button.btn.secondary.small", { type: "button", id: "log-clear" }, "Clear");

  const el = panel(
    { id: "live-log-panel", className: "live-log", title: "Live log", sub: "Tools, setup steps, WebDriverAgent and the program's own notes.", actions: [pause, follow, clear] },
    h("div.log-toolbar", {}, h("div.row.sources", {}, sourceBoxes, phoneFilter), search, count),
    error,
    h("div.log-frame", {}, scroller, empty),
  );

  // rows: { entry, el, hit } in index order; `hit` is whether the row
  // matches the current search (true when there is none). A gap marker (lines
  // the program dropped before this page read them) is a row without entry.
  // While paused, what arrives waits in `pending` in the same item form.
  let rows = [];
  let pending = [];
  let next = 0;
  let query = null;
  let following = true;
  let paused = false;
  let phones = []; // { id, name } of every listed phone, the settings' phone first
  let onlyPhone = ALL_PHONES;

  function paint(target, text) {
    if (!query) {
      target.textContent = text;
      return true;
    }
    const parts = [];
    let at = 0;
    for (const match of text.matchAll(query)) {
      parts.push(text.slice(at, match.index), h("mark", {}, match[0]));
      at = match.index + match[0].length;
    }
    if (parts.length === 0) {
      target.textContent = text;
      return false;
    }
    parts.push(text.slice(at));
    target.replaceChildren(...parts.filter((part) => part !== ""));
    return true;
  }

  function render(item) {
    if (item.gap) {
      const missed = item.gap;
      const text = `… ${missed} ${missed === 1 ? "line" : "lines"} left the program's log before this page read them …`;
      return { entry: null, el: h("div.log-line.log-gap", {}, text), hit: true };
    }
    const text = h("span.log-text");
    const tag = h("span.log-phone");
    const row = h(
      "div.log-line",
      { dataset: { src: item.src, i: String(item.i) } },
      h("span.log-time", {}, clock(item.t)),
      h("span.log-src", {}, item.src),
      tag,
      text,
    );
    const hit = paint(text, item.text);
    row.classList.toggle("miss", !hit);
    const shown = { entry: item, el: row, hit, tag, phone: null };
    placePhone(shown);
    return shown;
  }

  // Which phone a row is of, by the phones as listed now, and whether the phone filter keeps it.
  function placePhone(row) {
    row.phone = linePhone(row.entry, phones);
    row.el.dataset.phone = row.phone ?? "";
    row.tag.textContent = phoneName(row.phone, phones);
    row.el.classList.toggle("other-phone", onlyPhone !== ALL_PHONES && row.phone !== onlyPhone);
  }

  function placeEveryPhone() {
    for (const row of rows) if (row.entry) placePhone(row);
  }

  function overflows() {
    return scroller.scrollHeight > scroller.clientHeight;
  }

  function atBottom() {
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 4;
  }

  // Our own scrolling fires a scroll event later, possibly after the user has started to
  // scroll up; that event must not be taken for the user returning to the end.
  let ownScroll = false;
  function scrollToEnd() {
    const before = scroller.scrollTop;
    scroller.scrollTop = scroller.scrollHeight;
    if (scroller.scrollTop !== before) ownScroll = true;
  }

  function shownSources() {
    return new Set(sourceBoxes.map((box) => box.querySelector("input")).filter((input) => input.checked).map((input) => input.value));
  }

  function updateCount() {
    const shown = shownSources();
    let visible = 0;
    let total = 0;
    for (const row of rows) {
      if (!row.entry) continue;
      total += 1;
      if (row.hit && shown.has(row.entry.src) && (onlyPhone === ALL_PHONES || row.phone === onlyPhone)) visible += 1;
    }
    empty.hidden = rows.length > 0;
    const held = pending.length ? ` · ${pending.length} new while paused` : "";
    count.textContent = visible === total ? `${total} ${total === 1 ? "line" : "lines"}${held}` : `${visible} of ${total} lines${held}`;
  }

  // One fragment per batch; beyond MAX_LINES the oldest rows leave the DOM.
  function append(items) {
    const batch = items.length > MAX_LINES ? items.slice(-MAX_LINES) : items;
    if (batch.length === 0) return;
    const fresh = batch.map(render);
    const fragment = document.createDocumentFragment();
    for (const row of fresh) fragment.append(row.el);
    list.append(fragment);
    rows.push(...fresh);
    const excess = rows.length - MAX_LINES;
    if (excess > 0) {
      for (const row of rows.slice(0, excess)) row.el.remove();
      rows = rows.slice(excess);
    }
    if (following) scrollToEnd();
  }

  function take(result) {
    const lines = Array.isArray(result.lines) ? result.lines : [];
    const items = lines.length > 0 && next > 0 && lines[0].i > next + 1 ? [{ gap: lines[0].i - next - 1 }, ...lines] : lines;
    if (Number.isInteger(result.next)) next = result.next;
    if (paused) {
      pending.push(...items);
      if (pending.length > MAX_LINES) pending = pending.slice(-MAX_LINES);
    } else {
      append(items);
    }
    return lines.length;
  }

  const poll = repeat(async () => {
    const result = await call.quiet("get_live_log", next);
    if (!result.ok) {
      error.replaceChildren(callout(Tone.bad, ["Live log unavailable: ", failureText(result)], { className: "log-error" }));
      return FAILED_POLL_MS;
    }
    error.replaceChildren();
    const got = take(result);
    updateCount();
    return got > 0 ? BUSY_POLL_MS : IDLE_POLL_MS;
  });

  // Source filter: the list's data-hide names the hidden sources; CSS does the rest.
  for (const box of sourceBoxes) {
    box.querySelector("input").addEventListener("change", () => {
      const shown = shownSources();
      list.dataset.hide = SOURCES.map(({ src }) => src).filter((src) => !shown.has(src)).join(" ");
      updateCount();
      if (following) scrollToEnd();
    });
  }

  phoneFilter.addEventListener("change", () => {
    onlyPhone = phoneFilter.value;
    placeEveryPhone();
    updateCount();
    if (following) scrollToEnd();
  });

  // The phones as the status lists them: names on the lines and the filter's choices follow it.
  function takePhones(status) {
    if (!status?.ok) return;
    const listed = statusPhones(status).map(({ id, name }) => ({ id, name }));
    if (JSON.stringify(listed) === JSON.stringify(phones)) return;
    phones = listed;
    const several = phones.length > 1;
    list.classList.toggle("several-phones", several);
    phoneFilter.hidden = !several;
    // A phone no longer listed is no longer a choice: the log shows every phone again.
    if (!several || !phones.some((phone) => phone.id === onlyPhone)) onlyPhone = ALL_PHONES;
    phoneFilter.replaceChildren(h("option", { value: ALL_PHONES }, "All phones"), ...phones.map((phone) => h("option", { value: phone.id }, phone.name)));
    phoneFilter.value = onlyPhone;
    placeEveryPhone();
    updateCount();
  }

  let searchTimer = null;
  search.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      const text = search.value.trim();
      query = text ? new RegExp(escapeRegExp(text), "giu") : null;
      list.classList.toggle("searching", Boolean(query));
      for (const row of rows) {
        if (!row.entry) continue;
        row.hit = paint(row.el.lastElementChild, row.entry.text);
        row.el.classList.toggle("miss", !row.hit);
      }
      updateCount();
      if (following) scrollToEnd();
    }, 120);
  });

  function setFollowing(on) {
    following = on;
    follow.setAttribute("aria-pressed", String(on));
    if (on) scrollToEnd();
  }
  follow.addEventListener("click", () => setFollowing(!following));
  // Scrolling up to read stops following; scrolling back to the end resumes it.
  scroller.addEventListener("wheel", (event) => {
    if (event.deltaY < 0 && following && overflows()) setFollowing(false);
  });
  scroller.addEventListener("scroll", () => {
    if (ownScroll) {
      ownScroll = false;
      return;
    }
    if (!following && overflows() && atBottom()) setFollowing(true);
  });

  pause.addEventListener("click", () => {
    paused = !paused;
    pause.setAttribute("aria-pressed", String(paused));
    pause.textContent = paused ? "Resume" : "Pause";
    if (!paused) {
      const held = pending;
      pending = [];
      append(held);
    }
    updateCount();
  });

  clear.addEventListener("click", () =>
    busy(clear, () =>
      // Held against the poll, so no answer from before the clear lands after it.
      poll.exclusive(async () => {
        const result = await call("clear_live_log");
        if (!result.ok) return;
        list.replaceChildren();
        rows = [];
        pending = [];
        updateCount();
        showToast("Live log cleared.", ToastKind.ok);
      }),
    ),
  );

  updateCount();

  return {
    el,
    /** The latest status: the listed phones. */
    update: takePhones,
    dispose() {
      poll.stop();
      clearTimeout(searchTimer);
    },
  };
}
