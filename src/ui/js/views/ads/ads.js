// Ads: the captured ads, newest first, optionally only the suspicious ones,
// with their screenshots, a hundred at a time with older ones loaded on
// request; selected ads are deleted together with their stored screenshots.

import { call } from "../../shell/bridge.js";
import { busy, h, isBusy, Tone } from "../../shared/dom.js";
import { confirmDialog, leavable, backendLoadProblem, callout, panel, plural } from "../../shared/kit.js";
import { sessionGet, sessionSet } from "../../shell/session.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { adRow } from "./row.js";

const FILTER_KEY = "tavro.ads.suspicious";
// The program answers with at most this many ads a call; a full page means
// there may be older ones.
const PAGE = 100;

export const stylesheet = new URL("ads.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  let ads = [];
  let older = false; // the last page was full: older ads may follow
  let loads = 0;
  // Selected ads by the text of their id, each with the id as the program gave it.
  const selected = new Map();

  const filter = h("input", { type: "checkbox", id: "ads-suspicious", checked: sessionGet(FILTER_KEY) === "1" });
  const refresh = h("button.btn.secondary", { type: "button", id: "ads-refresh" }, "Refresh");
  const remove = h("button.btn.danger", { type: "button", id: "ads-delete", disabled: true }, "Delete selected");
  const all = h("input", { type: "checkbox", id: "ads-select-all", "aria-label": "Select every ad shown" });
  const count = h("p.sub", { id: "ads-count" }, "Loading…");
  const summary = h("div", { id: "ads-summary" });
  const problem = h("div");
  const rows = h("tbody", { id: "ads-rows" });
  const empty = h("p.empty", { hidden: true });
  const more = h("button.btn.secondary", { type: "button", id: "ads-more", hidden: true }, "Load older ads");
  const table = h(
    "table.table.ads-table",
    { hidden: true },
    h(
      "thead",
      {},
      h(
        "tr",
        {},
        h("th.cell-select", {}, all),
        h("th", {}, "Screenshot"),
        h("th", {}, "Ad"),
        h("th", {}, "Found"),
        h("th", {}, "Flag"),
      ),
    ),
    rows,
  );

  const head = panel(
    {
      id: "ads-panel",
      title: "Captured ads",
      actions: [h("label.check", {}, filter, h("span", {}, "Suspicious only")), refresh, remove],
    },
    h("div.panel-body.stack", {}, summary, problem, table, empty, h("div.ads-more", {}, more)),
  );
  head.querySelector(".panel-head > div").append(count);
  el.append(h("div.data-view.ads", {}, head));

  const selectable = () => ads.filter((ad) => ad.id !== null && ad.id !== undefined && ad.id !== "");

  function updateSelection() {
    const n = selected.size;
    const total = selectable().length;
    all.checked = total > 0 && n === total;
    all.indeterminate = n > 0 && n < total;
    all.disabled = total === 0;
    if (!isBusy(remove)) remove.disabled = n === 0;
    remove.textContent = n > 0 ? `Delete ${plural(n, "ad")}` : "Delete selected";
  }

  function render() {
    const suspicious = filter.checked;
    rows.replaceChildren(
      ...ads.map((ad) => {
        const key = String(ad.id);
        return adRow(ad, {
          checked: selected.has(key),
          onSelect(on) {
            if (on) selected.set(key, ad.id);
            else selected.delete(key);
            rows.querySelector(`tr[data-id="${CSS.escape(key)}"]`)?.classList.toggle("selected", on);
            updateSelection();
          },
        });
      }),
    );
    table.hidden = ads.length === 0;
    empty.hidden = ads.length > 0;
    empty.textContent = suspicious ? "No suspicious ads." : "No ads captured yet.";
    const what = suspicious ? plural(ads.length, "suspicious ad") : plural(ads.length, "ad");
    count.textContent = older ? `The newest ${what}; older ones load below.` : `${what}, newest first.`;
    more.hidden = !older;
    updateSelection();
  }

  async function load() {
    const mine = ++loads;
    const result = await call.quiet("get_ads", filter.checked);
    // A later load (the filter switched meanwhile) has the say.
    if (left() || mine !== loads) return;
    if (!result.ok) {
      ads = [];
      older = false;
      more.hidden = true;
      selected.clear();
      table.hidden = true;
      empty.hidden = true;
      count.textContent = "";
      problem.replaceChildren(backendLoadProblem(result, { navigate, retry: () => busy(refresh, load) }));
      updateSelection();
      return;
    }
    problem.replaceChildren();
    ads = Array.isArray(result.ads) ? result.ads : [];
    older = ads.length >= PAGE;
    const shown = new Set(ads.map((ad) => String(ad.id)));
    for (const key of [...selected.keys()]) if (!shown.has(key)) selected.delete(key);
    render();
  }

  // The next page after the ads shown. An ad found meanwhile pushes the rest
  // down by one, so a row already shown may come again: it is left out.
  async function loadOlder() {
    const mine = loads;
    const result = await call("get_ads", filter.checked, ads.length);
    if (left() || mine !== loads || !result.ok) return;
    const page = Array.isArray(result.ads) ? result.ads : [];
    const shown = new Set(ads.map((ad) => String(ad.id)));
    ads = ads.concat(page.filter((ad) => !shown.has(String(ad.id))));
    older = page.length >= PAGE;
    render();
  }

  more.addEventListener("click", () => busy(more, loadOlder));

  all.addEventListener("change", () => {
    selected.clear();
    if (all.checked) for (const ad of selectable()) selected.set(String(ad.id), ad.id);
    render();
  });

  filter.addEventListener("change", () => {
    sessionSet(FILTER_KEY, filter.checked ? "1" : "0");
    summary.replaceChildren();
    busy(refresh, load);
  });

  refresh.addEventListener("click", () => {
    summary.replaceChildren();
    busy(refresh, load);
  });

  remove.addEventListener("click", async () => {
    const ids = [...selected.values()];
    if (ids.length === 0) return;
    const sure = await confirmDialog({
      title: `Delete ${plural(ids.length, "ad")}?`,
      text: "The rows and their stored screenshots are removed from the backend. This cannot be undone.",
      confirm: "Delete",
      danger: true,
    });
    if (!sure || left()) return;
    await busy(remove, async () => {
      const result = await call("delete_ads", ids);
      if (!result.ok || left()) return;
      showToast(`Deleted ${plural(result.deleted, "ad")}.`, ToastKind.ok);
      summary.replaceChildren(deletionSummary(result));
      // Taken out where they are, so older ads already loaded stay in view.
      const gone = new Set(ids.map(String));
      ads = ads.filter((ad) => !gone.has(String(ad.id)));
      selected.clear();
      render();
    });
    updateSelection();
  });

  load();
});

function deletionSummary({ deleted, images_deleted: removed, images_failed: failed, image_count: images }) {
  const shots =
    images === 0
      ? "They had no stored screenshots."
      : `${removed} of ${plural(images, "stored screenshot")} removed${failed > 0 ? `; ${failed} could not be removed (already gone or not permitted)` : ""}.`;
  return callout(failed > 0 ? Tone.warn : Tone.ok, `Deleted ${plural(deleted, "ad")}. ${shots}`, {
    dataset: { deleted: String(deleted), imagesDeleted: String(removed), imagesFailed: String(failed), imageCount: String(images) },
  });
}
