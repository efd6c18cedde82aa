// Dashboard: the phone link's health, the live preview, today's numbers, the
// tool run and the two launch forms. The view subscribes once to the page's
// status poll (status.js) and to the start-up facts, and feeds every card
// through its update; the preview's frame loop runs only while the view is
// shown.
//
// The first screen, at 1024×700 as at 1280×800, holds what the user watches:
// the phone link with its Start button and today's numbers on the left, the
// preview on the right.

import { h } from "../../shared/dom.js";
import { leavable } from "../../shared/kit.js";
import { getBootstrap, onBootstrap } from "../../shell/state.js";
import { onStatus, refreshStatus } from "../../shell/status.js";
import { countsPanel } from "./counts.js";
import { adFinderForm, codeGrabberForm } from "./launchers.js";
import { linkPanel } from "./link.js";
import { previewPanel } from "./preview.js";
import { toolPanel } from "./tool.js";

export const stylesheet = new URL("dashboard.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate, reloadBootstrap }) => {
  const link = linkPanel({ navigate, refresh: refreshStatus, reloadBootstrap });
  const tool = toolPanel();
  const context = { refresh: refreshStatus, reloadBootstrap, navigate };
  const forms = [adFinderForm(context), codeGrabberForm(context)];
  const preview = previewPanel({ startLink: () => link.start() });
  const counts = countsPanel({ navigate });
  const cards = [link, counts, tool, ...forms, preview];

  el.append(
    h(
      "div.dashboard",
      {},
      h("div.stack.dashboard-main", {}, link.el, counts.el, tool.el, ...forms.map((form) => form.el)),
      h("div.stack.dashboard-side", {}, preview.el),
    ),
  );

  // The forms follow whether a tool runs and the start-up facts as they stand now: a script
  // copied in or an environment made while away shows at once.
  let running = false;
  const feedForms = () => forms.forEach((form) => form.update({ running, facts: getBootstrap() }));
  feedForms();
  const stopFacts = onBootstrap(feedForms);
  reloadBootstrap();

  const stopStatus = onStatus((result) => {
    link.update(result);
    if (!result.ok) return;
    tool.update(result.tool);
    running = Boolean(result.tool?.running);
    feedForms();
    preview.update(result);
    counts.update(result.tool);
  });

  return {
    dispose() {
      stopStatus();
      stopFacts();
      for (const card of cards) card.dispose();
    },
  };
});
