// The subscription Stash on the phone can follow on the local network: the
// server's state, this computer's LAN address (detected, or typed over), the
// URL and its QR code. A LAN address the phone may not reach is warned about
// beside its field.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { fieldWarning } from "../../shared/checks.js";
import { failureText, callout, panel } from "../../shared/kit.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { lanAddressProblem } from "./proxy-checks.js";

/**
 * The panel: update(report) shows the server's report (get_proxy_server) and
 * resolves once its QR code is drawn; `onReport(report)` hears each report,
 * the ones its own buttons bring too.
 */
export function subscriptionPanel({ onReport }) {
  const state = h("div", { id: "sub-state" });
  const restart = h("button.btn.secondary.small", { type: "button", id: "sub-restart" }, "Restart");
  const detected = h("code", { id: "sub-lan-detected" });
  const override = h("input.input.mono", { id: "sub-lan-override", placeholder: "e.g. 192.168.1.20", spellcheck: false });
  const useOverride = h("button.btn.secondary", { type: "button", id: "sub-lan-save" }, "Use this address");
  const useDetected = h("button.link-button", { type: "button", id: "sub-lan-clear" }, "Use the detected address");
  const lanWarning = fieldWarning("sub-lan-warning");
  override.setAttribute("aria-describedby", "sub-lan-warning");
  const checkOverride = () => lanWarning.show(lanAddressProblem(override.value));
  override.addEventListener("input", checkOverride);
  const url = h("code.mono", { id: "sub-url" });
  const copy = h("button.btn.small.secondary", { type: "button", id: "sub-copy" }, "Copy");
  const urlRow = h("div.row.sub-url", {}, url, copy);
  const noUrl = h("p.hint", { id: "sub-no-url" });
  const qr = h("img.qr", { id: "sub-qr", alt: "QR code of the subscription URL", hidden: true });
  const qrProblem = h("p.hint", { id: "sub-qr-problem" });
  const el = panel(
    { id: "sub-panel", title: "Subscription", sub: "Stash on the phone can follow this URL on the same Wi-Fi and picks up every change at its next refresh.", actions: [restart] },
    h(
      "div.panel-body.stack",
      {},
      state,
      callout(Tone.warn, "While the server runs, anyone on this network can fetch the config, passwords included.", { id: "sub-exposure" }),
      h(
        "div.field",
        {},
        h("label", { for: "sub-lan-override" }, "This computer's LAN address"),
        h("p.hint", {}, "Detected: ", detected),
        h("div.row", {}, override, useOverride),
        lanWarning.el,
        useDetected,
      ),
      h("div.field", {}, h("span.label", {}, "Subscription URL"), urlRow, noUrl),
      h("div.qr-box", {}, qr, qrProblem),
    ),
  );
  let shownUrl = null;
  let urlText = ""; // the subscription URL shown

  async function showQr(text) {
    if (text === shownUrl) return;
    shownUrl = text;
    qr.hidden = true;
    qrProblem.textContent = "";
    if (!text) return;
    const answer = await call.quiet("proxy_qr", text);
    if (shownUrl !== text) return;
    if (answer.ok) {
      qr.src = answer.data_uri;
      qr.hidden = false;
    } else {
      qrProblem.replaceChildren(failureText(answer));
    }
  }

  function update(report) {
    const running = Boolean(report.running);
    state.replaceChildren(
      callout(running ? Tone.ok : Tone.bad, running ? `Serving on port ${report.port}.` : `Not running${report.error ? `: ${report.error}` : "."}`, {
        dataset: { running: String(running) },
        contentId: "sub-status",
      }),
    );
    detected.textContent = report.lan_ip_detected ?? "none found";
    if (document.activeElement !== override) override.value = report.lan_ip_override ?? "";
    checkOverride();
    useDetected.hidden = !report.lan_ip_override;
    urlText = report.url ?? "";
    url.textContent = urlText;
    urlRow.hidden = !report.url;
    noUrl.textContent = report.url ? "" : running ? "No LAN address found — type this computer's address above." : "The server is not running — press Restart.";
    onReport(report);
    return showQr(report.url);
  }

  async function apply(button, name, ...args) {
    await busy(button, async () => {
      const answer = await call(name, ...args);
      if (answer.ok) await update(answer);
    });
  }

  restart.addEventListener("click", () => apply(restart, "restart_proxy_server"));
  useOverride.addEventListener("click", () => apply(useOverride, "set_lan_ip_override", override.value));
  override.addEventListener("keydown", (event) => {
    if (event.key === "Enter") useOverride.click();
  });
  useDetected.addEventListener("click", () => {
    override.value = "";
    apply(useDetected, "set_lan_ip_override", null);
  });
  copy.addEventListener("click", () =>
    busy(copy, async () => {
      const answer = await call("copy_text", urlText);
      if (answer.ok) showToast("Subscription URL copied.", ToastKind.ok);
    }),
  );

  // It holds nothing: a QR code answered after leaving lands in a panel nobody sees.
  return { el, update, dispose() {} };
}
