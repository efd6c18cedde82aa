// One phone's Dashboard: the phone link's health, the live preview, today's
// numbers, the tool run and the two launch forms. Built for the settings'
// phone alone (`phone` null: every call as a one-phone rig makes it) or for
// a phone opened from the cards (every call names it, with a way back).
//
// The first screen, at 1024×700 as at 1280×800, holds what the user watches:
// the phone link with its Start button and today's numbers on the left, the
// preview on the right.

import { call } from "../../shell/bridge.js";
import { h } from "../../shared/dom.js";
import { getBootstrap, onBootstrap } from "../../shell/state.js";
import { refreshStatus } from "../../shell/status.js";
import { countsPanel } from "./counts.js";
import { adFinderForm, codeGrabberForm } from "./launchers.js";
import { linkPanel } from "./link.js";
import { previewPanel } from "./preview.js";
import { toolPanel } from "./tool.js";

/**
 * The Dashboard of `phone` ({ id, name } of the status's entry, or null for
 * the one-phone Dashboard); `back()` returns to the cards. update(status)
 * takes the status as that phone reads it (shared/phones.js scopedStatus).
 */
export function phoneDashboard({ navigate, reloadBootstrap, phone = null, back = null }) {
  const id = phone?.id ?? null;
  const link = linkPanel({ navigate, refresh: refreshStatus, reloadBootstrap, phone: id });
  const tool = toolPanel({ phone: id });
  const context = { refresh: refreshStatus, reloadBootstrap, navigate, phone: id };
  const forms = [adFinderForm(context), codeGrabberForm(context)];
  const preview = previewPanel({ startLink: () => link.start(), phone: id });
  const counts = countsPanel({ navigate });
  const cards = [link, counts, tool, ...forms, preview];
  let disposed = false;

  const title = h("h2.phone-detail-name", { id: "phone-detail-name" }, phone?.name ?? "");
  const head =
    phone &&
    h(
      "div.phone-detail-head.span-all",
      { dataset: { phone: id } },
      h("button.btn.small.secondary", { type: "button", id: "phones-back", onclick: back }, "← All phones"),
      title,
    );
  const el = h(
    "div.dashboard",
    { dataset: { phone: id ?? "" } },
    head,
    h("div.stack.dashboard-main", {}, link.el, counts.el, tool.el, ...forms.map((form) => form.el)),
    h("div.stack.dashboard-side", {}, preview.el),
  );

  // A phone other than the settings' one is reached on ports of its own.
  if (phone) {
    call.quiet("get_phones").then((result) => {
      const own = result.ok ? result.phones?.find((listed) => listed.id === id) : null;
      if (own && !disposed) link.usePorts({ wda: own.wda_port, stream: own.stream_port });
    });
  }

  // The forms follow whether a tool runs and the start-up facts as they stand now: a script
  // copied in or an environment made while away shows at once.
  let running = false;
  const feedForms = () => forms.forEach((form) => form.update({ running, facts: getBootstrap() }));
  feedForms();
  const stopFacts = onBootstrap(feedForms);
  reloadBootstrap();

  return {
    el,
    update(result) {
      link.update(result);
      if (!result.ok) return;
      title.textContent = result.phones?.find((listed) => listed.id === id)?.name ?? phone?.name ?? "";
      tool.update(result.tool);
      running = Boolean(result.tool?.running);
      feedForms();
      preview.update(result);
      counts.update(result.tool);
    },
    dispose() {
      disposed = true;
      stopFacts();
      for (const card of cards) card.dispose();
    },
  };
}
