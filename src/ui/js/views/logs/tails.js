// The ad finder's two diagnostic logs in the tools folder, read on demand:
// the last lines of each, newest at the bottom.

import { call } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { panel } from "../../shared/kit.js";

const TAILS = [
  { which: "debug_frames", title: "Debug frames", sub: "What the ad finder saw in each video." },
  { which: "ai_decisions", title: "AI decisions", sub: "Which ads the AI kept or skipped, and why." },
];

function tailPanel({ which, title, sub }) {
  const refresh = h("button.btn.secondary.small", { type: "button", dataset: { refresh: which } }, "Refresh");
  const note = h("p.hint.tail-note", { hidden: true });
  const lines = h("pre.tail-lines", { hidden: true });
  const count = h("span.hint.tail-count");
  const el = panel(
    { className: "tail", title, sub, actions: [count, refresh] },
    h("div.panel-body", { dataset: { tail: which } }, note, lines),
  );

  async function load() {
    const result = await call("read_log_file", which);
    if (!result.ok) return;
    const text = Array.isArray(result.lines) ? result.lines : [];
    note.hidden = !result.note && text.length > 0;
    note.textContent = result.note ?? (text.length === 0 ? "The file is empty." : "");
    lines.hidden = text.length === 0;
    lines.textContent = text.join("\n");
    count.textContent = text.length > 0 ? `last ${text.length} ${text.length === 1 ? "line" : "lines"}` : "";
    lines.scrollTop = lines.scrollHeight;
  }

  refresh.addEventListener("click", () => busy(refresh, load));
  load();
  // It holds nothing: an answer after leaving fills lines nobody sees.
  return { el, dispose() {} };
}

/** The tails of the tools' log files, side by side. */
export function tails() {
  const panels = TAILS.map(tailPanel);
  return {
    el: h("div.tails", {}, panels.map((tail) => tail.el)),
    dispose() {
      for (const tail of panels) tail.dispose();
    },
  };
}
