// The Settings view against the real program: the three settings with the
// warnings beside them, the backend keys of tavro.env (asking before a save
// creates the tools folder), and the Re-check of the environment facts.

import assert from "node:assert/strict";
import { access, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { openView, pageCalls, toastTexts, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

const KEYS = ["TAVRO_SUPABASE_URL", "TAVRO_SUPABASE_KEY", "ANTHROPIC_API_KEY"];

function folderValues(page) {
  return page.$$eval("#settings-form input", (inputs) => Object.fromEntries(inputs.map((i) => [i.name, i.value])));
}

async function keyStates(page) {
  const states = {};
  for (const key of KEYS) states[key] = (await page.textContent(`[data-env-status="${key}"]`)).trim();
  return states;
}

async function saveFolders(page, values) {
  for (const [name, value] of Object.entries(values)) await page.fill(`#${name}`, value);
  const saved = page.waitForResponse((r) => r.url().endsWith("/api/save_app_settings"));
  await page.click("#settings-form button[type=submit]");
  await saved;
  await page.waitForSelector("#settings-form button[type=submit]:not(.is-busy)");
}

test("settings are saved, home-expanded and still there after a reload", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    const { home } = server;
    const udid = "00008110-0011223344556677";
    await saveFolders(page, { tavro_dir: "~/x", wda_dir: "  /srv/wda  ", udid });

    const expected = { tavro_dir: `${home}/x`, wda_dir: "/srv/wda", udid };
    assert.deepEqual(await folderValues(page), expected);
    // The env file follows the tools folder.
    assert.equal(await page.textContent("[data-fact=env_path] code"), `${home}/x/tavro.env`);

    await page.reload();
    await page.waitForSelector("[data-fact=env_path]");
    assert.deepEqual(await folderValues(page), expected);
    const stored = JSON.parse(await readFile(path.join(home, ".tavro_control.json"), "utf8"));
    assert.deepEqual({ tavro_dir: stored.tavro_dir, wda_dir: stored.wda_dir, udid: stored.udid }, expected);

    // A field left blank keeps what is stored; the form shows it again.
    await saveFolders(page, { udid: "   ", wda_dir: "/srv/wda2" });
    assert.deepEqual(await folderValues(page), { ...expected, wda_dir: "/srv/wda2" });

    // A path too long for its line wraps after a "/", never inside a folder's name.
    await page.setViewportSize({ width: 1280, height: 800 });
    await saveFolders(page, { tavro_dir: "~/Desktop/tavro-phone-tools/current" });
    const lines = await shownLines(page, "[data-fact=env_path] code");
    assert.ok(lines.length > 1, `the path is on one line: ${lines}`);
    assert.equal(lines.join(""), `${home}/Desktop/tavro-phone-tools/current/tavro.env`);
    for (const line of lines.slice(0, -1)) assert.ok(line.endsWith("/"), `a line ends inside a name: ${JSON.stringify(lines)}`);
    assert.deepEqual(errors, []);
  });
});

// The text of `selector` as it is laid out: one entry per line, in order.
function shownLines(page, selector) {
  return page.$eval(selector, (el) => {
    const lines = [];
    let top = null;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const at = Math.round(range.getBoundingClientRect().top);
        if (top === null || at > top + 2) lines.push("");
        top = top === null || at > top + 2 ? at : top;
        lines[lines.length - 1] += node.data[i];
      }
    }
    return lines;
  });
}

// The warning under a field once it has settled: its text, or null when hidden.
async function warningOf(page, id, expected) {
  await page.waitForFunction(
    ([sel, text]) => {
      const el = document.getElementById(sel);
      return el && (text === null ? el.hidden : !el.hidden && el.textContent === text);
    },
    [id, expected],
    { timeout: 5000 },
  ).catch(async () => {
    const shown = await page.$eval(`#${id}`, (el) => (el.hidden ? null : el.textContent));
    assert.equal(shown, expected, `the warning ${id}`);
  });
}

