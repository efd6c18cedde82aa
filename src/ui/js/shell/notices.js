// Desktop notifications while the panel is out of sight: a run that ended by
// itself, a WebDriverAgent launch that failed, keep-alive giving up. The
// program decides what is worth telling and in which words (its notices,
// numbered); the window shows them itself when it is not in front. In a
// browser the page shows them, through the browser's notifications, while its
// tab is hidden. The user's switch is the program's, so both agree.

import { call, inWindow } from "./bridge.js";
import { h, Tone } from "../shared/dom.js";
import { notice, panel } from "../shared/kit.js";
import { onStatus, refreshStatus } from "./status.js";

const browserCanNotify = () => typeof globalThis.Notification === "function";

/** Starts showing the program's notices in a browser tab; the window needs none of this. */
export function showNoticesInBrowser() {
  if (inWindow() || !browserCanNotify()) return;
  let seen = null; // the last notice number handled; null until the first status
  let asking = false;
  onStatus(async (status) => {
    const last = status?.ok ? status.notices?.last : undefined;
    if (typeof last !== "number" || asking) return;
    // What happened before this page looked is not news.
    if (seen === null || last < seen) seen = last;
    if (last === seen) return;
    asking = true;
    try {
      const answer = await call.quiet("get_notices", seen);
      if (!answer.ok) return;
      seen = answer.last;
      if (!answer.enabled || !document.hidden || Notification.permission !== "granted") return;
      for (const n of answer.notices) show(n);
    } finally {
      asking = false;
    }
  });
}

function show(n) {
  const shown = new Notification(n.title, { body: n.text, tag: `tavro-notice-${n.seq}` });
  shown.addEventListener("click", () => {
    window.focus();
    shown.close();
  });
}

// Where the notices appear, and what stands in their way, in a sentence.
function where() {
  if (inWindow()) return { tone: Tone.idle, text: "The system shows them while the panel's window is not in front; a click brings it back." };
  if (!browserCanNotify()) return { tone: Tone.warn, text: "This browser cannot show notifications." };
  if (Notification.permission === "denied") {
    return { tone: Tone.warn, text: "The browser blocks notifications for this page. Allow them in its site settings to get them." };
  }
  if (Notification.permission === "default") {
    return { tone: Tone.warn, text: "The browser has not been allowed to show them yet.", ask: true };
  }
  return { tone: Tone.idle, text: "The browser shows them while this tab is hidden; a click brings it back." };
}

/** The Settings panel with the switch. */
export function notificationsPanel() {
  const toggle = h("input", { type: "checkbox", id: "notifications-enabled", role: "switch" });
  const said = h("div", { id: "notifications-where" });
  const el = panel(
    { id: "notifications", title: "Notifications", sub: "When the panel is out of sight." },
    h(
      "div.panel-body.stack",
      {},
      h("label.switch", {}, toggle, h("span.switch-track"), h("span", {}, "Tell me when a run ends, WebDriverAgent fails to start or keep-alive gives up")),
      said,
    ),
  );

  function explain() {
    const { tone, text, ask } = where();
    let action;
    if (ask) {
      action = h("button.btn.secondary.small", { type: "button", id: "notifications-allow" }, "Allow notifications");
      action.addEventListener("click", async () => {
        await Notification.requestPermission();
        explain();
      });
    }
    said.replaceChildren(toggle.checked ? notice(tone, text, { action }) : notice(Tone.idle, "Off: nothing is shown outside the panel."));
  }

  let saving = false;
  toggle.addEventListener("change", async () => {
    saving = true;
    toggle.disabled = true;
    const result = await call("set_notifications", toggle.checked);
    toggle.disabled = false;
    saving = false;
    if (result.ok) toggle.checked = Boolean(result.enabled);
    // Switching on in a browser is the moment to ask it.
    if (toggle.checked && !inWindow() && browserCanNotify() && Notification.permission === "default") {
      await Notification.requestPermission();
    }
    explain();
    refreshStatus();
  });

  const stop = onStatus((status) => {
    if (saving || !status?.ok || !status.notices) return;
    toggle.checked = Boolean(status.notices.on);
    explain();
  });
  return { el, dispose: stop };
}
