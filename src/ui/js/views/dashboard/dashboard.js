// Dashboard: the phone link's health, the live preview, today's numbers, the
// tool run and the two launch forms. The link, the tool run and the forms
// follow the page's one status poll (status.js); the preview's frame loop
// runs only while the view is shown.
//
// The first screen, at 1024×700 as at 1280×800, holds what the user watches:
// the phone link with its Start button and today's numbers on the left, the
// preview on the right.

import { h } from "../../shared/dom.js";
import { leavable } from "../../shared/kit.js";
import { onStatus, refreshStatus } from "../../shell/status.js";
import { countsPanel } from "./counts.js";
import { launchers } from "./launchers.js";
import { linkPanel } from "./link.js";
import { previewPanel } from "./preview.js";
import { toolPanel } from "./tool.js";

export const stylesheet = new URL("dashboard.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate, reloadBootstrap }) => {
  const link = linkPanel({ navigate, refresh: refreshStatus, reloadBootstrap });
  const tool = toolPanel();
  const forms = launchers({ refresh: refreshStatus, reloadBootstrap, navigate });
  const preview = previewPanel({ startLink: () => link.start() });
  const counts = countsPanel({ navigate });

  el.append(
    h(
      "div.dashboard",
      {},
      h("div.stack.dashboard-main", {}, link.el, counts.el, tool.el, ...forms.els),
      h("div.stack.dashboard-side", {}, preview.el),
    ),
  );

  // What the run has found so far; today's numbers are asked for again when it changes.
  let found = null;
  const stopStatus = onStatus((result) => {
    if (result.ok) {
      link.update(result, null);
      tool.update(result.tool);
      forms.setRunning(Boolean(result.tool?.running));
      preview.setLink(result);
      const t = result.tool ?? {};
      const now = `${t.run_id}:${t.ads_found ?? 0}:${t.tavro_code ?? ""}:${t.running}`;
      if (found !== null && now !== found) counts.load();
      found = now;
    } else {
      link.update(null, result.error);
    }
  });

  return {
    dispose() {
      stopStatus();
      tool.dispose();
      preview.dispose();
      forms.dispose();
      counts.dispose();
    },
  };
});
