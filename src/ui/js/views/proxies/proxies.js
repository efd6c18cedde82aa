// Proxies: the list of outbound proxies the phone goes through, the routing
// mode, the Clash/Stash config written to a file, and the subscription the
// phone can follow on the local network (its URL and QR code).
//
// Passwords stay hidden until the user asks to see them, in the list and in
// the form alike. What Clash clients cannot load (a port out of range, a name
// used twice, a control character) and a LAN address the phone may not reach
// are warned about beside their fields; the program still gets what was typed.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { askBeforeLeaving, confirmDialog, failureText, leavable, loadProblem, notice, panel, plural } from "../../shared/kit.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { fieldWarning } from "../../shared/checks.js";
import { ProxyType, Routing } from "../../shared/vocabulary.js";
import { controlProblem, lanAddressProblem, nameProblem, portProblem, stripped } from "./proxy-checks.js";

const DEFAULT_PATH = "~/Desktop/stash-config.yaml";
const MASK = "••••••";

// Ids are the page's own choice; the program stores whatever it is given.
function newId() {
  return `p${Date.now().toString(36)}${Math.random().toString(36).slice(2, 8)}`;
}

function endpoint(proxy) {
  return `${proxy.host || "—"}:${proxy.port === "" || proxy.port === undefined ? "—" : proxy.port}`;
}

/** A secret shown as dots until its Show button is pressed. */
function hiddenSecret(secret, label) {
  const text = h("span.mono.secret", { dataset: { shown: "false" } }, MASK);
  const toggle = h("button.link-button", { type: "button", "aria-label": `Show ${label}` }, "Show");
  toggle.addEventListener("click", () => {
    const shown = text.dataset.shown !== "true";
    text.dataset.shown = String(shown);
    text.textContent = shown ? secret : MASK;
    toggle.textContent = shown ? "Hide" : "Show";
  });
  return h("span.row.tight", {}, text, toggle);
}

/**
 * The config text with every password value replaced by dots. A quoted value
 * runs to its closing quote, line breaks included; \" and \\ are escapes.
 */
function maskPasswords(yaml) {
  return yaml.replace(/^( {4}password: )"(?:[^"\\]|\\.)*"/gm, `$1"${MASK}"`);
}

