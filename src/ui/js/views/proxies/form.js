// The form that adds or edits one proxy, with its warnings beside the
// fields: what Clash clients cannot load (a port out of range, a name used
// twice, a control character) is said, and the program still gets what was
// typed.

import { busy, h } from "../../shared/dom.js";
import { fieldWarning } from "../../shared/checks.js";
import { ProxyType } from "../../shared/vocabulary.js";
import { controlProblem, nameProblem, portProblem, stripped } from "./proxy-checks.js";

// Ids are the page's own choice; the program stores whatever it is given.
function newId() {
  return `p${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
}

// The fields that carry a warning; the type is one of two choices.
const CHECKED_FIELDS = ["name", "host", "port", "username", "password"];

/**
 * What a typed record gets under each field. Names and hosts are checked
 * as the program stores them, trimmed; credentials are kept as typed.
 */
function formProblems(record, others) {
  const name = controlProblem(stripped(record.name)) ?? nameProblem(record, others);
  const host = controlProblem(stripped(record.host));
  return { name, host, port: portProblem(record.port), username: controlProblem(record.username), password: controlProblem(record.password) };
}

/** The warnings under the form's fields, checked against `others()`. */
function formChecks(others) {
  const warnings = Object.fromEntries(CHECKED_FIELDS.map((key) => [key, fieldWarning(`proxy-${key}-warning`)]));
  return {
    run(record) {
      const problems = formProblems(record, others());
      for (const key of CHECKED_FIELDS) warnings[key].show(problems[key]);
    },
    warning: (key) => warnings[key]?.el,
  };
}

/**
 * The form that adds or edits one proxy: update(proxies) gives the stored
 * list (a name must not be another proxy's); `onSave(record, editing)`
 * stores the record and resolves to whether it was. open(proxy) opens it on
 * one proxy (null: a new one); changed() says whether it holds typed work.
 */
export function proxyForm({ onSave }) {
  let proxies = [];
  const name = h("input.input", { id: "proxy-name", name: "name", placeholder: "e.g. Office" });
  const type = h(
    "select.input",
    { id: "proxy-type", name: "type" },
    h("option", { value: ProxyType.socks5 }, "SOCKS5"),
    h("option", { value: ProxyType.http }, "HTTP"),
  );
  const host = h("input.input.mono", { id: "proxy-host", name: "host", required: true, spellcheck: false, placeholder: "host name or IP address" });
  const port = h("input.input.mono", { id: "proxy-port", name: "port", required: true, inputmode: "numeric", pattern: "\\s*\\d+\\s*", placeholder: "1080" });
  const username = h("input.input.mono", { id: "proxy-username", name: "username", autocomplete: "off", spellcheck: false });
  const password = h("input.input.mono", { id: "proxy-password", name: "password", type: "password", autocomplete: "new-password" });
  const inputs = { name, type, host, port, username, password };
  const checks = formChecks(() => proxies.filter((proxy) => proxy !== editing));
  for (const key of CHECKED_FIELDS) inputs[key].setAttribute("aria-describedby", `proxy-${key}-warning`);
  const field = (key, label, control = inputs[key]) => h("div.field", {}, h("label", { for: `proxy-${key}` }, label), control, checks.warning(key));
  const reveal = h("button.btn.small.secondary", { type: "button", id: "proxy-password-show" }, "Show");
  let revealed = false; // whether the password shows as typed
  const showPassword = (shown) => {
    revealed = shown;
    password.type = shown ? "text" : "password";
    reveal.textContent = shown ? "Hide" : "Show";
  };
  reveal.addEventListener("click", () => showPassword(!revealed));
  const title = h("h3", {}, "Add a proxy");
  const save = h("button.btn.primary", { type: "submit", id: "proxy-form-save" }, "Save proxy");
  const cancel = h("button.btn.secondary", { type: "button", id: "proxy-form-cancel" }, "Cancel");
  const form = h(
    "form.proxy-form.stack",
    { id: "proxy-form", autocomplete: "off", hidden: true },
    title,
    h("div.form-pair", {}, field("name", "Name"), field("type", "Type")),
    h("div.form-pair", {}, field("host", "Host"), field("port", "Port")),
    h("div.form-pair", {}, field("username", "User name"), field("password", "Password", h("div.row", {}, password, reveal))),
    h("div.row.end", {}, cancel, save),
  );
  let editing = null;
  let isOpen = false;
  // What the fields held when the form opened: anything else is typed work.
  let opened = "";

  function open(proxy) {
    editing = proxy;
    title.textContent = proxy ? "Edit proxy" : "Add a proxy";
    name.value = proxy?.name ?? "";
    type.value = proxy?.type === ProxyType.http ? ProxyType.http : ProxyType.socks5;
    host.value = proxy?.host ?? "";
    port.value = proxy ? String(proxy.port ?? "") : "";
    username.value = proxy ? String(proxy.username ?? "") : "";
    password.value = proxy ? String(proxy.password ?? "") : "";
    showPassword(false);
    isOpen = true;
    form.hidden = false;
    opened = JSON.stringify(typed());
    checks.run(typed());
    name.focus();
  }

  function close() {
    editing = null;
    isOpen = false;
    form.hidden = true;
    form.reset();
  }

  const typed = () => ({ name: name.value, type: type.value, host: host.value, port: port.value, username: username.value, password: password.value });
  cancel.addEventListener("click", close);
  form.addEventListener("input", () => checks.run(typed()));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    const record = { id: editing?.id || newId(), ...typed() };
    busy(save, async () => {
      if (await onSave(record, editing)) close();
    });
  });

  const changed = () => isOpen && JSON.stringify(typed()) !== opened;
  return {
    el: form,
    update(list) {
      proxies = list;
    },
    open,
    changed,
    // It holds nothing: a save that ends after leaving closes a form nobody sees.
    dispose() {},
  };
}
