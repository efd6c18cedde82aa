// The list of proxies, in the order the config lists them, with each one's
// Edit and Remove and the form that adds or edits one above the table.
// Passwords stay hidden until the user asks to see them.

import { h } from "../../shared/dom.js";
import { panel, plural } from "../../shared/kit.js";
import { ProxyType } from "../../shared/vocabulary.js";

const MASK = "••••••";

/** How a proxy without a name is called: host:port, with a dash for what is missing. */
export function endpoint(proxy) {
  return `${proxy.host || "—"}:${proxy.port === "" || proxy.port === undefined ? "—" : proxy.port}`;
}

/** A secret shown as dots until its Show button is pressed. */
function hiddenSecret(secret, label) {
  let shown = false;
  const text = h("span.mono.secret", { dataset: { shown: "false" } }, MASK);
  const toggle = h("button.link-button", { type: "button", "aria-label": `Show ${label}` }, "Show");
  toggle.addEventListener("click", () => {
    shown = !shown;
    text.dataset.shown = String(shown);
    text.textContent = shown ? secret : MASK;
    toggle.textContent = shown ? "Hide" : "Show";
  });
  return h("span.row.tight", {}, text, toggle);
}

function credentials(proxy) {
  const user = typeof proxy.username === "string" ? proxy.username : String(proxy.username ?? "");
  const password = typeof proxy.password === "string" ? proxy.password : String(proxy.password ?? "");
  if (!user && !password) return h("span.faint", {}, "none");
  return h("span.row.tight", {}, user && h("span.mono", {}, user), password && hiddenSecret(password, "password"));
}

/**
 * The mark on the proxy Stash starts with. The config lists the proxies in
 * the stored order and Clash clients start a select group on its first entry.
 */
function startMark(index) {
  return index === 0 && h("span.pill.start-mark", { dataset: { cell: "start" }, title: "Stash starts with the first proxy of the list until you pick another in Stash on the phone." }, "Stash starts here");
}

/**
 * The list panel: update(proxies) shows the stored list; `form` (the proxy
 * form's element) sits above the table; onAdd(), onEdit(proxy) and
 * onRemove(index, button) are the view's.
 */
export function listPanel({ form, onAdd, onEdit, onRemove }) {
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
  body.append(form, table, empty);

  function update(proxies) {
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

  // It holds nothing: its buttons call the view.
  return { el, update, dispose() {} };
}
