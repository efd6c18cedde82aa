// Signing: the Mac's code-signing identities, the provisioning profile that
// most likely signs WebDriverAgent (how long it has left and how it was
// chosen, with the discovery log behind the choice), re-signing by a fresh
// build, the WebDriverAgent project in Xcode, and the photo importer.

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { failureText, leavable, loadProblem, callout, panel, plural } from "../../shared/kit.js";
import { refreshStatus } from "../../shell/status.js";
import { stamp } from "../../shared/time.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { ErrorCode, ProfileState } from "../../shared/vocabulary.js";
import { importerPanel } from "./importer.js";

const STATE = {
  [ProfileState.ok]: { kind: Tone.ok, label: "Valid" },
  [ProfileState.warn]: { kind: Tone.warn, label: "Expires soon" },
  [ProfileState.expired]: { kind: Tone.bad, label: "Expired" },
  [ProfileState.none]: { kind: Tone.bad, label: "No profile" },
};

const MATCHED_BY = {
  name: "Named after WebDriverAgentRunner",
  wildcard: "Team wildcard profile",
  fallback: "Best guess: the newest valid profile",
};

/**
 * "6 days left", "expires within a day", "expired 2 days ago", "no expiry
 * date". The days are truncated toward zero, so 0 is less than a day on
 * either side of the expiry: the state says which side.
 */
function daysText(days, state) {
  if (days === null || days === undefined) return "no expiry date";
  if (state === ProfileState.expired) {
    return days === 0 ? "expired less than a day ago" : `expired ${plural(Math.abs(days), "day")} ago`;
  }
  if (days > 0) return `${plural(days, "day")} left`;
  return "expires within a day";
}

function fact(name, key, value) {
  return h("tr", { dataset: { fact: key } }, h("th", {}, name), h("td", {}, value));
}

