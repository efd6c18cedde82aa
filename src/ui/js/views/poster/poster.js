// Poster: the photo poster's preferences, the queue of its folder, and its
// launch. In the program's window the folder comes from the system's folder
// picker; in a browser it is typed and checked. Either way the folder in use
// is the one the program keeps (the picker stores it; a checked or started
// folder is stored here), so Flows and the Dashboard speak of the same one.
// The queue is read again whenever a poster run ends.

import { call, inWindow } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { checkbox, leavable, loadProblem, callout, panel, plural } from "../../shared/kit.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { CODE_PERIODS, DEFAULT_CODE_PERIOD } from "../../shared/time.js";
import { onRunEnd } from "../../shared/run-end.js";
import { mayStartTool } from "../../shared/phonelink.js";
import { keepTyped } from "../../shell/session.js";
import { PostKind, Rig, RunName, RunTitle } from "../../shared/vocabulary.js";

const POSTER_ONLY_PERIOD = 180;


function queuePanel(rescan) {
  const refresh = h("button.btn.secondary.small", { type: "button", id: "poster-rescan" }, "Refresh");
  refresh.addEventListener("click", () => busy(refresh, rescan));
  const state = h("div", { id: "poster-queue-state" });
  const rows = h("tbody", { id: "poster-items" });
  const table = h(
    "table.table.queue-table",
    { hidden: true },
    h("thead", {}, h("tr", {}, h("th", {}, "Item"), h("th", {}, "Kind"), h("th", {}, "Images"))),
    rows,
  );
  const el = panel({ id: "poster-queue", title: "Queue", sub: "What the poster has left to post, in posting order.", actions: [refresh] }, h("div.panel-body.stack", {}, state, table));

  /** `status`: the folder's poster status; `folder`: the folder it is of. */
  function update({ status, folder }) {
    const items = Array.isArray(status?.items) ? status.items : [];
    rows.replaceChildren(
      ...items.map((item) =>
        h(
          "tr",
          { dataset: { item: item.name } },
          h("td", {}, item.name),
          h("td", {}, item.kind === PostKind.carousel ? h("span.pill", {}, "Carousel") : "Photo"),
          h("td.mono", {}, String(item.images)),
        ),
      ),
    );
    table.hidden = items.length === 0;
    let said;
    if (!folder) said = [Tone.idle, "No folder chosen yet."];
    else if (!status?.valid) said = [Tone.bad, status?.error ? `The folder could not be read: ${status.error}` : "Not a folder on this computer."];
    else if (items.length === 0) said = [Tone.warn, "Nothing left to post in this folder."];
    else said = [Tone.ok, `${plural(status.unposted, "item")} to post.`];
    const [kind, text] = said;
    state.replaceChildren(callout(kind, text, { dataset: { state: kind }, contentId: "poster-unposted" }));
  }

  // It holds nothing: Refresh asks the view to scan again.
  return { el, update, dispose() {} };
}

