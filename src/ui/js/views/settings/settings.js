// Settings: the three folder/phone settings, the backend keys of tavro.env,
// and the start-up facts that tell whether the tools folder is usable.
//
// Key values travel one way only: the program never sends a stored key back,
// so a saved key shows as "saved" and its input is emptied after each save.

import { call, inWindow } from "../../shell/bridge.js";
import { busy, h, pathText, status, Tone } from "../../shared/dom.js";
import { getBootstrap, onBootstrap, setBootstrap } from "../../shell/state.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { askBeforeLeaving, failureText, leavable, callout, panel, plural } from "../../shared/kit.js";
import { fieldWarning, folderProblem, lookUpPath, udidProblem } from "../../shared/checks.js";
import { keyPanel } from "../../shared/keys.js";
import { defaultUdidOffer } from "../../shared/phone-offer.js";
import { onStatus } from "../../shell/status.js";
import { notificationsPanel } from "./notifications.js";
import { phonesPanel } from "./phones.js";
import { Rig, RunName, RunTitle } from "../../shared/vocabulary.js";

// `missing`: what a folder setting's warning adds when there is no such folder.
const FOLDER_FIELDS = [
  {
    key: "tavro_dir",
    label: "Tools folder",
    hint: "Tool scripts, their virtual environment, tavro.env and run.log.",
    // The scripts are the user's to copy; Setup makes their environment and tavro.env.
    missing: "The tool scripts belong there, with their Python environment and tavro.env, which Setup makes.",
    // What Create does, said before it is pressed.
    create: "Create makes this empty folder. Copy the tool scripts into it; Setup then makes their Python environment and tavro.env.",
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
  const udidOffer = defaultUdidOffer({ id: "settings-udid-offer", reloadBootstrap });
  const folders = folderPanel(left, udidOffer.el);
  const phones = phonesPanel({ reloadBootstrap });
  const keys = keyPanel(reloadBootstrap, { panel });
  const facts = factsPanel();
  const notifications = notificationsPanel();
  const offline = h("div.span-all");

  el.append(h("div.view-grid.settings", {}, offline, h("div.stack", {}, folders.el, phones.el, keys.el, notifications.el), facts.el));

  const render = (bootstrap, { force = false } = {}) => {
    offline.replaceChildren();
    folders.update(bootstrap.settings, force);
    keys.update(bootstrap.env_missing);
    facts.update(bootstrap);
  };

  const stopListening = onBootstrap((bootstrap) => {
    render(bootstrap);
    // The settings' phone is the first of the list: a UDID saved above shows there too.
    phones.reload();
  });
  const stopStatus = onStatus((result) => {
    udidOffer.update(result);
    phones.update(result);
    notifications.update(result);
  });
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
    offline.append(callout(Tone.bad, "The program's settings could not be loaded.", { action: retry }));
  }
  return {
    ...askBeforeLeaving(() => folders.unsaved() ?? phones.unsaved() ?? keys.unsaved()),
    dispose() {
      stopListening();
      stopStatus();
      for (const part of [udidOffer, folders, phones, keys, facts, notifications]) part.dispose();
    },
  };
});