test("Settings warns beside the field about a missing folder, a UDID of neither form and a backend URL that is not a web address", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    const { home } = server;
    await writeFile(path.join(home, "a-file"), "x");
    await mkdir(path.join(home, "wda"));
    // The stored tools folder of a fresh home is not there yet: said at once.
    await warningOf(page, "tavro_dir-warning", `There is no folder at ${home}/Desktop/tavro-phone. The tool scripts belong there, with their Python environment and tavro.env, which Setup makes.`);
    await warningOf(page, "udid-warning", null);

    const NOT_UDID = "This doesn't look like a UDID. Phones use 40 hexadecimal digits (older iPhones) or 8 digits, a hyphen and 16 digits (iPhone XS and later).";
    const NOT_URL = "The backend URL is a web address starting with https://, like https://abcd1234.supabase.co.";
    const cases = [
      ["tavro_dir", "~", null],
      ["tavro_dir", "  ~/a-file ", `${home}/a-file is a file, not a folder.`],
      ["wda_dir", "~/nowhere", `There is no folder at ${home}/nowhere. Setup can clone WebDriverAgent into it.`],
      ["wda_dir", `${home}/wda`, null],
      ["udid", "00008110-0011223344556677", null],
      ["udid", "0123456789abcdef0123456789ABCDEF01234567", null],
      ["udid", "00008110-00112233445566", NOT_UDID],
      ["udid", "my phone", NOT_UDID],
      ["env-TAVRO_SUPABASE_URL", "abcd1234.supabase.co", NOT_URL],
      ["env-TAVRO_SUPABASE_URL", "ftp://abcd1234.supabase.co", NOT_URL],
      ["env-TAVRO_SUPABASE_URL", "https://abcd1234.supabase.co", null],
      ["env-TAVRO_SUPABASE_URL", "", null],
    ];
    for (const [field, typed, warning] of cases) {
      await page.fill(`#${field}`, typed);
      await warningOf(page, `${field}-warning`, warning);
    }
    // A UDID of neither form can never work: nothing is saved, the form says so and the field
    // is where the cursor goes.
    const storedUdid = await page.getAttribute("#udid", "data-stored");
    await page.fill("#wda_dir", "~/nowhere");
    await page.fill("#tavro_dir", "~/a-file");
    await page.click("#settings-form button[type=submit]");
    await page.locator("#settings-not-saved").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "udid");
    assert.deepEqual((await pageCalls(page, ["save_app_settings"])).calls, []);
    // A missing folder is only warned about: with the UDID left blank (the stored one kept) the
    // save goes through, and the stored folder is then judged.
    await saveFolders(page, { udid: "" });
    assert.equal(await page.isHidden("#settings-not-saved"), true);
    assert.deepEqual(await folderValues(page), { tavro_dir: `${home}/a-file`, wda_dir: `${home}/nowhere`, udid: storedUdid });
    await warningOf(page, "wda_dir-warning", `There is no folder at ${home}/nowhere. Setup can clone WebDriverAgent into it.`);
    // Nor is a backend URL that is no web address: Save keys sends nothing.
    await page.fill("#env-TAVRO_SUPABASE_URL", "ftp://abcd1234.supabase.co");
    await page.click("#env-form button[type=submit]");
    await page.waitForFunction(() => document.activeElement?.id === "env-TAVRO_SUPABASE_URL");
    assert.deepEqual((await pageCalls(page, ["save_env"])).calls, []);
    assert.deepEqual(errors, []);
  });
});

