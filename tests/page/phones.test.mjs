// The page's reading of several phones, without a browser: which Dashboard
// fits the status, a phone's own status for its Dashboard, the phone of a
// live-log line, and the connected phones still to offer in Settings.

import assert from "node:assert/strict";
import { test } from "node:test";

import { dashboardMode, linePhone, Mode, phoneName, scopedStatus, typedPort, unlistedPhones } from "../../src/ui/js/shared/phones.js";

const UDIDS = ["00008110-001A2B3C4D5E801E", "00008030-001A2B3C4D5E802E", "00008101-000A1B2C3D4E803E"];

// A status with phone 1 up and running the ad finder at its top level, and one entry per phone.
function status(ids) {
  const entries = ids.map((id, n) => ({
    id,
    name: `Phone ${id}`,
    phone: { ok: true, detail: "connected", found: UDIDS, udid_is_default: false },
    wda: { ok: n === 0 },
    iproxy: { ok: n === 0 },
    wda_state: n === 0 ? "ready" : "failed",
    wda_error: n === 0 ? null : `launch ${id} failed`,
    wda_error_kind: null,
    wda_error_line: null,
    tool: n === 0 ? { running: true, name: "ad_finder", ads_found: 3 } : null,
    keep_alive: { on: n === 0 },
    link: { state: n === 0 ? "up" : "failed", reason: n === 0 ? null : "launch_exited" },
    forwards: { wda: n === 0, stream: n === 0 },
    launch: { running: false },
    phone_last_listed: 100 + n,
  }));
  const { id, name, ...first } = entries[0];
  return { ok: true, ...first, setup: { running: false }, env_ok: true, backend: { state: "ok" }, phones: entries };
}

test("one phone keeps today's Dashboard; several show cards, or the opened phone's own", () => {
  const cases = [
    { name: "no answer yet", status: undefined, opened: null, want: { mode: Mode.single, phone: null } },
    { name: "the program not answering", status: { ok: false, error: "down" }, opened: "2", want: { mode: Mode.single, phone: null } },
    { name: "one phone, even with one opened before", status: status(["1"]), opened: "1", want: { mode: Mode.single, phone: null } },
    { name: "a status of before the phones", status: { ...status(["1"]), phones: undefined }, opened: null, want: { mode: Mode.single, phone: null } },
    { name: "three phones, none opened", status: status(["1", "2", "3"]), opened: null, want: { mode: Mode.cards, phone: null } },
    { name: "three phones, the second opened", status: status(["1", "2", "3"]), opened: "2", want: { mode: Mode.detail, phone: "2" } },
    { name: "the first phone opened", status: status(["1", "2"]), opened: "1", want: { mode: Mode.detail, phone: "1" } },
    { name: "the opened phone was removed", status: status(["1", "3"]), opened: "2", want: { mode: Mode.cards, phone: null } },
  ];
  for (const { name, status: s, opened, want } of cases) assert.deepEqual(dashboardMode(s, opened), want, name);
});

test("a phone's Dashboard reads that phone's link and tool, and the Mac's own members as they are", () => {
  const s = status(["1", "2", "3"]);
  const second = scopedStatus(s, "2");
  assert.equal(second.wda_state, "failed");
  assert.equal(second.wda_error, "launch 2 failed");
  assert.deepEqual(second.link, { state: "failed", reason: "launch_exited" });
  assert.deepEqual(second.forwards, { wda: false, stream: false });
  assert.equal(second.phone_last_listed, 101);
  // No tool slot of its own yet: none, never phone 1's run.
  assert.equal(second.tool, null);
  assert.deepEqual(second.keep_alive, { on: false });
  // What belongs to the Mac stays.
  assert.equal(second.ok, true);
  assert.deepEqual(second.setup, { running: false });
  assert.deepEqual(second.backend, { state: "ok" });
  assert.equal(second.phones, s.phones);
  // The status itself is not changed.
  assert.equal(s.wda_state, "ready");

  // An entry without a member reads null for it, not the first phone's.
  const sparse = status(["1", "2"]);
  delete sparse.phones[1].launch;
  assert.equal(scopedStatus(sparse, "2").launch, null);

  assert.equal(scopedStatus(s, "9"), null);
  assert.equal(scopedStatus({ ok: false, error: "x" }, "1"), null);
});

test("a live-log line belongs to the phone it names, or to the settings' phone when it names none", () => {
  const phones = [
    { id: "1", name: "Desk iPhone" },
    { id: "4", name: "Bench" },
  ];
  assert.equal(linePhone({ i: 1, src: "wda", text: "x" }, phones), "1");
  assert.equal(linePhone({ i: 2, src: "wda", text: "x", phone: "4" }, phones), "4");
  assert.equal(linePhone({ i: 3, src: "wda", text: "x", phone: "7" }, phones), "7");
  assert.equal(linePhone({ i: 4, src: "app", text: "x" }, []), null);
  assert.equal(phoneName("4", phones), "Bench");
  // A removed phone's lines still say which one they came from.
  assert.equal(phoneName("7", phones), "Phone 7");
});

test("the connected phones offered are those no listed phone has, whatever the letters' case", () => {
  const listed = [{ udid: UDIDS[0].toLowerCase() }, { udid: "" }];
  const s = { ok: true, phone: { ok: true, found: [UDIDS[0], UDIDS[1], UDIDS[2], UDIDS[1].toLowerCase()] } };
  assert.deepEqual(unlistedPhones(s, listed), [UDIDS[1], UDIDS[2]]);
  // A listing that did not answer offers nothing.
  assert.deepEqual(unlistedPhones({ ok: true, phone: { ok: false, detail: "idevice_id timed out" } }, listed), []);
  assert.deepEqual(unlistedPhones({ ok: false, error: "x" }, listed), []);
});

test("a typed port is blank, a whole number, or not a port", () => {
  const cases = [
    ["", null],
    ["   ", null],
    [" 8105 ", 8105],
    ["81o5", NaN],
    ["-1", NaN],
    ["8100.5", NaN],
  ];
  for (const [text, want] of cases) assert.deepEqual(typedPort(text), want, JSON.stringify(text));
});
