// The program's notices — its desktop notifications: a run that ended by
// itself, a WebDriverAgent launch that failed, keep-alive giving up. The
// program decides what is worth telling and in which words (its notices,
// numbered); the window shows them itself when it is not in front. In a
// browser the page shows them, through the browser's notifications, while its
// tab is hidden. The user's switch is the program's (Settings, Notifications).

import { call, inWindow } from "./bridge.js";
import { onStatus } from "./status.js";

/** Whether this browser can show desktop notifications at all. */
export const browserCanNotify = () => typeof globalThis.Notification === "function";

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

