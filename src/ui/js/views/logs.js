// Logs: the live log of everything the program runs, and the ad finder's two
// diagnostic logs. The live log is read only while the view is shown; the
// program keeps its own copy, so coming back picks up the whole of it again.

import { h } from "../dom.js";
import { liveLog } from "./logs/live.js";
import { tails } from "./logs/tails.js";

let teardown = null;

export function mount(el) {
  const live = liveLog();
  el.append(h("div.logs", {}, live.el, tails()));
  teardown = () => live.dispose();
}

export function unmount() {
  teardown?.();
  teardown = null;
}
