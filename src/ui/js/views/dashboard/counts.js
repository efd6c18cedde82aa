// Today's numbers: the ads and the codes stored in the backend since
// midnight, as the backend counts them. A run that keeps its results on this
// Mac adds nothing here, so the labels say "stored".

import { call } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { backendOff, explainBackendFailure } from "../../shared/kit.js";

export function countsPanel({ navigate }) {
  const value = (id) => h("span.today-value.mono", { id }, "…");
  const ads = value("dash-ads-today");
  const codes = value("dash-codes-today");
  const note = h("p.hint.counts-note", { id: "dash-counts-note", hidden: true });
  const refresh = h("button.btn.secondary.small", { type: "button", id: "dash-counts-refresh" }, "Refresh");

  // One row: the numbers beside the title, so the first screen keeps its room.
  const el = h(
    "section.panel.today",
    { id: "today" },
    h(
      "div.today-row",
      {},
      h("h2", { title: "Stored in the backend since midnight" }, "Today"),
      h("div.today-stat", { dataset: { count: "ads" } }, ads, h("span.stat-label", {}, "ads stored")),
      h("div.today-stat", { dataset: { count: "codes" } }, codes, h("span.stat-label", {}, "codes stored")),
      refresh,
    ),
    note,
  );

  let disposed = false;
  // What the run has found so far: today's numbers are asked for again when it changes.
  let found = null;

  async function load() {
    const result = await call.quiet("get_dashboard_counts");
    if (disposed) return;
    ads.textContent = result.ok ? String(result.ads_today ?? "—") : "—";
    codes.textContent = result.ok ? String(result.codes_today ?? "—") : "—";
    note.hidden = result.ok;
    if (result.ok) return;
    if (backendOff(result)) {
      note.replaceChildren(
        "The backend keys are not set, so there is nothing to count yet. ",
        h("button.exact-link", { type: "button", onclick: () => navigate("settings") }, "Open Settings"),
      );
    } else {
      explainBackendFailure(note, result, { navigate, lead: "The backend did not answer: " });
    }
  }

  refresh.addEventListener("click", () => busy(refresh, load));
  load();

  return {
    el,
    /** The tool slot of the latest status. */
    update(tool) {
      const t = tool ?? {};
      const now = `${t.run_id}:${t.ads_found ?? 0}:${t.tavro_code ?? ""}:${t.running}`;
      if (found !== null && now !== found) load();
      found = now;
    },
    dispose() {
      disposed = true;
    },
  };
}
