// The phone link in the page's words, read from what the program states
// (the status's `link` and `forwards`), without a browser: the sidebar's
// summary, the preview's reason for a missing picture, and why the link is
// not up. The probes' own members are set against the link's state in the
// rows below, so a reading that still worked the state out from them fails.

import assert from "node:assert/strict";
import { test } from "node:test";

import { backendLine, backendProblem } from "../../src/ui/js/shared/backend-words.js";
import { launchShown, linkSummary, listingSlowFor, listingSlowText, NO_PHONE_REMEDY, noPictureReason, whyNotUp } from "../../src/ui/js/shared/link-words.js";

const FORWARDED = { wda: true, stream: true };

// A get_status answer with the link as given; the probes say the opposite of
// "up" unless a row sets them, so only the link's own members can decide.
function status({ state, reason = null, forwards = FORWARDED, ...rest }) {
  return {
    ok: true,
    phone: { ok: false, detail: "idevice_id timed out" },
    wda: { ok: false },
    iproxy: { ok: false },
    wda_state: "stopped",
    wda_error: null,
    wda_error_kind: null,
    link: { state, reason, since: 1 },
    forwards,
    ...rest,
  };
}

test("the sidebar says what the program says of the link", () => {
  const rows = [
    // WebDriverAgent answered through the forward while the phone listing timed out: up.
    [status({ state: "up" }), { kind: "ok", label: "Phone link up", detail: "WebDriverAgent answers through the port forward." }],
    [status({ state: "starting" }), { kind: "warn", label: "Phone link starting…", detail: "WebDriverAgent is building and launching." }],
    [
      status({ state: "down", phone: { ok: true, detail: "connected" }, wda: { ok: true } }),
      { kind: "idle", label: "Phone link down", detail: "WebDriverAgent is not running — Start everything on the Dashboard brings the link up." },
    ],
    [status({ state: "down", reason: "no_device" }), { kind: "idle", label: "No phone", detail: "The iPhone is not connected." }],
    [status({ state: "failed", reason: "no_device" }), { kind: "bad", label: "No phone", detail: "The iPhone is not connected." }],
    [status({ state: "failed", reason: "signing" }), { kind: "bad", label: "Phone link down", detail: "WebDriverAgent's signing failed." }],
    [
      status({ state: "down", reason: "forward_missing", forwards: { wda: false, stream: true } }),
      { kind: "idle", label: "Phone link down", detail: "The port forward to WebDriverAgent is not running." },
    ],
    [
      status({ state: "backing_off", reason: "launch_exited" }),
      { kind: "warn", label: "Phone link down — retrying", detail: "xcodebuild ended before WebDriverAgent came up. Keep-alive starts it again shortly." },
    ],
    // Keep-alive gave up for want of the phone: the give-up, not "No phone", is the news.
    [
      status({ state: "given_up", reason: "no_device" }),
      { kind: "bad", label: "Phone link down — gave up", detail: "The iPhone is not connected. Keep-alive has stopped trying." },
    ],
    [{ ok: false, error: "Could not reach Tavro Control (Failed to fetch)" }, { kind: "bad", label: "Program not answering", detail: "Could not reach Tavro Control (Failed to fetch)" }],
    // A state this page does not know yet is shown as what it is, never as up.
    [status({ state: "paused" }), { kind: "idle", label: "Phone link unknown", detail: "paused" }],
  ];
  for (const [given, expected] of rows) {
    assert.deepEqual(linkSummary(given), expected, JSON.stringify(given.link ?? given));
  }
});

test("the preview's reason for no picture follows the link's state and the forwards", () => {
  const BUSY = { text: "The phone did not send a picture — WebDriverAgent is busy or slow.", start: false };
  const NOT_ANSWERING = { text: "The phone's screen isn't reachable — WebDriverAgent isn't answering.", start: true };
  const rows = [
    [undefined, BUSY],
    [status({ state: "up" }), BUSY],
    [status({ state: "down", reason: "no_device", forwards: { wda: false, stream: false } }), { text: `No phone is connected. ${NO_PHONE_REMEDY}`, start: false }],
    // The stream's forward alone does not bring screenshots.
    [status({ state: "down", forwards: { wda: false, stream: true } }), { text: "The phone's screen isn't reachable — the port forward to the phone is off.", start: true }],
    [status({ state: "starting" }), { text: "WebDriverAgent is still starting on the phone.", start: false }],
    [status({ state: "backing_off", reason: "not_answering" }), { text: "WebDriverAgent is being started again — keep-alive is on it.", start: false }],
    // The probes say WebDriverAgent answers, but the link is down: the link decides.
    [status({ state: "down", wda: { ok: true }, iproxy: { ok: true } }), NOT_ANSWERING],
    [status({ state: "failed", reason: "launch_exited" }), NOT_ANSWERING],
    [status({ state: "given_up", reason: "signing" }), NOT_ANSWERING],
  ];
  for (const [given, expected] of rows) {
    assert.deepEqual(noPictureReason(given), expected, JSON.stringify(given?.link));
  }
});

