// The panel of a view that this build does not have yet. It must not call any
// bridge operation: an operation is either built fully or not called at all.

import { h, icon } from "../dom.js";
import { ICONS } from "../icons.js";

export function mount(el, { view }) {
  el.append(
    h(
      "section.unavailable",
      { dataset: { unavailable: view.id } },
      h(
        "div",
        {},
        icon(ICONS.later),
        h("h2", {}, `${view.title} is not available in this build`),
        h("p", {}, view.sub),
      ),
    ),
  );
}

export function unmount() {}
