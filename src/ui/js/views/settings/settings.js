// Settings: the three folder/phone settings, the backend keys of tavro.env,
// and the start-up facts that tell whether the tools folder is usable.
//
// Key values travel one way only: the program never sends a stored key back,
// so a saved key shows as "saved" and its input is emptied after each save.

import { call } from "../../bridge.js";
import { busy, h, status, Tone } from "../../dom.js";
import { getBootstrap, onBootstrap, setBootstrap } from "../../state.js";
import { showToast, ToastKind } from "../../toast.js";
import { leavable, notice, panel, plural } from "../../kit.js";
import { fieldWarning, folderProblem, lookUpPath, udidProblem } from "../../checks.js";
import { keyPanel } from "../../keys.js";

// `missing`: what a folder setting's warning adds when there is no such folder.
const FOLDER_FIELDS = [
  {
    key: "tavro_dir",
    label: "Tools folder",
    hint: "Tool scripts, their virtual environment, tavro.env and run.log.",
    missing: "The tool scripts and tavro.env belong there; Setup can put them in place.",
  },
  {
    key: "wda_dir",
    label: "WebDriverAgent checkout",
    hint: "The folder that holds WebDriverAgent.xcodeproj.",
    missing: "Setup can clone WebDriverAgent into it.",
  },
  { key: "udid", label: "Phone UDID", hint: "The phone that is built for, probed and installed on." },
];

// How long typing pauses before a folder is looked up.
const CHECK_DELAY_MS = 250;

export const stylesheet = new URL("settings.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { reloadBootstrap }, left) => {
  const folders = folderPanel(left);
  const keys = keyPanel(reloadBootstrap, { panel });
  const facts = factsPanel();
  const offline = h("div.span-all");

  el.append(h("div.view-grid.settings", {}, offline, h("div.stack", {}, folders.el, keys.el), facts.el));

  const render = (bootstrap, { force = false } = {}) => {
    offline.replaceChildren();
    folders.update(bootstrap.settings, force);
    keys.update(bootstrap.env_missing);
    facts.update(bootstrap);
  };

  const stopListening = onBootstrap((bootstrap) => render(bootstrap));
  const bootstrap = getBootstrap();
  if (bootstrap) {
    render(bootstrap, { force: true });
  } else {
    // The start-up call failed (its toast said why); offer to try again.
    const retry = h("button.btn.small", { type: "button" }, "Try again");
    retry.addEventListener("click", () => busy(retry, async () => {
      const fresh = await reloadBootstrap();
      if (fresh) render(fresh, { force: true });
    }));
    offline.append(notice(Tone.bad, "The program's settings could not be loaded.", { action: retry }));
  }
  return {
    dispose() {
      stopListening();
      folders.dispose();
    },
  };
});

// Warns under a field while the user types: a folder that is not there, a
// UDID of neither form. The text checked is what a save would store: the
// typed text, or the stored value when the field is blank.
function fieldChecks(inputs, left) {
  const warnings = new Map();
  const timers = new Map();
  const asked = new Map(); // key → number of the latest lookup, so an older answer is dropped

  for (const { key } of FOLDER_FIELDS) warnings.set(key, fieldWarning(`${key}-warning`));

  async function check({ key, missing }) {
    const input = inputs.get(key);
    const text = input.value.trim() || (input.dataset.stored ?? "");
    const warning = warnings.get(key);
    if (!missing) {
      warning.show(udidProblem(text));
      return;
    }
    const n = (asked.get(key) ?? 0) + 1;
    asked.set(key, n);
    const found = text ? await lookUpPath(text) : null;
    if (left() || asked.get(key) !== n) return;
    warning.show(folderProblem(found, missing));
  }

  return {
    warning: (key) => warnings.get(key).el,
    soon(field) {
      clearTimeout(timers.get(field.key));
      timers.set(field.key, setTimeout(() => check(field), CHECK_DELAY_MS));
    },
    all() {
      for (const field of FOLDER_FIELDS) check(field);
    },
    dispose() {
      for (const timer of timers.values()) clearTimeout(timer);
    },
  };
}