test("a missing tools folder can be created from its field, which says what Create does and what the folder then lacks", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    const tools = path.join(server.home, "Desktop/tavro-phone");
    const offer = page.locator("#tavro_dir-offer");
    await offer.waitFor();
    assert.match(await offer.textContent(), /Create makes this empty folder\. Copy the tool scripts into it; Setup then makes their Python environment and tavro\.env\./);
    // A browser has no folder picker: only Create is offered.
    assert.equal(await offer.locator("[data-action=choose-folder]").count(), 0);
    // The stored folder, made: it is the one in use, no Save needed.
    await offer.locator("[data-action=create-folder]").click();
    await warningOf(page, "tavro_dir-warning", null);
    await offer.waitFor({ state: "hidden" });
    await access(tools);
    await page.locator(".toast", { hasText: "Created" }).waitFor();
    assert.deepEqual(await toastTexts(page), [`Created ${tools}, the tools folder in use.`]);

    // The new folder is empty and there are no keys: the launch forms say so before Start is pressed.
    await openView(page, "dashboard");
    // Each need: what it is, what the form says of it, and the button that leads to its remedy.
    const needs = (form) => page.$$eval(`${form} [data-need]`, (els) => els.map((el) => [el.dataset.need, el.children[1].textContent, el.querySelector("button").textContent]));
    await page.waitForSelector("#ad-finder-form [data-need]");
    assert.deepEqual(await needs("#ad-finder-form"), [
      ["script", `tavro_ad_finder.py is not in the tools folder ${tools}. Copy the tool scripts there, or choose their folder in Settings.`, "Open Settings"],
      ["python", "The tools folder has no Python environment yet — Setup makes it (Python venv & packages).", "Open Setup"],
    ]);
    assert.equal(await page.isDisabled("#ad-finder-form button[type=submit]"), true);
    assert.equal(await page.isDisabled("#code-grabber-form button[type=submit]"), true);
    await page.check("#af-upload");
    assert.deepEqual((await needs("#ad-finder-form")).at(-1), [
      "keys",
      "Upload needs the backend keys: 3 are missing from tavro.env. Save them in Settings, or untick Upload.",
      "Open Settings",
    ]);
    await page.click('#ad-finder-form [data-need="script"] button');
    await page.waitForSelector('.app[data-view="settings"]');
    assert.deepEqual((await pageCalls(page, ["start_ad_finder", "start_code_grabber"])).calls, []);

    // A folder typed and made here is not in use until saved.
    await page.fill("#tavro_dir", "~/tavro-new");
    await offer.waitFor();
    await offer.locator("[data-action=create-folder]").click();
    await offer.waitFor({ state: "hidden" });
    await page.locator(".toast", { hasText: "tavro-new" }).waitFor();
    assert.ok((await toastTexts(page)).includes(`Created ${server.home}/tavro-new. Save to make it the tools folder.`), (await toastTexts(page)).join(" | "));
    // Something in the way: the field says why, nothing else changes.
    await writeFile(path.join(server.home, "blocker"), "x");
    await page.fill("#tavro_dir", "~/blocker/tools");
    await offer.waitFor();
    await offer.locator("[data-action=create-folder]").click();
    await offer.getByText(`Couldn't create ${server.home}/blocker/tools: Not a directory.`).waitFor();
    assert.deepEqual(errors, []);
  });
});

test("the backend is called ready only once it answered", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    // All three keys, for a backend address where nothing answers.
    await mkdir(path.join(server.home, "Desktop/tavro-phone"), { recursive: true });
    await writeFile(
      path.join(server.home, "Desktop/tavro-phone/tavro.env"),
      "TAVRO_SUPABASE_URL=http://127.0.0.1:9\nTAVRO_SUPABASE_KEY=k\nANTHROPIC_API_KEY=a\n",
    );
    await page.click("#recheck");
    const said = page.locator("#facts .callout").first();
    await said.getByText("tavro.env holds all three keys. Test the connection to learn whether the backend accepts them.").waitFor();
    assert.doesNotMatch(await page.textContent("#facts"), /backend is (on|ready)/);
    await page.click("#test-connection");
    const answer = page.locator("#backend-answer .callout");
    await answer.waitFor();
    assert.equal(await answer.getAttribute("data-answered"), "false");
    assert.match(await answer.textContent(), /^The backend could not be reached at http:\/\/127\.0\.0\.1:9 \(/);
    assert.deepEqual(errors, []);
  });
});

