// The sidebar's status strip, on every view: the phone link's state and the
// tool that runs now, with its time and a Stop button. It reads the page's
// one status poll, so it agrees with the Dashboard.

import { busy, h, Tone } from "./dom.js";
import { elapsedSeconds, stopTool, toolName } from "./runs.js";
import { onStatus } from "./status.js";
import { duration } from "./time.js";
import { showToast, ToastKind } from "./toast.js";
import { WdaState } from "./vocabulary.js";

// The phone link in a few words: { kind, label, detail }.
export function linkSummary(status) {
  if (!status?.ok) return { kind: Tone.bad, label: "Program not answering", detail: status?.error ?? "" };
  const phone = Boolean(status.phone?.ok);
  const wda = Boolean(status.wda?.ok);
  const forward = Boolean(status.iproxy?.ok);
  if (phone && wda && forward) return { kind: Tone.ok, label: "Phone link up", detail: "Phone, WebDriverAgent and port forward all answer." };
  if (status.wda_state === WdaState.starting) return { kind: Tone.warn, label: "Phone link starting…", detail: "WebDriverAgent is building and launching." };
  // Only a listing that was read and lacks the phone says there is none; a probe that timed out
  // says nothing about it.
  const noPhone = !phone && Array.isArray(status.phone?.found);
  const phoneWord = noPhone ? "no phone" : "the phone could not be checked";
  const down = [!phone && phoneWord, !forward && "no port forward", !wda && "WebDriverAgent not answering"].filter(Boolean).join(", ");
  return { kind: status.wda_state === WdaState.failed ? Tone.bad : Tone.idle, label: noPhone ? "No phone" : "Phone link down", detail: down };
}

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

  onStatus((status) => {
    const summary = linkSummary(status);
    dot.className = `dot ${summary.kind}`;
    linkText.textContent = summary.label;
    link.title = summary.detail;
    link.dataset.state = summary.kind;

    current = status.ok ? status.tool : null;
    const running = Boolean(current?.running && current.name);
    tool.hidden = !running && !stop.classList.contains("is-busy");
    if (running) name.textContent = toolName(current.name);
    tick();
  });
  setInterval(tick, 1000);

  return h("div.strip", { id: "status-strip", "aria-label": "Status" }, link, tool);
}
