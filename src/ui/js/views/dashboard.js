// Dashboard: the phone link's health, the tool run, the two launch forms and
// the live preview. One status poll feeds the link, the tool run and the
// forms; it and the preview's frame loop run only while the view is shown.

import { call } from "../bridge.js";
import { h } from "../dom.js";
import { launchers } from "./dashboard/launchers.js";
import { linkPanel } from "./dashboard/link.js";
import { repeat } from "./dashboard/poll.js";
import { previewPanel } from "./dashboard/preview.js";
import { toolPanel } from "./dashboard/tool.js";

const STATUS_EVERY_MS = 2000;

let teardown = null;

export function mount(el, { navigate }) {
  let poll = null;
  const refresh = () => poll?.now();

  const link = linkPanel({ navigate, refresh });
  const tool = toolPanel({ refresh });
  const forms = launchers({ refresh });
  const preview = previewPanel();

  el.append(
    h(
      "div.view-grid.dashboard",
      {},
      h("div.stack", {}, link.el, tool.el, ...forms.els),
      h("div.stack", {}, preview.el),
    ),
  );

  // Quiet: while the program is unreachable the panel says so once, instead
  // of a toast every two seconds.
  poll = repeat(async () => {
    const result = await call.quiet("get_status");
    if (result.ok) {
      link.update(result, null);
      tool.update(result.tool);
      forms.setRunning(Boolean(result.tool?.running));
    } else {
      link.update(null, result.error);
    }
    return STATUS_EVERY_MS;
  });

  teardown = () => {
    poll.stop();
    tool.dispose();
    preview.dispose();
  };
}

export function unmount() {
  teardown?.();
  teardown = null;
}