export const stylesheet = new URL("signing.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  const refresh = h("button.btn.secondary.small", { type: "button", id: "signing-refresh" }, "Refresh");
  const resign = h("button.btn.primary", { type: "button", id: "signing-resign" }, "Re-sign & rebuild");
  const openXcode = h("button.btn.secondary", { type: "button", id: "signing-open-xcode" }, "Open in Xcode");
  const statePill = h("span.pill", { id: "signing-state", dataset: { state: "unknown" } }, "Checking…");
  const summary = h("div.stack", { id: "signing-summary" });
  const actionProblem = h("div", { id: "signing-action-problem" });
  const identities = h("ul.identity-list", { id: "signing-identities" });
  const identitiesNote = h("p.hint", { id: "signing-identities-note" });
  const where = h("p.hint", { id: "signing-where" });
  const log = h("pre.discovery-log.mono", { id: "signing-log" });
  const problem = h("div");

  const profile = panel(
    {
      id: "signing-panel",
      title: "WebDriverAgent signing",
      sub: "The provisioning profile that most likely signs WebDriverAgent, read from this Mac.",
      actions: [statePill, refresh],
    },
    h(
      "div.panel-body.stack",
      {},
      problem,
      summary,
      h("div.row.signing-actions", {}, resign, openXcode),
      actionProblem,
      h(
        "details.discovery",
        { id: "signing-discovery" },
        h("summary", {}, "How the profile was chosen"),
        where,
        log,
      ),
    ),
  );
  const keychain = panel(
    { id: "signing-identities-panel", title: "Code-signing identities", sub: "Valid identities in the keychain." },
    h("div.panel-body.stack", {}, identities, identitiesNote),
  );
  const importer = importerPanel({ navigate });

  el.append(h("div.view-grid.signing", {}, h("div.stack", {}, profile, keychain), h("div.stack", {}, importer.el)));

  function renderSummary(s) {
    const state = STATE[s.state] ?? { kind: Tone.bad, label: String(s.state) };
    statePill.className = `pill ${state.kind}`;
    statePill.dataset.state = s.state;
    statePill.textContent = state.label;

    if (s.state === ProfileState.none) {
      summary.replaceChildren(
        callout(
          Tone.bad,
          [
            h("strong", {}, "No provisioning profile for WebDriverAgent was found on this Mac."),
            h(
              "p.hint",
              {},
              "Open the WebDriverAgent project in Xcode, choose your team under Signing & Capabilities for WebDriverAgentRunner, select your iPhone and press Cmd+U once. Then press Refresh.",
            ),
          ],
          { id: "signing-none" },
        ),
      );
    } else {
      const days = h("span", { id: "signing-days", dataset: { days: String(s.days_remaining ?? "") } }, daysText(s.days_remaining, s.state));
      summary.replaceChildren(
        h(
          "table.table.facts",
          {},
          h(
            "tbody",
            {},
            fact("Profile", "profile", s.profile_name || "(unnamed)"),
            fact("Team", "team", s.team || "—"),
            fact("App ID", "app_id", h("code", {}, s.app_id || "—")),
            fact("Expires", "expiry", h("span", {}, stamp(s.expiry_iso), " · ", days)),
            fact("Chosen as", "matched_by", MATCHED_BY[s.matched_by] ?? String(s.matched_by)),
          ),
        ),
        s.note && h("p.hint", { id: "signing-note" }, s.note),
      );
    }
    summary.append(
      h(
        "table.table.facts",
        {},
        h(
          "tbody",
          {},
          fact("iPhone", "udid", h("code", {}, s.udid || "not set")),
          fact("WebDriverAgent", "wda_dir", h("code", {}, s.wda_dir || "not set")),
        ),
      ),
    );

    const names = Array.isArray(s.identities) ? s.identities : [];
    identities.replaceChildren(...names.map((name) => h("li", {}, name)));
    identities.hidden = names.length === 0;
    identitiesNote.textContent = s.identities_ok
      ? `${plural(names.length, "identity", "identities")} can sign.`
      : "No valid code-signing identity was found. Add your Apple ID in Xcode › Settings › Accounts and let Xcode create a development certificate.";

    const dirs = Array.isArray(s.profile_dirs) ? s.profile_dirs : [];
    where.textContent = `${plural(s.profile_count ?? 0, "readable profile")} in ${dirs.join(" and ")}.`;
    log.textContent = (s.discovery_log ?? []).join("\n");
  }

  async function load() {
    const result = await call.quiet("get_signing");
    if (left()) return;
    if (!result.ok) {
      statePill.className = `pill ${Tone.bad}`;
      statePill.dataset.state = "error";
      statePill.textContent = "Unknown";
      problem.replaceChildren(loadProblem(result, { navigate, retry: () => busy(refresh, load) }));
      return;
    }
    problem.replaceChildren();
    renderSummary(result);
  }

  // An action's failure shows beside its buttons, in place of the last one.
  function actionResult(result, success) {
    if (left()) return;
    if (result.ok) {
      actionProblem.replaceChildren();
      showToast(result.note ?? success, result.note ? ToastKind.info : ToastKind.ok);
    } else if (result.code === ErrorCode.wda_build_running) {
      actionProblem.replaceChildren(stopFirst());
    } else {
      actionProblem.replaceChildren(callout(Tone.bad, failureText(result), { dataset: { problem: "action" } }));
    }
  }

  // A rebuild cannot start beside the running WebDriverAgent (its xcodebuild
  // run is the one that would rebuild): offer to stop it where Re-sign was pressed.
  function stopFirst() {
    const stop = h("button.btn.small.secondary", { type: "button", id: "signing-stop-wda" }, "Stop WebDriverAgent");
    stop.addEventListener("click", () => busy(stop, stopWda));
    return callout(Tone.warn, "WebDriverAgent is running. Stop it first — then press Re-sign & rebuild again.", {
      action: stop,
      dataset: { problem: "wda-running" },
    });
  }

  async function stopWda() {
    const result = await call.quiet("stop_wda");
    if (left()) return;
    if (!result.ok) {
      actionProblem.replaceChildren(callout(Tone.bad, ["WebDriverAgent could not be stopped: ", failureText(result)], { dataset: { problem: "action" } }));
      return;
    }
    refreshStatus();
    actionProblem.replaceChildren(
      callout(Tone.idle, "WebDriverAgent stopped. Press Re-sign & rebuild again to rebuild and re-sign it.", {
        dot: Tone.ok,
        dataset: { problem: "wda-stopped" },
      }),
    );
  }

  refresh.addEventListener("click", () => busy(refresh, load));
  resign.addEventListener("click", () =>
    busy(resign, async () => {
      actionResult(await call.quiet("resign_wda"), "WebDriverAgent is rebuilding and re-signing — follow it on the Dashboard.");
    }),
  );
  openXcode.addEventListener("click", () =>
    busy(openXcode, async () => {
      actionResult(await call.quiet("open_wda_xcode"), "Opening the WebDriverAgent project in Xcode.");
    }),
  );

  busy(refresh, load);
  importer.start();
  return { dispose: importer.dispose };
});