test("why the link is not up: the failed launch's own message, else the link's reason", () => {
  const failed = "xcodebuild exited (code 65) before WDA came up — check the Logs view.";
  const rows = [
    [status({ state: "failed", reason: "launch_exited", wda_state: "failed", wda_error: failed }), failed],
    // A message left from a launch that is no longer failed is not the reason now.
    [status({ state: "down", reason: "not_answering", wda_state: "ready", wda_error: failed }), "WebDriverAgent is not answering."],
    [status({ state: "given_up", reason: "missing_project" }), "The WebDriverAgent project is missing."],
    [status({ state: "down" }), null],
  ];
  for (const [given, expected] of rows) {
    assert.equal(whyNotUp(given), expected, JSON.stringify(given.link));
  }
});

test("a phone listing that did not answer this time is slow, not down, once one answered before", () => {
  const now = 1_800_000_100;
  const rows = [
    // The look answered (with the phone or without it): nothing to say.
    [{ phone: { ok: true, detail: "connected", found: ["A"] }, phone_last_listed: now - 1 }, null],
    [{ phone: { ok: false, detail: "UDID not listed — check the USB cable", found: [] }, phone_last_listed: now }, null],
    // Timed out: how long since the last listing that answered.
    [{ phone: { ok: false, detail: "idevice_id timed out" }, phone_last_listed: now - 12.4 }, 12],
    // Never listed at all: the Parts' own detail stands.
    [{ phone: { ok: false, detail: "idevice_id timed out" }, phone_last_listed: null }, null],
  ];
  for (const [given, expected] of rows) {
    assert.equal(listingSlowFor(status({ state: "up", ...given }), now), expected, JSON.stringify(given));
  }
  assert.equal(listingSlowText(12), "phone listing slow — last listed 12 s ago");
  assert.equal(listingSlowText(600), "phone listing slow — last listed 10 min ago");
  assert.equal(listingSlowFor({ ok: false, error: "x" }, now), null);
});

test("the launch runs on while the Parts' state says stopped: the card keeps showing it", () => {
  const rows = [
    [{ wda_state: "stopped", launch: { running: true, pid: 7, since: 1 } }, { running: true, stillRunning: true }],
    [{ wda_state: "ready", launch: { running: true, pid: 7, since: 1 } }, { running: true, stillRunning: false }],
    // A failed launch whose xcodebuild ended: nothing left to stop.
    [{ wda_state: "failed", launch: { running: false, pid: null, since: null } }, { running: false, stillRunning: false }],
    [{ wda_state: "stopped", launch: null }, { running: false, stillRunning: false }],
  ];
  for (const [given, expected] of rows) {
    assert.deepEqual(launchShown(status({ state: "down", ...given })), expected, JSON.stringify(given));
  }
});

test("the backend's last answer decides the sidebar's line and a failed view's words", () => {
  const at = (state) => status({ state: "up", backend: { state, at: 1 } });
  const rows = [
    // Missing keys come first: nothing can be asked without them.
    [["TAVRO_SUPABASE_KEY"], at("key_refused"), { tone: "warn", label: "1 backend key missing" }, "key_refused"],
    [[], at("unknown"), { tone: "ok", label: "Backend keys set" }, null],
    [[], at("ok"), { tone: "ok", label: "Backend answering" }, null],
    [[], at("key_refused"), { tone: "bad", label: "Backend refused the key" }, "key_refused"],
    [[], at("no_table"), { tone: "bad", label: "Backend tables missing" }, "no_table"],
    [[], at("unreachable"), { tone: "bad", label: "Backend unreachable" }, "unreachable"],
    [[], at("error"), { tone: "warn", label: "Backend answered with an error" }, "error"],
    // No status yet, or the program not answering: the keys are all that is known.
    [[], undefined, { tone: "ok", label: "Backend keys set" }, null],
    [[], { ok: false, error: "x" }, { tone: "ok", label: "Backend keys set" }, null],
  ];
  for (const [missing, given, line, problem] of rows) {
    assert.deepEqual(backendLine(missing, given), line, JSON.stringify(given?.backend));
    assert.equal(Boolean(backendProblem(given)), problem !== null, JSON.stringify(given?.backend));
  }
  // Each problem names what to check, in Settings.
  assert.match(backendProblem(at("key_refused")).sentence, /TAVRO_SUPABASE_KEY in Settings/);
  assert.match(backendProblem(at("no_table")).sentence, /TAVRO_SUPABASE_URL in Settings/);
});
