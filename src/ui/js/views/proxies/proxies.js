// Proxies: the list of outbound proxies the phone goes through (list.js,
// with the form that adds or edits one, form.js), the routing mode and the
// Clash/Stash config written to a file (config.js), and the subscription the
// phone can follow on the local network (subscription.js). The view loads
// and stores the list and feeds the panels.
//
// Passwords stay hidden until the user asks to see them, in the list and in
// the form alike. What Clash clients cannot load (a port out of range, a name
// used twice, a control character) and a LAN address the phone may not reach
// are warned about beside their fields; the program still gets what was typed.

import { call } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { askBeforeLeaving, confirmDialog, leavable, loadProblem } from "../../shared/kit.js";
import { configPanel, routingControl } from "./config.js";
import { proxyForm } from "./form.js";
import { endpoint, listPanel } from "./list.js";
import { subscriptionPanel } from "./subscription.js";

export const stylesheet = new URL("proxies.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  let proxies = [];
  // The stored selection is no input of the config (which starts with the
  // first proxy), so the page only keeps it as it is across its saves.
  let selectedId = null;

  const form = proxyForm({ onSave: saveRecord });
  const list = listPanel({
    form: form.el,
    onAdd: () => form.open(null),
    onEdit: (proxy) => form.open(proxy),
    onRemove: removeRecord,
  });
  const routing = routingControl(async (mode) => {
    const answer = await call("set_proxy_routing", mode);
    if (answer.ok && !left()) routing.update(answer.routing);
  });
  const config = configPanel({ routing: routing.el });
  const subscription = subscriptionPanel({ onReport: (report) => routing.update(report.routing) });
  const parts = [form, list, routing, config, subscription];
  const problem = h("div");

  // The stored list, to the list and to the form (whose names must differ from the others').
  function showList() {
    list.update(proxies);
    form.update(proxies);
  }

  el.append(h("div.data-view.proxies", {}, problem, h("div.view-grid", {}, list.el, config.el, subscription.el)));

  async function store(next, nextSelected) {
    const answer = await call("save_proxies", next, nextSelected);
    if (!answer.ok || left()) return false;
    proxies = answer.proxies;
    selectedId = answer.selected_id;
    showList();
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
    showList();
    await subscription.update(report);
  }

  load();
  return {
    ...askBeforeLeaving(() => (form.changed() ? "The proxy form has typed changes that are not saved. Leaving drops them." : null)),
    dispose() {
      for (const part of parts) part.dispose();
    },
  };
});
