// Several phones on one Mac, on the simulated rig's three phones: Settings'
// list of phones (the connected phones offered, a phone added with the ports
// the program chose, a port conflict in the program's words); the Dashboard's
// cards, one phone's Dashboard opened from its card, and the live log shown
// for one phone.

import assert from "node:assert/strict";
import { test } from "node:test";
import { LINK_TIMEOUT, SIM_UDID, api, eventually, expectNoMoreCalls, openView, rigServer, toastTexts, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

// The other two phones of sim/scenarios/three_phones.json.
const BENCH_UDID = "00008030-001A2B3C4D5E802E";
const SPARE_UDID = "00008101-000A1B2C3D4E803E";

// What the rows of Settings' list show: [id, name, UDID, WebDriverAgent port, stream port, removable].
function phoneRows(page) {
  return page.$$eval("#phone-rows [data-phone-row]", (rows) =>
    rows.map((row) => {
      const value = (name) => row.querySelector(`input[name="${name}"]`).value;
      return [row.dataset.phoneRow, value("name"), value("udid"), value("wda_port"), value("stream_port"), Boolean(row.querySelector('[data-action="remove-phone"]'))];
    }),
  );
}

const asRows = (phones) => phones.map((p, n) => [p.id, p.name, p.udid, String(p.wda_port), String(p.stream_port), n > 0]);

test("Settings lists the phones, adds a connected one with the ports the program chose, and shows a port conflict in the program's words", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      await openView(page, "settings");
      await page.locator('#phone-rows [data-phone-row]').first().waitFor();
      // The settings' phone alone: its ports are the rig's, and it cannot be removed.
      assert.deepEqual(await phoneRows(page), asRows((await api(server, "get_phones")).phones));
      assert.equal(await page.locator('#phone-rows [data-phone-row] input[name="wda_port"][readonly]').count(), 1);

      // Both other connected phones are offered; one click adds one, on ports the program chose.
      const offers = page.locator("#phone-offers [data-phone-offer]");
      await page.locator(`[data-phone-offer="${SPARE_UDID}"]`).waitFor();
      assert.deepEqual(await offers.evaluateAll((all) => all.map((o) => o.dataset.phoneOffer)), [BENCH_UDID, SPARE_UDID]);
      await page.click(`[data-phone-offer="${BENCH_UDID}"] [data-action="add-found-phone"]`);
      await page.locator(`[data-phone-offer="${BENCH_UDID}"]`).waitFor({ state: "detached" });
      const [, bench] = (await api(server, "get_phones")).phones;
      assert.equal(bench.udid, BENCH_UDID);
      await page.locator(".toast.ok", { hasText: `Added ${bench.name} on ports ${bench.wda_port} and ${bench.stream_port}.` }).waitFor();
      await page.locator(`[data-phone-row="${bench.id}"]`).waitFor();
      assert.deepEqual(await phoneRows(page), asRows((await api(server, "get_phones")).phones));
      assert.deepEqual(await offers.evaluateAll((all) => all.map((o) => o.dataset.phoneOffer)), [SPARE_UDID]);

      // The spare phone typed in with the bench phone's port: the program refuses, in its
      // words, on the form that was saved, and stores nothing.
      const add = page.locator("#phone-add");
      await add.locator('input[name="name"]').fill("Spare");
      await add.locator('input[name="udid"]').fill(SPARE_UDID);
      await add.locator('input[name="wda_port"]').fill(String(bench.wda_port));
      await add.locator('input[name="stream_port"]').fill(String(bench.stream_port + 50));
      await add.locator('button[type="submit"]').click();
      const refused = add.locator(".phone-refused");
      await refused.waitFor();
      assert.equal(await refused.textContent(), `Port ${bench.wda_port} is already ${bench.name}’s — choose another.`);
      assert.equal((await api(server, "get_phones")).phones.length, 2);
      // A port the page cannot read is said under its field before anything is sent.
      await add.locator('input[name="stream_port"]').fill("91o1");
      await add.locator('button[type="submit"]').click();
      await page.locator("#phone-new-stream_port-warning", { hasText: "A port is a whole number." }).waitFor();

      // Blank ports: the program chooses the next free pair.
      await add.locator('input[name="wda_port"]').fill("");
      await add.locator('input[name="stream_port"]').fill("");
      await add.locator('button[type="submit"]').click();
      await page.locator('#phone-rows [data-phone-row]').nth(2).waitFor();
      const phones = (await api(server, "get_phones")).phones;
      assert.deepEqual(phones.map((p) => [p.name, p.udid]), [["Phone 1", SIM_UDID], [bench.name, BENCH_UDID], ["Spare", SPARE_UDID]]);
      assert.notEqual(phones[2].wda_port, bench.wda_port);
      assert.deepEqual(await phoneRows(page), asRows(phones));
      assert.equal(await add.locator(".phone-refused").count(), 0);
      assert.equal(await offers.count(), 0);

      // A rename is saved from its row.
      const row = page.locator(`[data-phone-row="${bench.id}"]`);
      await row.locator('input[name="name"]').fill("Bench iPhone");
      await row.locator('button[type="submit"]').click();
      await page.locator(".toast.ok", { hasText: "Saved Bench iPhone." }).waitFor();
      assert.equal((await api(server, "get_phones")).phones[1].name, "Bench iPhone");
      assert.equal(await page.locator(".toast.error").count(), 0, `toasts: ${await toastTexts(page)}`);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: "three_phones" }) },
  );
});