function credentials(proxy) {
  const user = typeof proxy.username === "string" ? proxy.username : String(proxy.username ?? "");
  const password = typeof proxy.password === "string" ? proxy.password : String(proxy.password ?? "");
  if (!user && !password) return h("span.faint", {}, "none");
  return h("span.row.tight", {}, user && h("span.mono", {}, user), password && hiddenSecret(password, "password"));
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
 * The form that adds or edits one proxy; `onSave(record)` stores it and
 * `others(editing)` are the proxies it must not share a name with.
 */
function proxyForm({ onSave, others }) {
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
  const checks = formChecks(() => others(editing));
  for (const key of CHECKED_FIELDS) inputs[key].setAttribute("aria-describedby", `proxy-${key}-warning`);
  const field = (key, label, control = inputs[key]) => h("div.field", {}, h("label", { for: `proxy-${key}` }, label), control, checks.warning(key));
  const reveal = h("button.btn.small.secondary", { type: "button", id: "proxy-password-show" }, "Show");
  reveal.addEventListener("click", () => {
    const hidden = password.type === "password";
    password.type = hidden ? "text" : "password";
    reveal.textContent = hidden ? "Hide" : "Show";
  });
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
    password.type = "password";
    reveal.textContent = "Show";
    form.hidden = false;
    opened = JSON.stringify(typed());
    checks.run(typed());
    name.focus();
  }

  function close() {
    editing = null;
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

  const changed = () => !form.hidden && JSON.stringify(typed()) !== opened;
  return { form, open, close, changed };
}

/**
 * The mark on the proxy Stash starts with. The config lists the proxies in
 * the stored order and Clash clients start a select group on its first entry.
 */
function startMark(index) {
  return index === 0 && h("span.pill.start-mark", { dataset: { cell: "start" }, title: "Stash starts with the first proxy of the list until you pick another in Stash on the phone." }, "Stash starts here");
}

function listPanel({ onAdd, onEdit, onRemove }) {
  const add = h("button.btn.primary.small", { type: "button", id: "proxy-add" }, "Add proxy");
  add.addEventListener("click", onAdd);
  const count = h("span.hint", { id: "proxy-count" });
  const rows = h("tbody", { id: "proxy-rows" });
  const table = h(
    "table.table.proxy-table",
    { hidden: true },
    h("thead", {}, h("tr", {}, ["Name", "Type", "Server", "Credentials", ""].map((c) => h("th", {}, c)))),
    rows,
  );
  const empty = h("p.empty", { id: "proxy-empty", hidden: true }, "No proxies yet. Add the first one.");
  const body = h("div.panel-body.stack", {});
  const el = panel(
    { id: "proxy-list", className: "span-all", title: "Proxies", sub: "The phone's outbound proxies, in the order the config lists them. Stash starts with the first one.", actions: [count, add] },
    body,
  );
  body.append(table, empty);

  function show(proxies) {
    rows.replaceChildren(
      ...proxies.map((proxy, index) => {
        const edit = h("button.btn.small.secondary", { type: "button", dataset: { action: "edit" } }, "Edit");
        edit.addEventListener("click", () => onEdit(proxy, index));
        const remove = h("button.btn.small.danger", { type: "button", dataset: { action: "remove" } }, "Remove");
        remove.addEventListener("click", () => onRemove(index, remove));
        return h(
          "tr",
          { dataset: { id: String(proxy.id), index: String(index) } },
          h("td", {}, h("div.row.tight", {}, h("span", { dataset: { cell: "name" } }, proxy.name || h("span.faint", {}, endpoint(proxy))), startMark(index))),
          h("td", { dataset: { cell: "type" } }, h("span.pill", {}, proxy.type === ProxyType.http ? "HTTP" : "SOCKS5")),
          h("td.mono", { dataset: { cell: "server" } }, endpoint(proxy)),
          h("td", { dataset: { cell: "credentials" } }, credentials(proxy)),
          h("td.cell-actions", {}, h("div.row.end", {}, edit, remove)),
        );
      }),
    );
    table.hidden = proxies.length === 0;
    empty.hidden = proxies.length > 0;
    count.textContent = plural(proxies.length, "proxy", "proxies");
  }

  return { el, body, show };
}

function routingControl(onChange) {
  const choice = (value, label, hint) =>
    h(
      "label.check",
      { title: hint },
      h("input", { type: "radio", name: "proxy-routing", value, id: `routing-${value}` }),
      h("span", {}, label),
    );
  const el = h(
    "fieldset.field.routing",
    { id: "proxy-routing" },
    h("legend.label", {}, "Routing"),
    h(
      "div.checks",
      {},
      choice(Routing.tiktok, "TikTok only", "Only TikTok's domains go through the proxy; everything else goes direct."),
      choice(Routing.all, "Everything", "All traffic except the local network goes through the proxy."),
    ),
    h("p.hint", {}, "Used by the subscription at once and by the next file you generate."),
  );
  el.addEventListener("change", (event) => onChange(event.target.value));
  return {
    el,
    set(mode) {
      for (const input of el.querySelectorAll("input")) input.checked = input.value === (mode === Routing.all ? Routing.all : Routing.tiktok);
    },
  };
}

function configPanel({ routing }) {
  const path = h("input.input.mono", { id: "stash-path", placeholder: DEFAULT_PATH, spellcheck: false });
  const generate = h("button.btn.primary", { type: "button", id: "stash-generate" }, "Generate file");
  const result = h("div", { id: "stash-result" });
  const preview = h("pre.yaml-preview", { id: "stash-preview", hidden: true });
  const showSecrets = h("button.link-button", { type: "button", id: "stash-preview-show", hidden: true }, "Show passwords");
  let previewText = "";
  let secretsShown = false;
  const renderPreview = () => {
    preview.textContent = secretsShown ? previewText : maskPasswords(previewText);
    showSecrets.textContent = secretsShown ? "Hide passwords" : "Show passwords";
    showSecrets.hidden = previewText === maskPasswords(previewText);
  };
  showSecrets.addEventListener("click", () => {
    secretsShown = !secretsShown;
    renderPreview();
  });
  const el = panel(
    { id: "stash-config", title: "Config file", sub: "A Clash/Stash config to carry to the phone by hand." },
    h(
      "div.panel-body.stack",
      {},
      routing.el,
      h("div.field", {}, h("label", { for: "stash-path" }, "Save to"), h("div.row", {}, path, generate)),
      result,
      showSecrets,
      preview,
    ),
  );

  function reveal(where, button) {
    return busy(button, async () => {
      const answer = await call.quiet("reveal_path", where);
      if (!answer.ok) showOutcome(Tone.bad, failureText(answer));
    });
  }

  function showOutcome(kind, text, where) {
    const show = where && h("button.btn.small.secondary", { type: "button", id: "stash-reveal" }, "Show in folder");
    show?.addEventListener("click", () => reveal(where, show));
    result.replaceChildren(notice(kind, text, { dataset: { state: kind }, action: show }));
  }

  generate.addEventListener("click", () =>
    busy(generate, async () => {
      const opts = path.value.trim() ? { path: path.value.trim() } : null;
      const answer = await call.quiet("generate_stash_config", opts);
      previewText = typeof answer.preview === "string" ? answer.preview : "";
      secretsShown = false;
      renderPreview();
      preview.hidden = previewText === "";
      if (answer.ok) showOutcome(Tone.ok, `Wrote ${plural(answer.count, "proxy", "proxies")} to ${answer.path}.`, answer.path);
      else showOutcome(Tone.bad, failureText(answer));
    }),
  );

  return { el };
}

function subscriptionPanel({ onReport }) {
  const state = h("div", { id: "sub-state" });
  const restart = h("button.btn.secondary.small", { type: "button", id: "sub-restart" }, "Restart");
  const detected = h("code", { id: "sub-lan-detected" });
  const override = h("input.input.mono", { id: "sub-lan-override", placeholder: "e.g. 192.168.1.20", spellcheck: false });
  const useOverride = h("button.btn.secondary", { type: "button", id: "sub-lan-save" }, "Use this address");
  const useDetected = h("button.link-button", { type: "button", id: "sub-lan-clear" }, "Use the detected address");
  const lanWarning = fieldWarning("sub-lan-warning");
  override.setAttribute("aria-describedby", "sub-lan-warning");
  const checkOverride = () => lanWarning.show(lanAddressProblem(override.value));
  override.addEventListener("input", checkOverride);
  const url = h("code.mono", { id: "sub-url" });
  const copy = h("button.btn.small.secondary", { type: "button", id: "sub-copy" }, "Copy");
  const urlRow = h("div.row.sub-url", {}, url, copy);
  const noUrl = h("p.hint", { id: "sub-no-url" });
  const qr = h("img.qr", { id: "sub-qr", alt: "QR code of the subscription URL", hidden: true });
  const qrProblem = h("p.hint", { id: "sub-qr-problem" });
  const el = panel(
    { id: "sub-panel", title: "Subscription", sub: "Stash on the phone can follow this URL on the same Wi-Fi and picks up every change at its next refresh.", actions: [restart] },
    h(
      "div.panel-body.stack",
      {},
      state,
      notice(Tone.warn, "While the server runs, anyone on this network can fetch the config, passwords included.", { id: "sub-exposure" }),
      h(
        "div.field",
        {},
        h("label", { for: "sub-lan-override" }, "This computer's LAN address"),
        h("p.hint", {}, "Detected: ", detected),
        h("div.row", {}, override, useOverride),
        lanWarning.el,
        useDetected,
      ),
      h("div.field", {}, h("span.label", {}, "Subscription URL"), urlRow, noUrl),
      h("div.qr-box", {}, qr, qrProblem),
    ),
  );
  let shownUrl = null;

  async function showQr(text) {
    if (text === shownUrl) return;
    shownUrl = text;
    qr.hidden = true;
    qrProblem.textContent = "";
    if (!text) return;
    const answer = await call.quiet("proxy_qr", text);
    if (shownUrl !== text) return;
    if (answer.ok) {
      qr.src = answer.data_uri;
      qr.hidden = false;
    } else {
      qrProblem.replaceChildren(failureText(answer));
    }
  }

  function show(report) {
    const running = Boolean(report.running);
    state.replaceChildren(
      notice(running ? Tone.ok : Tone.bad, running ? `Serving on port ${report.port}.` : `Not running${report.error ? `: ${report.error}` : "."}`, {
        dataset: { running: String(running) },
        contentId: "sub-status",
      }),
    );
    detected.textContent = report.lan_ip_detected ?? "none found";
    if (document.activeElement !== override) override.value = report.lan_ip_override ?? "";
    checkOverride();
    useDetected.hidden = !report.lan_ip_override;
    url.textContent = report.url ?? "";
    urlRow.hidden = !report.url;
    noUrl.textContent = report.url ? "" : running ? "No LAN address found — type this computer's address above." : "The server is not running — press Restart.";
    onReport(report);
    return showQr(report.url);
  }

  async function apply(button, name, ...args) {
    await busy(button, async () => {
      const answer = await call(name, ...args);
      if (answer.ok) await show(answer);
    });
  }

  restart.addEventListener("click", () => apply(restart, "restart_proxy_server"));
  useOverride.addEventListener("click", () => apply(useOverride, "set_lan_ip_override", override.value));
  override.addEventListener("keydown", (event) => {
    if (event.key === "Enter") useOverride.click();
  });
  useDetected.addEventListener("click", () => {
    override.value = "";
    apply(useDetected, "set_lan_ip_override", null);
  });
  copy.addEventListener("click", () =>
    busy(copy, async () => {
      const answer = await call("copy_text", url.textContent);
      if (answer.ok) showToast("Subscription URL copied.", ToastKind.ok);
    }),
  );

  return { el, show };
}

export const stylesheet = new URL("proxies.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  let proxies = [];
  // The stored selection is no input of the config (which starts with the
  // first proxy), so the page only keeps it as it is across its saves.
  let selectedId = null;

  const form = proxyForm({ onSave: saveRecord, others: (editing) => proxies.filter((p) => p !== editing) });
  const list = listPanel({
    onAdd: () => form.open(null),
    onEdit: (proxy) => form.open(proxy),
    onRemove: removeRecord,
  });
  list.body.prepend(form.form);
  const routing = routingControl(async (mode) => {
    const answer = await call("set_proxy_routing", mode);
    if (answer.ok && !left()) routing.set(answer.routing);
  });
  const config = configPanel({ routing });
  const subscription = subscriptionPanel({ onReport: (report) => routing.set(report.routing) });
  const problem = h("div");

  el.append(h("div.data-view.proxies", {}, problem, h("div.view-grid", {}, list.el, config.el, subscription.el)));

  async function store(next, nextSelected) {
    const answer = await call("save_proxies", next, nextSelected);
    if (!answer.ok || left()) return false;
    proxies = answer.proxies;
    selectedId = answer.selected_id;
    list.show(proxies);
    return true;
  }

  function saveRecord(record, editing) {
    const index = editing ? proxies.findIndex((p) => p === editing || (editing.id !== "" && p.id === editing.id)) : -1;
    const next = index >= 0 ? proxies.map((p, i) => (i === index ? record : p)) : [...proxies, record];
    return store(next, selectedId);
  }

  async function removeRecord(index, button) {
    const proxy = proxies[index];
    const sure = await confirmDialog({
      title: `Remove ${proxy.name || endpoint(proxy)}?`,
      text: "It leaves the list, the config file you generate next and the subscription.",
      confirm: "Remove",
      danger: true,
    });
    if (!sure || left()) return;
    const next = proxies.filter((_, i) => i !== index);
    await busy(button, () => store(next, proxy.id === selectedId ? null : selectedId));
  }

  async function load() {
    const [stored, report] = await Promise.all([call.quiet("get_proxies"), call.quiet("get_proxy_server")]);
    if (left()) return;
    const failed = [stored, report].find((answer) => !answer.ok);
    if (failed) {
      problem.replaceChildren(loadProblem(failed, { navigate, retry: load }));
      return;
    }
    problem.replaceChildren();
    proxies = Array.isArray(stored.proxies) ? stored.proxies : [];
    selectedId = stored.selected_id ?? null;
    list.show(proxies);
    await subscription.show(report);
  }

  load();
  return askBeforeLeaving(() => (form.changed() ? "The proxy form has typed changes that are not saved. Leaving drops them." : null));
});