function folderPanel(left) {
  const inputs = new Map();
  const checks = fieldChecks(inputs, left);
  const save = h("button.btn.primary", { type: "submit" }, "Save");
  const form = h(
    "form",
    { id: "settings-form", autocomplete: "off", novalidate: true },
    h(
      "div.panel-body.form",
      {},
      FOLDER_FIELDS.map((field) => {
        const { key, label, hint } = field;
        const input = h("input.input.mono", {
          id: key,
          name: key,
          type: "text",
          spellcheck: false,
          "aria-describedby": `${key}-warning`,
          oninput: () => checks.soon(field),
        });
        inputs.set(key, input);
        return h("div.field", {}, h("label", { for: key }, label), input, checks.warning(key), h("p.hint", {}, hint));
      }),
    ),
    h(
      "footer.panel-foot",
      {},
      h("p.hint", {}, "A field left blank keeps its stored value. ", h("strong", {}, "~"), " stands for your home folder."),
      save,
    ),
  );

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const data = Object.fromEntries([...inputs].map(([key, input]) => [key, input.value]));
    const before = Object.fromEntries([...inputs].map(([key, input]) => [key, input.dataset.stored ?? ""]));
    busy(save, async () => {
      const result = await call("save_app_settings", data);
      if (!result.ok) return;
      setBootstrap(result);
      update(result.settings, true);
      const changed = FOLDER_FIELDS.filter(({ key }) => (result.settings?.[key] ?? "") !== before[key]).length;
      showToast(changed === 0 ? "Nothing changed." : `Saved ${plural(changed, "setting")}.`, changed === 0 ? ToastKind.info : ToastKind.ok);
    });
  });

  // An input the user is editing keeps its text when fresh facts arrive
  // (e.g. after Re-check); `force` overwrites everything, as after a save.
  function update(settings, force) {
    for (const [key, input] of inputs) {
      const stored = settings?.[key] ?? "";
      if (force || input.value === (input.dataset.stored ?? "")) input.value = stored;
      input.dataset.stored = stored;
      input.placeholder = stored;
    }
    checks.all();
  }

  return {
    el: panel({ title: "Folders and phone", sub: "Where the tools and WebDriverAgent live, and which phone to use." }, form),
    update,
    dispose: checks.dispose,
  };
}

function factsPanel() {
  const recheck = h("button.btn.secondary.small", { type: "button", id: "recheck" }, "Re-check");
  recheck.addEventListener("click", () =>
    busy(recheck, async () => {
      const result = await call("recheck_env");
      if (result.ok) setBootstrap(result);
    }),
  );

  const said = h("div");
  const rows = h("tbody");
  const el = panel(
    {
      id: "facts",
      className: "lead-when-stacked",
      title: "Environment",
      sub: "As found at start-up or at the last re-check.",
      actions: [recheck],
    },
    h("div.panel-body.stack", {}, said, h("table.table.facts", {}, rows)),
  );

  function row(label, value, key) {
    return h("tr", { dataset: { fact: key } }, h("th", { scope: "row" }, label), h("td", {}, value));
  }

  function exists(found, name) {
    return h("span.row", {}, status(found ? Tone.ok : Tone.bad, found ? "found" : "not found"), h("code.faint", {}, name));
  }

  function update(bootstrap) {
    const missing = bootstrap.env_missing ?? [];
    said.replaceChildren(
      missing.length === 0
        ? notice(Tone.ok, "tavro.env holds all three keys; the backend is on.")
        : notice(Tone.warn, "Backend views stay off until tavro.env holds all three keys. Save them under Backend keys, or edit the file and press Re-check."),
    );
    const copy = h("button.btn.secondary.small", { type: "button", title: "Copy the path" }, "Copy");
    copy.addEventListener("click", () =>
      busy(copy, async () => {
        const result = await call("copy_text", bootstrap.env_path);
        if (result.ok) showToast("Path copied.", ToastKind.ok);
      }),
    );
    rows.replaceChildren(
      row("Version", h("span.mono", {}, bootstrap.version), "version"),
      row("Env file", h("div.row", {}, h("code", { class: "grow" }, bootstrap.env_path), copy), "env_path"),
      row(
        "Backend keys",
        missing.length === 0 ? status(Tone.ok, "all set") : h("div", {}, status(Tone.bad, "missing"), h("div.missing-keys", {}, missing.map((key) => h("code", {}, key)))),
        "env_missing",
      ),
      row("Ad finder", exists(bootstrap.ad_finder_exists, "tavro_ad_finder.py"), "ad_finder_exists"),
      row("Code grabber", exists(bootstrap.code_grabber_exists, "tavro_code_grabber.py"), "code_grabber_exists"),
      row("Ad settings", status(bootstrap.ad_settings_done ? Tone.ok : Tone.idle, bootstrap.ad_settings_done ? "marked done" : "not marked done"), "ad_settings_done"),
    );
  }

  return { el, update };
}
