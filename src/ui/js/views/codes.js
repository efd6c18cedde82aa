// Codes & posts: today's counts, the captured ad authorization codes with
// their used mark, and beside them what the poster posted recently.

import { call } from "../bridge.js";
import { busy, h } from "../dom.js";
import { backendOff, loadProblem, panel, plural, stamp } from "../kit.js";
import { copyButton } from "./codes/copy.js";
import { postsPanel } from "./codes/posts.js";

let teardown = null;

function countsStrip() {
  const value = (id) => h("div.stat-value", { id }, "…");
  const ads = value("count-ads-today");
  const codes = value("count-codes-today");
  const note = h("p.hint", { id: "counts-note", hidden: true });
  const el = h(
    "div.counts",
    {},
    h("div.stat", {}, h("div.stat-label", {}, "Ads today"), ads),
    h("div.stat", {}, h("div.stat-label", {}, "Codes today"), codes),
    note,
  );

  async function load() {
    const result = await call.quiet("get_dashboard_counts");
    ads.textContent = result.ok ? String(result.ads_today) : "—";
    codes.textContent = result.ok ? String(result.codes_today) : "—";
    // Without backend keys the codes panel says what to do; say it once.
    note.hidden = result.ok || backendOff(result.error);
    note.textContent = result.ok ? "" : `Today's counts are unavailable: ${result.error}`;
  }

  return { el, load };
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

export function mount(el, { navigate }) {
  let disposed = false;
  let codes = [];
  const counts = countsStrip();
  const refresh = h("button.btn.secondary.small", { type: "button", id: "codes-refresh" }, "Refresh");
  const count = h("span.hint", { id: "codes-count" });
  const problem = h("div");
  const rows = h("tbody", { id: "codes-rows" });
  const table = h(
    "table.table.codes-table",
    { hidden: true },
    h("thead", {}, h("tr", {}, h("th", {}, "Code"), h("th", {}, "Captured"), h("th", {}, "Used"))),
    rows,
  );
  const empty = h("p.empty", { hidden: true }, "No codes captured yet.");
  const codesPanel = panel(
    { id: "codes-panel", title: "Codes", sub: "Ad authorization codes, newest first.", actions: [count, refresh] },
    h("div.panel-body.stack", {}, problem, table, empty),
  );
  const posts = postsPanel({ navigate });

  el.append(h("div.data-view.codes", {}, counts.el, h("div.view-grid", {}, codesPanel, posts.el)));

  async function loadCodes() {
    const result = await call.quiet("get_codes");
    if (disposed) return;
    if (!result.ok) {
      table.hidden = empty.hidden = true;
      count.textContent = "";
      problem.replaceChildren(loadProblem(result.error, { navigate, retry: () => busy(refresh, reload) }));
      return;
    }
    problem.replaceChildren();
    codes = Array.isArray(result.codes) ? result.codes : [];
    rows.replaceChildren(...codes.map((code) => codeRow(code, tally)));
    table.hidden = codes.length === 0;
    empty.hidden = codes.length > 0;
    tally();
  }

  function tally() {
    const unused = codes.filter((code) => !code.used).length;
    count.textContent = codes.length ? `${plural(codes.length, "code")}, ${unused} unused` : "";
  }

  const reload = () => Promise.all([counts.load(), loadCodes()]);
  refresh.addEventListener("click", () => busy(refresh, reload));

  reload();
  posts.load();

  teardown = () => {
    disposed = true;
  };
}

export function unmount() {
  teardown?.();
  teardown = null;
}
