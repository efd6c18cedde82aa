// The phones this Mac drives: each phone's name, UDID and the two ports of
// this Mac that reach it, edited and saved one phone at a time (save_phone);
// a new phone, whose ports the program chooses when they are left blank; a
// connected phone no phone here has yet, added in one click; and removal of
// any phone but the first, which is the settings' phone.
//
// The program checks every save and says what it refuses in its own words:
// the refusal is shown on the row that was saved, never matched on text. Its
// list, as stored, is what the rows show after every save.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { callout, confirmDialog, failureText, panel } from "../../shared/kit.js";
import { fieldWarning, udidProblem } from "../../shared/checks.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { typedPort, unlistedPhones } from "../../shared/phones.js";

const PORT_FIELDS = [
  { key: "wda_port", label: "WebDriverAgent port" },
  { key: "stream_port", label: "Stream port" },
];
const NOT_A_PORT = "A port is a whole number.";

// A labelled input of a phone's row; `warning` is where the page's own check of it speaks.
function phoneField({ key, label, value, mono = false, placeholder = "", readOnly = false, describe }) {
  const input = h(`input.input${mono ? ".mono" : ""}`, {
    name: key,
    type: "text",
    value: value ?? "",
    placeholder,
    spellcheck: false,
    readOnly,
    inputmode: key.endsWith("_port") ? "numeric" : null,
    "aria-label": label,
    "aria-describedby": describe,
  });
  return { input, el: h("label.field.phone-field", { dataset: { field: key } }, h("span.label", {}, label), input) };
}

/**
 * The record to save from a row's inputs, or null when the page's own check
 * refuses a field first (it says so under the field). `keepPorts`: the row
 * shows the settings' phone, whose ports are the rig's and are not sent.
 */
function readRow(inputs, warnings, { id = null, keepPorts = false }) {
  const record = { name: inputs.name.value.trim(), udid: inputs.udid.value.trim() };
  if (id !== null) record.id = id;
  let refused = null;
  const udidSaid = record.udid === "" ? null : udidProblem(record.udid);
  warnings.udid.show(udidSaid);
  if (udidSaid) refused ??= inputs.udid;
  if (!keepPorts) {
    for (const { key } of PORT_FIELDS) {
      const port = typedPort(inputs[key].value);
      const bad = Number.isNaN(port);
      warnings[key].show(bad ? NOT_A_PORT : null);
      if (bad) refused ??= inputs[key];
      record[key] = port;
    }
  }
  if (refused) {
    refused.focus();
    return null;
  }
  return record;
}

// The warnings of one row's fields, under the row.
function rowWarnings(prefix) {
  const warnings = Object.fromEntries(["udid", ...PORT_FIELDS.map(({ key }) => key)].map((key) => [key, fieldWarning(`${prefix}-${key}-warning`)]));
  return { warnings, el: h("div.phone-warnings", {}, Object.values(warnings).map((w) => w.el)) };
}

/**
 * The panel; `reloadBootstrap()` brings Settings' own UDID field along after
 * the first phone's UDID was saved here. update(status) follows the status
 * poll (the connected phones to offer); reload() reads the list again.
 */
