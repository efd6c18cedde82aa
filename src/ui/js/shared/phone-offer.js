// The built-in UDID names a phone that is not the user's. While it is in
// place, the Dashboard and Settings say so (the program tells which UDID is
// the built-in one), and when exactly one phone is connected they offer to use
// it in one click — the phone Setup would suggest too.

import { call } from "../shell/bridge.js";
import { busy, h, status, Tone } from "./dom.js";
import { refreshStatus } from "../shell/status.js";
import { showToast, ToastKind } from "./toast.js";

export const DEFAULT_UDID_TEXT = "built-in default — not your phone";
// What a newcomer does about it when no one phone can be offered.
const NO_OFFER_TEXT = "Connect your iPhone and unlock it to pick it here, or type its UDID in Settings.";

/** The one phone to offer, from a get_status answer: only while the built-in UDID is in place. */
export function offeredPhone(result) {
  const phone = result?.ok ? result.phone : null;
  if (!phone?.udid_is_default || !Array.isArray(phone.found) || phone.found.length !== 1) return null;
  return phone.found[0];
}

/**
 * The line and its button; `update(result)` follows each get_status answer.
 * After the phone is stored, `reloadBootstrap()` brings the shown settings along.
 */
export function defaultUdidOffer({ id, reloadBootstrap }) {
  const said = h("span", {}, status(Tone.warn, DEFAULT_UDID_TEXT));
  const use = h("button.btn.small", { type: "button", dataset: { action: "use-connected-phone" } });
  const what = h("span.hint.udid-offer-what", {}, NO_OFFER_TEXT);
  const el = h("div.row.udid-offer", { id, hidden: true }, said, use, what);
  let udid = null;

  use.addEventListener("click", () =>
    busy(use, async () => {
      const result = await call("save_found_udid", udid);
      if (!result.ok) return;
      showToast(`This phone is now the one in Settings: ${result.udid}.`, ToastKind.ok);
      await reloadBootstrap();
      refreshStatus();
    }),
  );

  return {
    el,
    update(result) {
      const phone = result?.ok ? result.phone : null;
      el.hidden = !phone?.udid_is_default;
      udid = offeredPhone(result);
      use.hidden = !udid;
      what.hidden = Boolean(udid);
      use.textContent = udid ? `Use the connected phone (${udid})` : "";
    },
    // It holds nothing of its own: its one action ends by itself.
    dispose() {},
  };
}
