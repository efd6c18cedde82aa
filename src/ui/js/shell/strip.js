// The sidebar's status strip, on every view: the phone link's state as the
// program states it and the tool that runs now, with its time and a Stop
// button. The shell feeds it the page's one status poll, so it agrees with the
// Dashboard.

import { busy, h, isBusy } from "../shared/dom.js";
import { linkSummary } from "../shared/link-words.js";
import { elapsedSeconds, onSecond, stopTool, toolName } from "./runs.js";
import { duration } from "../shared/time.js";
import { showToast, ToastKind } from "../shared/toast.js";

export function statusStrip({ navigate }) {
  const dot = h("span.dot.idle");
  const linkText = h("span.strip-text", {}, "Checking the phone…");
  const link = h(
    "button.strip-link",
    { type: "button", id: "strip-link", dataset: { state: "unknown" }, onclick: () => navigate("dashboard") },
    dot,
    linkText,
  );

  const name = h("span.strip-tool-name", { id: "strip-tool-name" });
  const elapsed = h("span.mono.strip-elapsed", { id: "strip-elapsed" });
  const stop = h("button.btn.small.danger", { type: "button", id: "strip-stop" }, "Stop");
  const tool = h(
    "div.strip-tool",
    { id: "strip-tool", hidden: true },
    h("span.dot.ok.pulse"),
    h("button.strip-tool-open", { type: "button", title: "Open the Dashboard", onclick: () => navigate("dashboard") }, name, elapsed),
    stop,
  );

  let current = null;

  stop.addEventListener("click", () =>
    busy(stop, async () => {
      const result = await stopTool();
      if (result.ok && !result.note) showToast(`${toolName(current?.name)} stopped.`, ToastKind.ok);
    }),
  );

  function tick() {
    const seconds = current?.running ? elapsedSeconds(current) : null;
    elapsed.textContent = seconds === null ? "" : duration(seconds);
  }

  function update(status) {
    const summary = linkSummary(status);
    dot.className = `dot ${summary.kind}`;
    linkText.textContent = summary.label;
    link.title = summary.detail;
    link.dataset.state = summary.kind;

    current = status.ok ? status.tool : null;
    const running = Boolean(current?.running && current.name);
    tool.hidden = !running && !isBusy(stop);
    if (running) name.textContent = toolName(current.name);
    tick();
  }
  const stopTicking = onSecond(tick);

  return { el: h("div.strip", { id: "status-strip", "aria-label": "Status" }, link, tool), update, dispose: stopTicking };
}