export const stylesheet = new URL("poster.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  const windowed = inWindow();
  const queue = queuePanel(() => scan());

  const folder = h("input.input.mono", {
    id: "poster-folder",
    name: "folder",
    type: "text",
    spellcheck: false,
    readOnly: windowed,
    placeholder: windowed ? "No folder chosen" : "/path/to/the/image/folder",
  });
  const choose = windowed
    ? h("button.btn.secondary", { type: "button", id: "poster-choose" }, "Choose…")
    : h("button.btn.secondary", { type: "button", id: "poster-check" }, "Check");
  const duration = h(
    "select.input",
    { id: "poster-duration", name: "duration" },
    CODE_PERIODS.map((days) => h("option", { value: String(days) }, `${days} days`)),
  );
  const save = h("button.btn.secondary", { type: "button", id: "poster-save" }, "Save preferences");
  const start = h("button.btn.primary", { type: "submit", id: "poster-start" }, "Start poster");
  const missing = h("div");
  const problem = h("div");

  const form = h(
    "form",
    { id: "poster-form", autocomplete: "off", hidden: true },
    h(
      "div.panel-body.form",
      {},
      missing,
      h(
        "div.field",
        {},
        h("label", { for: "poster-folder" }, "Image folder"),
        h("div.row", {}, folder, choose),
        h("p.hint", {}, "Photos directly in it, and carousels as subfolders of images. Posted items move into its used folder."),
      ),
      h(
        "div.form-pair",
        {},
        h(
          "div.field",
          {},
          h("label", { for: "poster-count" }, "Items to post"),
          h("input.input", { id: "poster-count", name: "count", type: "number", min: "1", step: "1", required: true, inputmode: "numeric" }),
        ),
        h("div.field", {}, h("label", { for: "poster-duration" }, "Code period"), duration),
      ),
      h(
        "div.field",
        {},
        h("label", { for: "poster-caption" }, "Caption"),
        h("textarea.input.caption", { id: "poster-caption", name: "caption", rows: 2, placeholder: "Used when an item has no caption file of its own (optional)" }),
      ),
      h(
        "div.checks",
        {},
        checkbox("use_sidecars", "Use caption files", { id: "poster-sidecars", hint: "A photo's .txt beside it, a carousel's caption.txt inside it." }),
        checkbox("grab_code", "Grab a code after posting", { id: "poster-grab-code" }),
        checkbox("publish", "Publish", { id: "poster-publish", hint: "Off: the post is saved as a draft." }),
      ),
    ),
    h("footer.panel-foot", {}, h("p.hint", {}, "Starting keeps the folder; the rest waits for Save."), save, start),
  );

  el.append(
    h(
      "div.data-view.poster",
      {},
      h("div.view-grid", {}, panel({ id: "poster-prefs", title: RunTitle[RunName.poster], sub: "Posts images from a folder through the phone." }, problem, form), queue.el),
    ),
  );

  const grab = form.elements.grab_code;
  const syncDuration = () => {
    duration.disabled = !grab.checked;
  };
  grab.addEventListener("change", syncDuration);
  // What is typed and not saved yet outlives a visit to another view and a reload.
  const typed = keepTyped(form, "tavro.form.poster-form");

  // The form's values as the program keeps them: count as text, like its default.
  function values() {
    return {
      folder: folder.value.trim(),
      count: form.elements.count.value.trim(),
      caption: form.elements.caption.value,
      use_sidecars: form.elements.use_sidecars.checked,
      duration: Number(duration.value),
      grab_code: grab.checked,
      publish: form.elements.publish.checked,
    };
  }

  function fill(prefs) {
    folder.value = typeof prefs.folder === "string" ? prefs.folder : "";
    form.elements.count.value = String(prefs.count ?? "1");
    form.elements.caption.value = typeof prefs.caption === "string" ? prefs.caption : "";
    form.elements.use_sidecars.checked = Boolean(prefs.use_sidecars);
    form.elements.publish.checked = Boolean(prefs.publish);
    grab.checked = Boolean(prefs.grab_code);
    // The code grabber's periods are the ones offered; 180 days, which the
    // poster alone also takes, stays on offer while it is the stored choice.
    const stored = Number(prefs.duration);
    for (const option of [...duration.options]) if (!CODE_PERIODS.includes(Number(option.value))) option.remove();
    if (stored === POSTER_ONLY_PERIOD) duration.append(h("option", { value: String(stored) }, `${stored} days`));
    duration.value = CODE_PERIODS.includes(stored) || stored === POSTER_ONLY_PERIOD ? String(stored) : String(DEFAULT_CODE_PERIOD);
    syncDuration();
  }

  async function load() {
    const result = await call.quiet("get_poster_prefs");
    if (left()) return;
    if (!result.ok) {
      form.hidden = true;
      problem.replaceChildren(h("div.panel-body", {}, loadProblem(result, { navigate, retry: load })));
      return;
    }
    problem.replaceChildren();
    form.hidden = false;
    fill(result.prefs ?? {});
    typed.restore();
    syncDuration();
    queue.update({ status: result.status, folder: folder.value.trim() });
    missing.replaceChildren(
      ...(result.poster_exists
        ? []
        : [
            callout(Tone.warn, `${Rig.scripts[RunName.poster]} is not in the tools folder, so the poster cannot start. Check the tools folder in Settings.`, { id: "poster-missing" }),
          ]),
    );
    start.disabled = !result.poster_exists;
  }

  choose.addEventListener("click", () =>
    busy(choose, async () => {
      if (windowed) {
        const result = await call("pick_poster_folder");
        // A cancelled picker keeps the folder as it was.
        if (!result.ok || left() || !result.folder) return;
        folder.value = result.folder;
        queue.update({ status: result.status, folder: result.folder });
      } else {
        await scan({ keep: true });
      }
    }),
  );

  // A checked folder that is there becomes the one in use, as a picked one does.
  async function scan({ keep = false } = {}) {
    const path = folder.value.trim();
    const result = await call("poster_folder_status", path);
    if (!result.ok || left()) return;
    queue.update({ status: result.status, folder: path });
    if (keep && result.status?.valid) await keepFolder(path);
  }

  // Only the folder is stored: the other preferences wait for Save.
  async function keepFolder(path) {
    if (windowed) return;
    await call("save_poster_prefs", { folder: path });
  }
  // Enter never starts the poster by accident: in the typed path it checks
  // the folder, in the other fields it does nothing (the caption takes it as a line break).
  form.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.target.tagName !== "INPUT") return;
    event.preventDefault();
    if (event.target === folder && !windowed) choose.click();
  });

  save.addEventListener("click", () => {
    if (!form.reportValidity()) return;
    busy(save, async () => {
      const result = await call("save_poster_prefs", values());
      if (!result.ok) return;
      typed.forget();
      showToast(`${RunTitle[RunName.poster]} preferences saved.`, ToastKind.ok);
    });
  });

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    const opts = values();
    busy(start, async () => {
      if (!(await mayStartTool("poster"))) return;
      const result = await call("start_poster", opts);
      if (!result.ok) return;
      await keepFolder(opts.folder);
      showToast(`${RunTitle[RunName.poster]} started on ${plural(Number(opts.count) || 1, "item")}. Its output is in the live log.`, ToastKind.ok);
    });
  });

  // A poster run changes the folder; an end that may have gone unheard may have too.
  const stopRunEnd = onRunEnd((run) => {
    if ((!run || run.name === RunName.poster) && folder.value.trim()) scan();
  });

  load();
  return { dispose: stopRunEnd };
});