// The calls of `name` the page sent, with their arguments, in order.
function sentArgs(page, name) {
  return page.evaluate((op) => window.__e2eSent.filter((call) => call.name === op).map((call) => call.args), name);
}

// Records every call's arguments as the page sends it.
function recordArgs(context) {
  return context.addInitScript(() => {
    window.__e2eSent = [];
    const sent = window.fetch;
    window.fetch = (input, init) => {
      const url = new URL(typeof input === "string" || input instanceof URL ? input : input.url, location.href);
      if (url.pathname.startsWith("/api/")) window.__e2eSent.push({ name: url.pathname.slice(5), args: JSON.parse(init?.body ?? "[]") });
      if (url.pathname === "/frame") window.__e2eSent.push({ name: "frame", args: [url.searchParams.get("phone")] });
      return sent(input, init);
    };
  });
}

const linkOf = (status) => status.phones.map((phone) => [phone.id, phone.link.state]);

test("three phones: a card each, started from their cards; a card's Dashboard acts on its phone alone; the log shows one phone's lines", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      const bench = (await api(server, "save_phone", { name: "Bench iPhone", udid: BENCH_UDID })).phone;
      const spare = (await api(server, "save_phone", { name: "Spare iPhone", udid: SPARE_UDID })).phone;
      // Two columns of cards on a short window: the third card starts below the fold.
      await page.setViewportSize({ width: 1024, height: 340 });
      await openView(page, "dashboard");
      const cards = page.locator("#phone-cards .phone-card");
      await cards.nth(2).waitFor();
      assert.ok((await cards.nth(2).boundingBox()).y > 340, "the third card is on screen");
      assert.deepEqual(await cards.evaluateAll((all) => all.map((c) => [c.dataset.phone, c.querySelector(".card-name").textContent])), [
        ["1", "Phone 1"],
        [bench.id, "Bench iPhone"],
        [spare.id, "Spare iPhone"],
      ]);
      // Only the cards on screen ask for pictures, each for its own phone.
      await eventually(async () => (await sentArgs(page, "frame")).some(([phone]) => phone === bench.id), { what: "the bench card's picture" });
      assert.ok(!(await sentArgs(page, "frame")).some(([phone]) => phone === spare.id), "the card below the fold asked for pictures");
      await cards.nth(2).scrollIntoViewIfNeeded();
      await eventually(async () => (await sentArgs(page, "frame")).some(([phone]) => phone === spare.id), { what: "the spare card's picture once in view" });
      await page.setViewportSize({ width: 1280, height: 800 });

      // Each card's Start everything starts its own phone; the program says how each ends up.
      for (const n of [0, 1, 2]) await cards.nth(n).locator('[data-action="start-everything"]').click();
      assert.deepEqual(await sentArgs(page, "start_phone_link"), [["1"], [bench.id], [spare.id]]);
      await page.waitForFunction(
        () => ["up", "up", "failed"].every((state, n) => document.querySelectorAll("#phone-cards .phone-card")[n]?.dataset.link === state),
        null,
        { timeout: LINK_TIMEOUT },
      );
      const status = await api(server, "get_status");
      assert.deepEqual(linkOf(status), [["1", "up"], [bench.id, "up"], [spare.id, "failed"]]);
      assert.equal(await cards.nth(0).locator(".card-link-label").textContent(), "Phone link up");
      assert.equal(await cards.nth(2).locator(".card-link-label").textContent(), "Phone link down");
      // The third phone's own launch failure, not the first phone's.
      assert.equal(await cards.nth(2).locator(".card-link-detail").textContent(), status.phones[2].wda_error);
      assert.equal(await cards.nth(2).locator('[data-action="stop"]').isDisabled(), true);
      assert.equal(await cards.nth(0).locator(".card-tool").textContent(), "No tool has run");
      // The first phone's picture comes from its stream.
      await cards.nth(0).locator('.card-picture[data-state="live"]').waitFor({ timeout: 15_000 });

      // The bench phone's card opens its Dashboard: its own ports, its own link, its own Stop.
      await cards.nth(1).locator('[data-action="open"]').click();
      await page.locator(`.dashboard[data-phone="${bench.id}"] #phone-detail-name`, { hasText: "Bench iPhone" }).waitFor();
      await page.waitForSelector('#phone-link[data-link="up"]');
      await page.locator('[data-health="iproxy"] .health-detail', { hasText: `ports ${bench.wda_port} and ${bench.stream_port} forwarded` }).waitFor();
      assert.equal(await page.textContent('[data-health="wda"] .health-detail'), `answering on port ${bench.wda_port}`);
      await page.click("#stop-wda");
      await page.waitForSelector('#phone-link[data-link="down"]', { timeout: LINK_TIMEOUT });
      assert.deepEqual(await sentArgs(page, "stop_wda"), [[bench.id]]);
      assert.deepEqual(linkOf(await api(server, "get_status")).slice(0, 2), [["1", "up"], [bench.id, "down"]]);
      // A reload comes back to the opened phone.
      await page.reload();
      await page.locator(`.dashboard[data-phone="${bench.id}"] #phone-detail-name`).waitFor();

      // Back to the cards: the bench card says what its Dashboard did.
      await page.click("#phones-back");
      await page.waitForFunction((id) => document.querySelector(`#phone-cards .phone-card[data-phone="${id}"]`)?.dataset.link === "down", bench.id);
      assert.equal(await cards.nth(0).getAttribute("data-link"), "up");

      // The live log: each line names its phone, and the filter keeps one phone's lines.
      await openView(page, "logs");
      await page.locator("#log-phone:not([hidden])").waitFor();
      assert.deepEqual(await page.$$eval("#log-phone option", (options) => options.map((o) => o.textContent)), ["All phones", "Phone 1", "Bench iPhone", "Spare iPhone"]);
      await page.locator(".log-line[data-i]").first().waitFor();
      const names = { 1: "Phone 1", [bench.id]: "Bench iPhone", [spare.id]: "Spare iPhone" };
      const lines = new Map((await api(server, "get_live_log", 0)).lines.map((line) => [String(line.i), line.phone ?? "1"]));
      const rows = await page.$$eval(".log-line[data-i]", (all) => all.map((row) => [row.dataset.i, row.dataset.phone, row.querySelector(".log-phone").textContent]));
      for (const [i, phone, name] of rows) {
        assert.equal(phone, lines.get(i), `line ${i}`);
        assert.equal(name, names[phone], `line ${i}`);
      }
      for (const id of ["1", bench.id]) {
        await page.selectOption("#log-phone", id);
        const shown = await page.$$eval(".log-line[data-i]", (all) => all.filter((row) => row.checkVisibility()).map((row) => row.dataset.phone));
        const all = await page.$$eval(".log-line[data-i]", (every) => every.map((row) => row.dataset.phone));
        assert.deepEqual(shown, all.filter((phone) => phone === id), `the lines shown for phone ${id}`);
        const counted = shown.length === all.length ? `${all.length} lines` : `${shown.length} of ${all.length} lines`;
        assert.equal(await page.textContent("#log-count"), counted);
      }
      await page.selectOption("#log-phone", "");
      assert.equal(await page.locator(".log-line.other-phone").count(), 0);

      // Leaving the cards stops their pictures.
      await openView(page, "dashboard");
      await cards.nth(2).waitFor();
      await openView(page, "settings");
      await expectNoMoreCalls(page, { names: ["frame"], what: "the cards, once left," });
      assert.equal(await page.locator(".toast.error").count(), 0, `toasts: ${await toastTexts(page)}`);
      assert.deepEqual(errors, []);
    },
    { server: rigServer({ scenario: "three_phones" }), setup: recordArgs, clock: true },
  );
});