// Warns under a field while the user types: a folder that is not there, a
// UDID of neither form. The text checked is what a save would store: the
// typed text, or the stored value when the field is blank.
function fieldChecks(inputs, stored, left) {
  const warnings = new Map();
  const timers = new Map();
  const asked = new Map(); // key → number of the latest lookup, so an older answer is dropped

  const offers = new Map();
  for (const field of FOLDER_FIELDS) {
    warnings.set(field.key, fieldWarning(`${field.key}-warning`));
    if (field.create) offers.set(field.key, folderOffer(field, inputs, stored, () => check(field)));
  }

  async function check(field) {
    const { key, missing } = field;
    const input = inputs.get(key);
    const text = input.value.trim() || (stored.get(key) ?? "");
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
    offers.get(key)?.update(found && found.path !== "" && !found.exists ? found.path : null);
  }

  return {
    warning: (key) => h("div", {}, warnings.get(key).el, offers.get(key)?.el),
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

// Under a folder setting that names no folder yet: make it, or (in the program's window) choose
// another one. Shown only while the field names a missing folder.
function folderOffer(field, inputs, stored, recheck) {
  const create = h("button.btn.secondary.small", { type: "button", dataset: { action: "create-folder" } }, "Create folder");
  const choose = h("button.btn.secondary.small", { type: "button", dataset: { action: "choose-folder" } }, "Choose…");
  const said = h("p.hint", {}, field.create);
  const outcome = h("div");
  const el = h("div.folder-offer.stack", { id: `${field.key}-offer`, hidden: true }, said, h("div.row", {}, create, inWindow() ? choose : null), outcome);
  const input = () => inputs.get(field.key);
  let missing = null; // the folder it offers to make

  create.addEventListener("click", () =>
    busy(create, async () => {
      const result = await call.quiet("create_folder", missing);
      if (!result.ok) {
        outcome.replaceChildren(callout(Tone.bad, failureText(result)));
        return;
      }
      outcome.replaceChildren();
      input().value = result.path;
      // The folder may be the one already stored (saved before it existed): then it is in use now.
      const inUse = result.path === stored.get(field.key);
      const what = field.label.toLowerCase();
      showToast(inUse ? `Created ${result.path}, the ${what} in use.` : `Created ${result.path}. Save to make it the ${what}.`, ToastKind.ok);
      recheck();
    }),
  );
  choose.addEventListener("click", () =>
    busy(choose, async () => {
      const result = await call("choose_folder");
      if (!result.ok || !result.folder) return; // cancelled: the field stays as it was
      input().value = result.folder;
      recheck();
    }),
  );
  return {
    el,
    /** `path`: the missing folder the field names, or null. */
    update(path) {
      missing = path ?? null;
      el.hidden = !path;
      el.dataset.path = path ?? "";
      if (!path) outcome.replaceChildren();
    },
  };
}

// Values that can never work are not saved; the field says why. Returns the first such input.
function unusableField(inputs) {
  const udid = inputs.get("udid");
  return udidProblem(udid.value) ? udid : null;
}

// `udidNote` sits under the phone's field: what the program says of the stored UDID.
function folderPanel(left, udidNote) {
  const inputs = new Map();
  const stored = new Map(); // key → the value the program stores
  const checks = fieldChecks(inputs, stored, left);
  const save = h("button.btn.primary", { type: "submit" }, "Save");
  const refused = h("p.field-warning", { id: "settings-not-saved", hidden: true, role: "status" }, "Nothing was saved: the marked field can never work as it is.");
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
        return h("div.field", {}, h("label", { for: key }, label), input, checks.warning(key), key === "udid" ? udidNote : null, h("p.hint", {}, hint));
      }),
    ),
    h(
      "footer.panel-foot",
      {},
      h("p.hint", {}, "A field left blank keeps its stored value. ", h("strong", {}, "~"), " stands for your home folder."),
      refused,
      save,
    ),
  );

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const unusable = unusableField(inputs);
    refused.hidden = !unusable;
    if (unusable) {
      checks.all();
      unusable.focus();
      return;
    }
    const data = Object.fromEntries([...inputs].map(([key, input]) => [key, input.value]));
    const before = Object.fromEntries([...inputs.keys()].map((key) => [key, stored.get(key) ?? ""]));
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
      const value = settings?.[key] ?? "";
      if (force || input.value === (stored.get(key) ?? "")) input.value = value;
      stored.set(key, value);
      input.dataset.stored = value;
      input.placeholder = value;
    }
    checks.all();
  }

  // A field holds typed work when its text is not what is stored (a blank field keeps the stored value).
  function unsaved() {
    const changed = FOLDER_FIELDS.filter(({ key }) => {
      const input = inputs.get(key);
      return input.value.trim() !== "" && input.value.trim() !== (stored.get(key) ?? "");
    });
    if (changed.length === 0) return null;
    const names = changed.map(({ label }) => label).join(", ");
    return `${names}: typed and not saved. Leaving drops ${changed.length === 1 ? "it" : "them"}.`;
  }

  return {
    el: panel({ title: "Folders and phone", sub: "Where the tools and WebDriverAgent live, and which phone to use." }, form),
    update,
    unsaved,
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
  const answer = h("div", { id: "backend-answer" });
  const test = h("button.btn.secondary.small", { type: "button", id: "test-connection" }, "Test connection");
  test.addEventListener("click", () =>
    busy(test, async () => {
      const result = await call.quiet("test_backend_connection");
      answer.replaceChildren(
        result.ok
          ? callout(result.answered ? Tone.ok : Tone.bad, result.said, { dataset: { answered: String(result.answered) } })
          : callout(Tone.bad, failureText(result)),
      );
    }),
  );
  const el = panel(
    {
      id: "facts",
      className: "lead-when-stacked",
      title: "Environment",
      sub: "As found at start-up or at the last re-check.",
      actions: [recheck],
    },
    h("div.panel-body.stack", {}, said, answer, h("table.table.facts", {}, rows)),
  );

  function row(label, value, key) {
    return h("tr", { dataset: { fact: key } }, h("th", { scope: "row" }, label), h("td", {}, value));
  }

  // What the program could not read because the system refused it is "not readable", never
  // "not found" or "missing": the files may well be there.
  const NOT_READABLE = () => status(Tone.bad, "not readable");

  function exists(found, name, refused) {
    const said = refused ? NOT_READABLE() : status(found ? Tone.ok : Tone.bad, found ? "found" : "not found");
    return h("span.row", {}, said, h("code.faint", {}, name));
  }

  function keysFact(missing, refused) {
    if (refused) return NOT_READABLE();
    if (missing.length === 0) return status(Tone.ok, "all set");
    return h("div", {}, status(Tone.bad, "missing"), h("div.missing-keys", {}, missing.map((key) => h("code", {}, key))));
  }

  function sentence(missing, refused) {
    if (refused) return callout(Tone.bad, refused.text);
    // Holding the keys says nothing of whether they work: only the backend's answer does.
    return missing.length === 0
      ? callout(Tone.idle, "tavro.env holds all three keys. Test the connection to learn whether the backend accepts them.", { action: test, dot: Tone.ok })
      : callout(Tone.warn, "Backend views stay off until tavro.env holds all three keys. Save them under Backend keys, or edit the file and press Re-check.");
  }

  function update(bootstrap) {
    const missing = bootstrap.env_missing ?? [];
    const refused = bootstrap.access_refused ?? null;
    said.replaceChildren(sentence(missing, refused));
    answer.replaceChildren();
    const copy = h("button.btn.secondary.small", { type: "button", title: "Copy the path" }, "Copy");
    copy.addEventListener("click", () =>
      busy(copy, async () => {
        const result = await call("copy_text", bootstrap.env_path);
        if (result.ok) showToast("Path copied.", ToastKind.ok);
      }),
    );
    rows.replaceChildren(
      row("Version", h("span.mono", {}, bootstrap.version), "version"),
      row("Env file", h("div.row", {}, pathText("code.grow", bootstrap.env_path), copy), "env_path"),
      row("Backend keys", keysFact(missing, refused), "env_missing"),
      row(RunTitle[RunName.ad_finder], exists(bootstrap.ad_finder_exists, Rig.scripts[RunName.ad_finder], refused), "ad_finder_exists"),
      row(RunTitle[RunName.code_grabber], exists(bootstrap.code_grabber_exists, Rig.scripts[RunName.code_grabber], refused), "code_grabber_exists"),
      row("Ad settings", status(bootstrap.ad_settings_done ? Tone.ok : Tone.idle, bootstrap.ad_settings_done ? "marked done" : "not marked done"), "ad_settings_done"),
    );
  }

  // It holds nothing: its buttons' answers land in its own rows.
  return { el, update, dispose() {} };
}