test("saving one key leaves two missing, clears the input and never shows the key", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    const secret = "sk-e2e-secret-0123456789";
    const submit = page.locator("#env-form button[type=submit]");
    const toolsDir = path.join(server.home, "Desktop/tavro-phone");
    assert.deepEqual(await keyStates(page), { TAVRO_SUPABASE_URL: "missing", TAVRO_SUPABASE_KEY: "missing", ANTHROPIC_API_KEY: "missing" });
    assert.equal(await submit.isDisabled(), true, "Save keys is enabled with nothing typed");

    const input = page.locator("#env-TAVRO_SUPABASE_KEY");
    assert.equal(await input.getAttribute("type"), "password");
    await input.fill(secret);
    assert.equal(await submit.isDisabled(), false);

    // The tools folder is not there: saving would create it, so the page asks first.
    const ask = page.locator("dialog.confirm", { hasText: "Create the tools folder?" });
    await submit.click();
    await ask.waitFor();
    assert.match(await ask.textContent(), new RegExp(`There is no folder at ${toolsDir}\\. Saving the keys creates it`));
    await page.click('dialog.confirm [data-confirm="no"]');
    await ask.waitFor({ state: "detached" });
    assert.deepEqual((await pageCalls(page, ["save_env"])).calls, [], "Cancel saved the keys");
    await assert.rejects(access(toolsDir), "Cancel created the folder");
    assert.equal(await input.inputValue(), secret, "Cancel keeps what was typed");

    const saved = page.waitForResponse((r) => r.url().endsWith("/api/save_env"));
    await submit.click();
    await ask.waitFor();
    await page.click('dialog.confirm [data-confirm="yes"]');
    const result = await (await saved).json();
    assert.deepEqual(result.missing, ["TAVRO_SUPABASE_URL", "ANTHROPIC_API_KEY"]);

    await page.waitForFunction(() => document.querySelector('[data-env-status="TAVRO_SUPABASE_KEY"]').textContent.includes("saved"));
    const expectedStates = { TAVRO_SUPABASE_URL: "missing", TAVRO_SUPABASE_KEY: "••••••• saved", ANTHROPIC_API_KEY: "missing" };
    const check = async () => {
      assert.deepEqual(await keyStates(page), expectedStates);
      assert.equal(await input.inputValue(), "");
      assert.match(await input.getAttribute("placeholder"), /^•+ saved/);
      assert.deepEqual(await page.locator("[data-fact=env_missing] code").allTextContents(), ["TAVRO_SUPABASE_URL", "ANTHROPIC_API_KEY"]);
      assert.equal((await page.textContent("#sidebar-foot")).trim(), "2 backend keys missing");
      assert.ok(!(await page.content()).includes(secret), "the key appears in the page");
      assert.equal(await submit.isDisabled(), true);
    };
    await check();

    // The program wrote it where the page says, and the page still knows after a reload.
    const envPath = (await page.textContent("[data-fact=env_path] code")).trim();
    assert.equal(envPath, path.join(server.home, "Desktop/tavro-phone/tavro.env"));
    assert.match(await readFile(envPath, "utf8"), new RegExp(`^TAVRO_SUPABASE_KEY=${secret}$`, "m"));
    await page.reload();
    await page.waitForSelector("[data-fact=env_missing]");
    await check();

    // With the folder there, a save asks nothing.
    await page.fill("#env-ANTHROPIC_API_KEY", "sk-ant-e2e");
    const again = page.waitForResponse((r) => r.url().endsWith("/api/save_env"));
    await submit.click();
    assert.deepEqual((await (await again).json()).missing, ["TAVRO_SUPABASE_URL"]);
    assert.equal(await page.locator("dialog.confirm").count(), 0);
    assert.deepEqual(errors, []);
  });
});

test("Re-check picks up an env file completed outside the page", async (t) => {
  await withApp(t, browser, async ({ page, errors }) => {
    const envPath = (await page.textContent("[data-fact=env_path] code")).trim();
    await mkdir(path.dirname(envPath), { recursive: true });
    await writeFile(envPath, KEYS.map((key) => `${key}=value-of-${key}\n`).join(""));
    await writeFile(path.join(path.dirname(envPath), "tavro_ad_finder.py"), "");

    // Nothing changes until the program is asked to look again.
    assert.equal(await page.locator("[data-fact=env_missing] code").count(), 3);
    await page.click("#recheck");
    await page.waitForFunction(() => document.querySelector("[data-fact=env_missing] td").textContent.includes("all set"));

    assert.deepEqual(Object.values(await keyStates(page)), ["••••••• saved", "••••••• saved", "••••••• saved"]);
    assert.match(await page.textContent("[data-fact=ad_finder_exists] td"), /^found/);
    assert.match(await page.textContent("[data-fact=code_grabber_exists] td"), /^not found/);
    assert.equal((await page.textContent("#sidebar-foot")).trim(), "Backend keys set");
    assert.deepEqual(errors, []);
  });
});
