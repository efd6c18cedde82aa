// Dashboard: with one phone, that phone's Dashboard (phone-dashboard.js);
// with several, a card per phone (cards.js), and a card opened shows that
// phone's Dashboard. The view subscribes once to the page's status poll and
// feeds whichever is shown; which one fits is read from the status alone
// (shared/phones.js), so a phone added or removed in Settings changes it.

import { leavable } from "../../shared/kit.js";
import { sessionGet, sessionSet } from "../../shell/session.js";
import { latestStatus, onStatus } from "../../shell/status.js";
import { dashboardMode, Mode, scopedStatus, statusPhones } from "../../shared/phones.js";
import { phoneCards } from "./cards.js";
import { phoneDashboard } from "./phone-dashboard.js";

export const stylesheet = new URL("dashboard.css", import.meta.url).href;

// The phone whose card was opened, kept for the tab so a reload returns to it.
const OPENED_KEY = "tavro.dashboard.phone";
const opened = () => sessionGet(OPENED_KEY) || null;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate, reloadBootstrap }) => {
  let shown = null; // { mode, phone, part }

  function open(id) {
    sessionSet(OPENED_KEY, id ?? "");
    show(latestStatus());
  }

  function build({ mode, phone }, status) {
    if (mode === Mode.cards) return phoneCards({ open });
    const entry = phone === null ? null : statusPhones(status).find((listed) => listed.id === phone);
    return phoneDashboard({ navigate, reloadBootstrap, phone: entry, back: () => open(null) });
  }

  function show(status) {
    // A status the program did not answer says nothing of the phones: what is shown stays and says so.
    if (shown && status && !status.ok) {
      shown.part.update(status);
      return;
    }
    const want = dashboardMode(status, opened());
    if (!shown || shown.mode !== want.mode || shown.phone !== want.phone) {
      shown?.part.dispose();
      const part = build(want, status);
      el.replaceChildren(part.el);
      shown = { ...want, part };
      el.scrollTop = 0;
    }
    if (!status) return;
    shown.part.update(want.mode === Mode.detail ? (scopedStatus(status, want.phone) ?? status) : status);
  }

  if (!latestStatus()) show(undefined);
  const stopStatus = onStatus(show);

  return {
    dispose() {
      stopStatus();
      shown?.part.dispose();
      shown = null;
    },
  };
});