export function phonesPanel({ reloadBootstrap }) {
  const rows = h("div.phone-rows", { id: "phone-rows" });
  const problem = h("div");
  const offers = h("div.phone-offers.stack.tight", { id: "phone-offers" });
  const adding = addForm();

  const el = panel(
    { id: "phones", title: "Phones", sub: "The phones this Mac drives: a name, the UDID, and the two ports of this Mac that reach it." },
    h("div.panel-body.stack", {}, problem, rows, offers, adding.el),
  );

  let listed = null; // the phones as the program stores them; null until read
  let status = null;
  let disposed = false;
  const shown = new Map(); // id → the row's { dirty() }
  const offerRefusals = new Map(); // UDID → the program's refusal of its last Add

  async function reload() {
    const result = await call.quiet("get_phones");
    if (disposed) return;
    if (!result.ok) {
      problem.replaceChildren(callout(Tone.bad, ["The phones could not be read: ", failureText(result)], { id: "phones-problem" }));
      return;
    }
    problem.replaceChildren();
    listed = Array.isArray(result.phones) ? result.phones : [];
    showRows();
    showOffers();
  }

  // A row the user is editing keeps what they typed when the list is read again.
  function showRows() {
    const kept = new Map([...rows.children].map((row) => [row.dataset.phoneRow, row]));
    const next = listed.map((phone, n) => {
      const old = kept.get(phone.id);
      if (old && shown.get(phone.id)?.dirty()) return old;
      const row = phoneRow(phone, { first: n === 0 });
      shown.set(phone.id, row);
      return row.el;
    });
    for (const id of shown.keys()) if (!listed.some((phone) => phone.id === id)) shown.delete(id);
    rows.replaceChildren(...next);
  }

  // Each connected phone no phone here has: add it in one click, its ports chosen by the program.
  function showOffers() {
    if (!listed) return;
    const udids = unlistedPhones(status, listed);
    offers.replaceChildren(
      ...udids.map((udid) => {
        const add = h("button.btn.small", { type: "button", dataset: { action: "add-found-phone" } }, "Add this phone");
        const said = h("div");
        const refusal = offerRefusals.get(udid);
        if (refusal) said.append(callout(Tone.bad, refusal, { className: "phone-refused" }));
        add.addEventListener("click", () =>
          busy(add, async () => {
            const result = await call.quiet("save_phone", { udid });
            if (disposed) return;
            if (!result.ok) {
              offerRefusals.set(udid, result.error);
              showOffers();
              return;
            }
            offerRefusals.delete(udid);
            showToast(`Added ${result.phone.name} on ports ${result.phone.wda_port} and ${result.phone.stream_port}.`, ToastKind.ok);
            await reload();
          }),
        );
        return h(
          "div.phone-offer",
          { dataset: { phoneOffer: udid } },
          callout(Tone.idle, ["A connected phone is not listed yet: ", h("code", {}, udid)], { action: add, dot: Tone.warn }),
          said,
        );
      }),
    );
  }

  function phoneRow(phone, { first }) {
    const prefix = `phone-${phone.id}`;
    const { warnings, el: warned } = rowWarnings(prefix);
    const fields = {
      name: phoneField({ key: "name", label: "Name", value: phone.name }),
      udid: phoneField({ key: "udid", label: "UDID", value: phone.udid, mono: true, describe: `${prefix}-udid-warning` }),
      wda_port: phoneField({ key: "wda_port", label: "WebDriverAgent port", value: phone.wda_port, readOnly: first, describe: `${prefix}-wda_port-warning` }),
      stream_port: phoneField({ key: "stream_port", label: "Stream port", value: phone.stream_port, readOnly: first, describe: `${prefix}-stream_port-warning` }),
    };
    const inputs = Object.fromEntries(Object.entries(fields).map(([key, field]) => [key, field.input]));
    const save = h("button.btn.small", { type: "submit" }, "Save");
    const remove = first ? null : h("button.btn.small.secondary", { type: "button", dataset: { action: "remove-phone" } }, "Remove");
    const said = h("div.phone-said");
    const note = first ? h("p.hint", {}, "The settings' phone: its UDID is the Phone UDID above, and its ports stay as they are.") : null;
    const form = h(
      "form.phone-row",
      { dataset: { phoneRow: phone.id }, autocomplete: "off", novalidate: true },
      h("div.phone-fields", {}, Object.values(fields).map((field) => field.el), h("div.phone-actions", {}, save, remove)),
      warned,
      note,
      said,
    );

    const stored = { name: phone.name ?? "", udid: phone.udid ?? "", wda_port: String(phone.wda_port ?? ""), stream_port: String(phone.stream_port ?? "") };
    const dirty = () => Object.entries(inputs).some(([key, input]) => input.value.trim() !== stored[key]);

    saveOnSubmit(form, save, said, () => readRow(inputs, warnings, { id: phone.id, keepPorts: first }), async (saved) => {
      for (const key of Object.keys(stored)) inputs[key].value = stored[key] = String(saved[key] ?? "");
      showToast(`Saved ${saved.name}.`, ToastKind.ok);
      if (first) await reloadBootstrap();
    });

    remove?.addEventListener("click", async () => {
      const sure = await confirmDialog({
        title: `Remove ${phone.name}?`,
        text: "This Mac stops driving it: its link is stopped and its ports are free for another phone.",
        confirm: "Remove",
        danger: true,
      });
      if (!sure || disposed) return;
      await busy(remove, async () => {
        const result = await call.quiet("remove_phone", phone.id);
        if (disposed) return;
        if (!result.ok) {
          said.replaceChildren(callout(Tone.bad, failureText(result), { className: "phone-refused" }));
          return;
        }
        showToast(`Removed ${phone.name}.`, ToastKind.ok);
        await reload();
      });
    });

    return { el: form, dirty };
  }

  // A new phone: its name and UDID; its ports, or blank for the program's choice.
  function addForm() {
    const { warnings, el: warned } = rowWarnings("phone-new");
    const fields = {
      name: phoneField({ key: "name", label: "Name", placeholder: "Chosen for you" }),
      udid: phoneField({ key: "udid", label: "UDID", mono: true, describe: "phone-new-udid-warning" }),
      wda_port: phoneField({ key: "wda_port", label: "WebDriverAgent port", placeholder: "Chosen for you", describe: "phone-new-wda_port-warning" }),
      stream_port: phoneField({ key: "stream_port", label: "Stream port", placeholder: "Chosen for you", describe: "phone-new-stream_port-warning" }),
    };
    const inputs = Object.fromEntries(Object.entries(fields).map(([key, field]) => [key, field.input]));
    const add = h("button.btn.small", { type: "submit" }, "Add phone");
    const said = h("div.phone-said");
    const form = h(
      "form.phone-row.phone-new",
      { id: "phone-add", autocomplete: "off", novalidate: true },
      h("p.phone-new-title", {}, "Add a phone"),
      h("div.phone-fields", {}, Object.values(fields).map((field) => field.el), h("div.phone-actions", {}, add)),
      warned,
      h("p.hint", {}, "Ports left blank get the next free pair."),
      said,
    );
    saveOnSubmit(form, add, said, () => readRow(inputs, warnings, {}), async (saved) => {
      for (const input of Object.values(inputs)) input.value = "";
      showToast(`Added ${saved.name} on ports ${saved.wda_port} and ${saved.stream_port}.`, ToastKind.ok);
    });
    return { el: form, typed: () => Object.values(inputs).some((input) => input.value.trim() !== "") };
  }

  // A row's form sends save_phone with what `read` finds in its fields (null: the fields said
  // what is wrong), shows the program's refusal in `said`, or calls `saved(phone)` and reloads.
  function saveOnSubmit(form, button, said, read, saved) {
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const record = read();
      if (!record) return;
      busy(button, async () => {
        const result = await call.quiet("save_phone", record);
        if (disposed) return;
        if (!result.ok) {
          said.replaceChildren(callout(Tone.bad, result.error, { className: "phone-refused" }));
          return;
        }
        said.replaceChildren();
        await saved(result.phone);
        await reload();
      });
    });
  }

  reload();

  return {
    el,
    reload,
    /** The latest status: the connected phones to offer follow its listing. */
    update(result) {
      const before = JSON.stringify(unlistedPhones(status, listed ?? []));
      status = result;
      if (listed && JSON.stringify(unlistedPhones(status, listed)) !== before) showOffers();
    },
    /** What typed work leaving would lose, in words, or null. */
    unsaved() {
      const names = (listed ?? []).filter((phone) => shown.get(phone.id)?.dirty()).map((phone) => phone.name);
      if (adding.typed()) names.push("the new phone");
      if (names.length === 0) return null;
      return `${names.join(", ")}: typed and not saved. Leaving drops ${names.length === 1 ? "it" : "them"}.`;
    },
    dispose() {
      disposed = true;
    },
  };
}
