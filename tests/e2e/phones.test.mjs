// Several phones on one Mac, on the simulated rig's three phones: Settings'
// list of phones (the connected phones offered, a phone added with the ports
// the program chose, a port conflict in the program's words).

import assert from "node:assert/strict";
import { test } from "node:test";
import { SIM_UDID, api, openView, rigServer, toastTexts, useBrowser, withApp } from "./harness.mjs";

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
