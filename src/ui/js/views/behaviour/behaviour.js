// Behaviour: the config row the tools follow, each setting beside its
// stored value and its default. Save sends the settings that were changed,
// each with its min/max partner so the pair is always checked together;
// Reset puts every setting back to its default.

import { call } from "../../shell/bridge.js";
import { busy, h, isBusy } from "../../shared/dom.js";
import { askBeforeLeaving, confirmDialog, leavable, backendLoadProblem, panel, plural } from "../../shared/kit.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { GROUPS, labelOf, settingField } from "./fields.js";

// The program's refusal of a min/max pair: "{lo} must be ≤ {hi} ({lo value} > {hi value})".
const PAIR_ERROR = /^(\w+) must be ≤ (\w+) \(.*\)$/;

/** The partner of a min/max key (dwell_min ↔ dwell_max), when the defaults hold it. */
function partner(key, defaults) {
  const match = /^(.*)_(min|max)$/.exec(key);
  if (!match) return null;
  const other = `${match[1]}_${match[2] === "min" ? "max" : "min"}`;
  return other in defaults ? other : null;
}

export const stylesheet = new URL("behaviour.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  let fields = new Map();
  let defaults = {};

  const problem = h("div");
  const groups = h("div.setting-groups");
  const status = h("p.hint", { id: "behaviour-status" });
  // The form is long: its buttons sit in the panel's head, which stays in view.
  const save = h("button.btn.primary", { type: "submit", form: "behaviour-form", id: "behaviour-save", disabled: true }, "Save");
  const reset = h("button.btn.secondary", { type: "button", id: "behaviour-reset" }, "Reset to defaults");
  const form = h("form", { id: "behaviour-form", autocomplete: "off", hidden: true }, h("div.panel-body", {}, groups));
  const controls = [status, reset, save];
  const showForm = (shown) => {
    form.hidden = !shown;
    for (const control of controls) control.hidden = !shown;
  };
  showForm(false);
  el.append(
    h(
      "div.data-view.behaviour",
      {},
      panel(
        { id: "behaviour-panel", title: "Behaviour config", sub: "What the ad finder does on the phone. The tools read it again while they run.", actions: controls },
        problem,
        form,
      ),
    ),
  );

  const changedKeys = () => [...fields.values()].filter((field) => field.isChanged()).map((field) => field.key);

  function updateStatus() {
    const n = changedKeys().length;
    status.textContent = n ? `${plural(n, "setting")} changed.` : "No changes.";
    if (!isBusy(save)) save.disabled = n === 0;
  }

  function render(config, fallback) {
    defaults = fallback ?? {};
    const stored = config ?? {};
    fields = new Map();
    const changed = () => updateStatus();
    const field = (key) => {
      const made = settingField(key, { fallback: defaults[key], stored: stored[key], changed });
      fields.set(key, made);
      return made.el;
    };
    const known = new Set(GROUPS.flatMap((group) => group.keys));
    const sections = GROUPS.map((group) => ({ title: group.title, keys: group.keys.filter((key) => key in defaults) }));
    const others = Object.keys(defaults).filter((key) => !known.has(key));
    if (others.length) sections.push({ title: "Other settings", keys: others });
    groups.replaceChildren(
      ...sections
        .filter((section) => section.keys.length > 0)
        .map((section) => h("fieldset.setting-group", {}, h("legend", {}, section.title), section.keys.map(field))),
    );
    showForm(true);
    if (config === null || config === undefined) status.textContent = "No config is stored yet: the tools use the defaults.";
    else updateStatus();
    save.disabled = true;
  }

  async function load() {
    const result = await call.quiet("get_config");
    if (left()) return;
    if (!result.ok) {
      showForm(false);
      problem.replaceChildren(h("div.panel-body", {}, backendLoadProblem(result, { navigate, retry: load })));
      return;
    }
    problem.replaceChildren();
    render(result.config, result.defaults);
  }

  // What Save sends: the changed settings and the partner of each changed
  // min or max, so the program compares the pair as it will be stored.
  function outgoing() {
    const keys = new Set();
    for (const key of changedKeys()) {
      keys.add(key);
      const other = partner(key, defaults);
      if (other && fields.has(other)) keys.add(other);
    }
    return Object.fromEntries([...keys].map((key) => [key, fields.get(key).read()]));
  }

  function showPairError(error) {
    const match = PAIR_ERROR.exec(error);
    const lo = match && fields.get(match[1]);
    const hi = match && fields.get(match[2]);
    if (!lo || !hi) return false;
    const [loLabel, hiLabel] = [labelOf(match[1]), labelOf(match[2])];
    lo.setError(`“${loLabel}” can't be more than “${hiLabel}”.`, error);
    hi.setError(`Must be at least “${loLabel}”.`);
    lo.el.scrollIntoView({ block: "center" });
    lo.input.focus();
    return true;
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    for (const field of fields.values()) field.clearError();
    const data = outgoing();
    if (Object.keys(data).length === 0) return;
    busy(save, async () => {
      const result = await call.quiet("save_config", data);
      if (left()) return;
      if (result.ok) {
        showToast(`Saved ${plural(Object.keys(data).length, "setting")}.`, ToastKind.ok);
        await load();
      } else if (!showPairError(result.error)) {
        showToast(result.error, ToastKind.error);
      }
    }).then(updateStatus);
  });

  reset.addEventListener("click", async () => {
    const sure = await confirmDialog({
      title: "Reset every setting?",
      text: "All settings of the stored config go back to their defaults. The tools pick them up at their next config read.",
      confirm: "Reset",
      danger: true,
    });
    if (!sure || left()) return;
    busy(reset, async () => {
      const result = await call("reset_config");
      if (!result.ok || left()) return;
      render(result.config, defaults);
      showToast("Every setting is back at its default.", ToastKind.ok);
    });
  });

  load();
  // Leaving with changed settings asks first; they are lost otherwise.
  return askBeforeLeaving(() => {
    const n = changedKeys().length;
    return n === 0 ? null : `${plural(n, "setting")} changed and not saved. Leaving drops the ${n === 1 ? "change" : "changes"}.`;
  });
});
