// Logs: the live log of everything the program runs, and the ad finder's two
// diagnostic logs. The live log is read only while the view is shown; the
// program keeps its own copy, so coming back picks up the whole of it again.

import { h } from "../../shared/dom.js";
import { leavable } from "../../shared/kit.js";
import { onStatus } from "../../shell/status.js";
import { liveLog } from "./live.js";
import { tails } from "./tails.js";

export const stylesheet = new URL("logs.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el) => {
  const live = liveLog();
  const files = tails();
  el.append(h("div.logs", {}, live.el, files.el));
  const stopStatus = onStatus(live.update);
  return {
    dispose() {
      stopStatus();
      live.dispose();
      files.dispose();
    },
  };
});
