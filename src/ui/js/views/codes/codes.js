// Codes & posts: today's counts, the captured ad authorization codes with
// their used mark, and beside them what the poster posted recently.

import { call } from "../../shell/bridge.js";
import { h } from "../../shared/dom.js";
import { backendOff, explainBackendFailure, leavable, plural, tablePanel } from "../../shared/kit.js";
import { stamp } from "../../shared/time.js";
import { copyButton } from "./copy.js";
import { postsPanel } from "./posts.js";

function countsStrip() {
  const value = (id) => h("div.stat-value", { id }, "…");
  const ads = value("count-ads-today");
  const codes = value("count-codes-today");
  const note = h("p.hint", { id: "counts-note", hidden: true });
  const el = h(
    "div.counts",
    {},
    h("div.stat", {}, h("div.stat-label", {}, "Ads stored today"), ads),
    h("div.stat", {}, h("div.stat-label", {}, "Codes stored today"), codes),
    note,
  );

  async function load() {
    const result = await call.quiet("get_dashboard_counts");
    ads.textContent = result.ok ? String(result.ads_today) : "—";
    codes.textContent = result.ok ? String(result.codes_today) : "—";
    // Without backend keys the codes panel says what to do; say it once.
    note.hidden = result.ok || backendOff(result);
    if (result.ok) note.replaceChildren();
    else explainBackendFailure(note, result, { lead: "Today's counts are unavailable: " });
  }

  // It holds nothing: an answer after leaving fills numbers nobody sees.
  return { el, load, dispose() {} };
}

function usedBox(code, onChange) {
  const box = h("input", {
    type: "checkbox",
    checked: Boolean(code.used),
    "aria-label": `Mark ${code.code ?? "this code"} used`,
    dataset: { used: "" },
  });
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    box.disabled = true;
    const result = await call("set_code_used", code.id, wanted);
    box.disabled = false;
    if (result.ok) {
      code.used = wanted;
      onChange(wanted);
    } else {
      box.checked = !wanted;
    }
  });
  return box;
}

function codeRow(code, changed) {
  const extra = [code.source, code.note].filter((part) => typeof part === "string" && part.trim() !== "");
  const row = h(
    "tr",
    { dataset: { id: String(code.id) }, class: code.used ? "used" : "" },
    h(
      "td",
      {},
      h(
        "div.row.code-cell",
        {},
        code.code ? h("code.code-text", {}, String(code.code)) : h("span.faint", {}, "no code"),
        code.code && copyButton(String(code.code)),
      ),
      extra.length > 0 && h("p.hint", {}, extra.join(" · ")),
    ),
    h("td.mono.nowrap", { title: code.captured_at ?? "" }, stamp(code.captured_at)),
    h(
      "td.cell-used",
      {},
      h(
        "label.check",
        {},
        usedBox(code, (used) => {
          row.classList.toggle("used", used);
          changed();
        }),
        h("span.sr-only", {}, "Used"),
      ),
    ),
  );
  return row;
}

export const stylesheet = new URL("codes.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  let codes = [];
  const counts = countsStrip();
  const view = tablePanel({
    name: "codes",
    title: "Codes",
    sub: "Ad authorization codes, newest first.",
    columns: ["Code", "Captured", "Used"],
    empty: "No codes captured yet.",
    reload: () => reload(),
    navigate,
    fromBackend: true,
  });
  const posts = postsPanel({ navigate });

  el.append(h("div.data-view.codes", {}, counts.el, h("div.view-grid", {}, view.el, posts.el)));

  async function loadCodes() {
    const result = await call.quiet("get_codes");
    if (left()) return;
    if (!result.ok) {
      view.fail(result);
      return;
    }
    codes = Array.isArray(result.codes) ? result.codes : [];
    view.show(codes.map((code) => codeRow(code, tally)));
    tally();
  }

  function tally() {
    const unused = codes.filter((code) => !code.used).length;
    // The list spans every day, unlike the counts above it.
    view.count.textContent = codes.length ? `${plural(codes.length, "code")} listed, all days · ${unused} unused` : "";
  }

  const reload = () => Promise.all([counts.load(), loadCodes()]);

  reload();
  posts.load();
  return {
    dispose() {
      counts.dispose();
      posts.dispose();
    },
  };
});
