// Settings' Notifications panel: the program's switch for its desktop
// notifications (its notices) and where they appear, with what stands in
// their way. Showing them in a browser tab is the shell's (shell/notices.js).

import { call, inWindow } from "../../shell/bridge.js";
import { h, Tone } from "../../shared/dom.js";
import { callout, panel } from "../../shared/kit.js";
import { browserCanNotify } from "../../shell/notices.js";
import { refreshStatus } from "../../shell/status.js";

// Where the notices appear, and what stands in their way, in a sentence. `refused` is the
// program's own words when the system refused its notifications (status.notices.refused).
function where(refused) {
  if (refused) return { tone: Tone.warn, text: refused };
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

/** The panel with the switch: update(status) with each get_status answer. */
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

  let refused = null;

  function explain() {
    const { tone, text, ask } = where(refused);
    let action;
    if (ask) {
      action = h("button.btn.secondary.small", { type: "button", id: "notifications-allow" }, "Allow notifications");
      action.addEventListener("click", async () => {
        await Notification.requestPermission();
        explain();
      });
    }
    said.replaceChildren(toggle.checked ? callout(tone, text, { action }) : callout(Tone.idle, "Off: nothing is shown outside the panel."));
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

  return {
    el,
    update(status) {
      if (saving || !status?.ok || !status.notices) return;
      toggle.checked = Boolean(status.notices.on);
      refused = status.notices.refused ?? null;
      explain();
    },
    // It holds nothing: its one answer may land after leaving, on a switch nobody sees.
    dispose() {},
  };
}
