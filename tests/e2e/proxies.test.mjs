// The Proxies view in a browser: the list edited through its form with the
// passwords hidden until shown, the config file generated with its preview
// and shown in its folder, and the subscription panel with its URL, QR code
// and restart, the server answering edits without a restart.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, readFile, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { api, eventually, openView, useBrowser, withApp } from "./harness.mjs";

const browser = useBrowser();

const PASSWORD = "hunter2-e2e-secret";

/** A port that was free a moment ago. */
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

/**
 * Server options with stand-ins for the desktop commands (the folder opener
 * and the clipboard), each recording its arguments and input in HOME.
 */
function desktopStandIns(extra = {}) {
  return {
    ...extra,
    async prepare(home) {
      const bin = path.join(home, "bin");
      await mkdir(bin, { recursive: true });
      for (const name of ["xdg-open", "xclip", "open"]) {
        const script = path.join(bin, name);
        await writeFile(script, `#!/bin/sh\necho "$@" > "${home}/${name}.args"\ncat > "${home}/${name}.in"\n`);
        await chmod(script, 0o755);
      }
      return { bin };
    },
    env: (_home, { bin }) => ({ PATH: `${bin}:${process.env.PATH}` }),
  };
}

const rowTexts = (page) =>
  page.$$eval("#proxy-rows tr", (rows) =>
    rows.map((row) => Object.fromEntries([...row.querySelectorAll("[data-cell]")].map((cell) => [cell.dataset.cell, cell.textContent]))),
  );

async function fillForm(page, values) {
  for (const [name, value] of Object.entries(values)) {
    if (name === "type") await page.selectOption("#proxy-type", value);
    else await page.fill(`#proxy-${name}`, value);
  }
  const saved = page.waitForResponse((r) => r.url().endsWith("/api/save_proxies"));
  await page.click("#proxy-form-save");
  await saved;
  await page.waitForSelector("#proxy-form", { state: "hidden" });
}

test("proxies are added, edited and removed; passwords stay hidden until shown", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    await openView(page, "proxies");
    await page.waitForSelector("#proxy-empty:not([hidden])");

    await page.click("#proxy-add");
    assert.equal(await page.getAttribute("#proxy-password", "type"), "password");
    await fillForm(page, { name: "  Office ", type: "http", host: "10.0.0.5", port: "08080", username: "bob", password: PASSWORD });
    assert.deepEqual(await rowTexts(page), [{ name: "Office", start: "Stash starts here", type: "HTTP", server: "10.0.0.5:8080", credentials: "bob••••••Show" }]);
    assert.ok(!(await page.content()).includes(PASSWORD), "the password is in the page before Show");
    await page.click('#proxy-rows [aria-label="Show password"]');
    assert.match(await page.textContent("#proxy-rows [data-cell=credentials]"), new RegExp(PASSWORD));

    await page.click("#proxy-add");
    await fillForm(page, { host: "10.0.0.9", port: "1080" });
    // Editing keeps the proxy's place and id; the form shows its password only on request.
    await page.click('#proxy-rows tr[data-index="0"] [data-action=edit]');
    assert.equal(await page.inputValue("#proxy-name"), "Office");
    assert.equal(await page.getAttribute("#proxy-password", "type"), "password");
    await page.click("#proxy-password-show");
    assert.equal(await page.getAttribute("#proxy-password", "type"), "text");
    await fillForm(page, { port: " 3128 ", type: "socks5" });
    assert.deepEqual(
      (await rowTexts(page)).map((row) => [row.name, row.type, row.server]),
      [
        ["Office", "SOCKS5", "10.0.0.5:3128"],
        ["10.0.0.9:1080", "SOCKS5", "10.0.0.9:1080"],
      ],
    );

    let stored = await api(server, "get_proxies");
    assert.deepEqual(
      stored.proxies.map(({ name, type, host, port, username, password }) => ({ name, type, host, port, username, password })),
      [
        { name: "Office", type: "socks5", host: "10.0.0.5", port: 3128, username: "bob", password: PASSWORD },
        { name: "", type: "socks5", host: "10.0.0.9", port: 1080, username: "", password: "" },
      ],
    );

    // A selection stored earlier survives the page's saves.
    await api(server, "set_selected_proxy", stored.proxies[1].id);
    await page.reload();
    await openView(page, "proxies");
    await page.click('#proxy-rows tr[data-index="0"] [data-action=remove]');
    const removed = page.waitForResponse((r) => r.url().endsWith("/api/save_proxies"));
    await page.click("[data-confirm=yes]");
    await removed;
    await page.waitForFunction(() => document.querySelectorAll("#proxy-rows tr").length === 1);
    stored = await api(server, "get_proxies");
    assert.deepEqual(stored.proxies.map((p) => p.host), ["10.0.0.9"]);
    assert.equal(stored.selected_id, stored.proxies[0].id, "removing another proxy keeps the selection");
    assert.equal((await page.textContent("#proxy-count")).trim(), "1 proxy");

    // After a reload the page shows what is stored.
    await page.reload();
    await openView(page, "proxies");
    await page.waitForSelector("#proxy-rows tr");
    assert.deepEqual((await rowTexts(page)).map((row) => row.server), ["10.0.0.9:1080"]);
    assert.deepEqual(errors, []);
  });
});

test("the config file is generated with its preview, errors shown in place, and shown in its folder", async (t) => {
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      const { home } = server;
      await openView(page, "proxies");
      await page.click("#stash-generate");
      await page.waitForSelector("#stash-result .callout.bad");
      assert.equal(await page.textContent("#stash-result"), "No proxies saved — add at least one first.");

      await api(server, "save_proxies", [{ id: "a", name: "Home", host: "10.0.0.5", port: 1080, username: "u", password: PASSWORD }], "a");
      await page.reload();
      await page.waitForSelector("#proxy-rows tr");
      // The default place is on the Desktop, which this fresh home folder lacks.
      await page.click("#stash-generate");
      await page.waitForSelector("#stash-preview:not([hidden])");
      assert.equal(await page.textContent("#stash-result"), `Couldn't write ${home}/Desktop/stash-config.yaml: No such file or directory`);
      assert.match(await page.textContent("#stash-preview"), /^# Stash \/ Clash config generated by Tavro Control\n/);

      const routed = page.waitForResponse((r) => r.url().endsWith("/api/set_proxy_routing"));
      await page.check("#routing-all");
      await routed;
      await page.fill("#stash-path", "~/stash.yaml");
      await page.click("#stash-generate");
      await page.waitForSelector("#stash-result .callout.ok");
      assert.equal(await page.textContent("#stash-result"), `Wrote 1 proxy to ${home}/stash.yaml.Show in folder`);
      const written = await readFile(path.join(home, "stash.yaml"), "utf8");
      assert.ok(written.endsWith("  - MATCH,Proxy\n"), "the routing chosen on the page is used");
      assert.match(written, /\n    password: "hunter2-e2e-secret"\n/);
      // The preview hides the password until asked.
      assert.equal(await page.textContent("#stash-preview"), written.replace(PASSWORD, "••••••"));
      assert.ok(!(await page.content()).includes(PASSWORD), "the password is in the page before Show");
      await page.click("#stash-preview-show");
      assert.equal(await page.textContent("#stash-preview"), written);

      await page.click("#stash-reveal");
      const revealed = await eventually(() => readFile(path.join(home, "xdg-open.args"), "utf8").catch(() => null), { what: "the file manager" });
      assert.equal(revealed, `${home}\n`);
      assert.deepEqual(errors, []);
    },
    { server: desktopStandIns() },
  );
});

test("the subscription panel shows the URL and its QR code; the server serves edits at once and restarts on its port", async (t) => {
  const port = await freePort();
  await withApp(
    t,
    browser,
    async ({ page, server, errors }) => {
      const { home } = server;
      await openView(page, "proxies");
      await page.waitForSelector("#sub-state [data-running=true]");
      assert.equal(await page.textContent("#sub-status"), `Serving on port ${port}.`);

      await page.fill("#sub-lan-override", " 192.168.50.7 ");
      await page.click("#sub-lan-save");
      const url = `http://192.168.50.7:${port}/stash.yaml`;
      await page.waitForFunction((expected) => document.querySelector("#sub-url").textContent === expected, url);
      assert.equal(await page.inputValue("#sub-lan-override"), "192.168.50.7");

      // The QR code on the page reads back as the URL.
      await page.waitForSelector("#sub-qr:not([hidden])");
      const src = await page.getAttribute("#sub-qr", "src");
      assert.match(src, /^data:image\/png;base64,iVBORw0KGgo/);
      const png = path.join(home, "qr.png");
      await writeFile(png, Buffer.from(src.slice(src.indexOf(",") + 1), "base64"));
      const { stdout } = await promisify(execFile)("zbarimg", ["--quiet", "--raw", png]);
      assert.equal(stdout, `${url}\n`);

      await page.click("#sub-copy");
      const copied = await eventually(() => readFile(path.join(home, "xclip.in"), "utf8").catch(() => null), { what: "the clipboard" });
      assert.equal(copied, url);

      // Edits reach the subscription without a restart.
      const served = async () => (await fetch(`http://127.0.0.1:${port}/stash.yaml`)).text();
      assert.ok((await served()).endsWith("  - MATCH,DIRECT\n"));
      await api(server, "save_proxies", [{ id: "a", name: "Phone proxy", host: "10.1.1.1", port: "1080" }]);
      const routed = page.waitForResponse((r) => r.url().endsWith("/api/set_proxy_routing"));
      await page.check("#routing-all");
      await routed;
      const text = await served();
      assert.match(text, /  - name: "Phone proxy"\n/);
      assert.ok(text.endsWith("  - MATCH,Proxy\n"));

      const restarted = page.waitForResponse((r) => r.url().endsWith("/api/restart_proxy_server"));
      await page.click("#sub-restart");
      await restarted;
      assert.equal(await page.textContent("#sub-status"), `Serving on port ${port}.`);
      assert.ok((await served()).endsWith("  - MATCH,Proxy\n"));

      const cleared = page.waitForResponse((r) => r.url().endsWith("/api/set_lan_ip_override"));
      await page.click("#sub-lan-clear");
      await cleared;
      const report = await api(server, "get_proxy_server");
      assert.equal(report.lan_ip_override, null);
      assert.equal(await page.inputValue("#sub-lan-override"), "");
      assert.equal(await page.textContent("#sub-url"), report.url ?? "");
      assert.deepEqual(errors, []);
    },
    { server: desktopStandIns({ proxyPorts: [port] }) },
  );
});

test("a subscription server without a free port says so and offers no URL", async (t) => {
  const held = createServer();
  await new Promise((resolve) => held.listen(0, "0.0.0.0", resolve));
  const { port } = held.address();
  try {
    await withApp(
      t,
      browser,
      async ({ page, errors }) => {
        await openView(page, "proxies");
        await page.waitForSelector("#sub-state [data-running=false]");
        assert.equal(await page.textContent("#sub-status"), `Not running: ports ${port}–${port} are all in use (Address already in use)`);
        assert.equal(await page.isHidden("#sub-url"), true);
        assert.equal(await page.textContent("#sub-no-url"), "The server is not running — press Restart.");
        assert.equal(await page.isHidden("#sub-qr"), true);
        assert.deepEqual(errors, []);
      },
      { server: { proxyPorts: [port] } },
    );
  } finally {
    held.close();
  }
});

const CONTROL = "Holds a control character (tab, line break…) that the config cannot carry.";
const PORT = "Ports run from 1 to 65535.";
const TWICE = "Clash clients refuse duplicate names.";

// Typed over a valid new proxy, next to "Office" at 10.0.0.5:1080 and a
// proxy without a name at 10.0.0.9:1080: the warnings shown, by field.
const FORM_CASES = [
  { what: "a port above the range", values: { port: "99999" }, warnings: { port: PORT } },
  { what: "port 0", values: { port: "0" }, warnings: { port: PORT } },
  { what: "another proxy's name, blanks around it", values: { name: " Office " }, warnings: { name: `Another proxy is already named “Office”; ${TWICE}` } },
  { what: "the name a nameless proxy is listed as", values: { name: "10.0.0.9:1080" }, warnings: { name: `Another proxy is already named “10.0.0.9:1080”; ${TWICE}` } },
  {
    what: "no name, on a nameless proxy's server",
    values: { name: "", host: "10.0.0.9", port: "01080" },
    warnings: { name: `Without a name this proxy is listed as “10.0.0.9:1080”, as another one already is; ${TWICE}` },
  },
  { what: "the config's group name", values: { name: "Proxy" }, warnings: { name: `“Proxy” is the name of the config's proxy group; ${TWICE}` } },
  { what: "a built-in target", values: { name: "DIRECT" }, warnings: { name: "“DIRECT” is built into Clash clients; they refuse a proxy with that name." } },
  { what: "a tab inside the name", values: { name: "Off\tice" }, warnings: { name: CONTROL } },
  { what: "an escape inside the host", values: { host: "10.0.0.\u001b7" }, warnings: { host: CONTROL } },
  { what: "a tab before the user name", values: { username: "\tbob" }, warnings: { username: CONTROL } },
  { what: "a bell in the password", values: { password: "pa\u0007ss" }, warnings: { password: CONTROL } },
  { what: "tabs around the name, which the program trims", values: { name: "\tNew\t" }, warnings: {} },
  { what: "the highest port, another server", values: { name: "", host: "10.0.0.9", port: "65535" }, warnings: {} },
];

const formWarnings = (page) =>
  page.$$eval("#proxy-form .field-warning:not([hidden])", (lines) => Object.fromEntries(lines.map((line) => [line.id.replace(/^proxy-|-warning$/g, ""), line.textContent])));

async function typeInForm(page, values) {
  for (const [name, value] of Object.entries(values)) await page.fill(`#proxy-${name}`, value);
}

test("the proxy form warns beside a field about what Clash clients cannot use, and still saves what was typed", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    await api(server, "save_proxies", [
      { id: "a", name: "Office", host: "10.0.0.5", port: 1080 },
      { id: "b", name: "", host: "10.0.0.9", port: 1080 },
    ]);
    await page.setViewportSize({ width: 1024, height: 700 });
    await openView(page, "proxies");
    await page.waitForSelector("#proxy-rows tr");
    for (const { what, values, warnings } of FORM_CASES) {
      await page.click("#proxy-add");
      await typeInForm(page, { name: "New", host: "10.0.0.7", port: "1080", ...values });
      assert.deepEqual(await formWarnings(page), warnings, what);
      await page.click("#proxy-form-cancel");
    }

    // A proxy edited under its own name is no duplicate of itself.
    await page.click('#proxy-rows tr[data-index="0"] [data-action=edit]');
    assert.deepEqual(await formWarnings(page), {});
    await typeInForm(page, { port: "70000" });
    assert.deepEqual(await formWarnings(page), { port: PORT }, "the warning comes while typing");
    await page.click("#proxy-form-cancel");

    // The warnings inform: the program gets what was typed, as before.
    await page.click("#proxy-add");
    await fillForm(page, { name: "Office", host: "10.0.0.7", port: "99999" });
    const stored = await api(server, "get_proxies");
    assert.deepEqual(stored.proxies.map(({ name, port }) => [name, port]), [["Office", 1080], ["", 1080], ["Office", 99999]]);

    // Left open for the screenshot.
    await page.click("#proxy-add");
    await typeInForm(page, { name: "Office", host: "10.0.0.\u001b7", port: "99999" });
    assert.deepEqual(errors, []);
  });
});

test("the list marks the proxy Stash starts with, the first of the config's group, whatever selection is stored", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    const { port } = await api(server, "get_proxy_server");
    const firstServed = async () => {
      const text = await (await fetch(`http://127.0.0.1:${port}/stash.yaml`)).text();
      return text.match(/\nproxy-groups:\n {2}- name: "Proxy"\n {4}type: select\n {4}proxies:\n {6}- "([^"\n]*)"\n/)[1];
    };
    const marked = () =>
      page.$$eval("#proxy-rows tr", (rows) =>
        rows.filter((row) => row.querySelector("[data-cell=start]")).map((row) => `${row.querySelector("[data-cell=name]").textContent}: ${row.querySelector("[data-cell=start]").textContent}`),
      );
    const claimed = () => page.$$eval("#proxy-rows input:checked", (inputs) => inputs.filter((input) => input.checkVisibility()).map((input) => input.closest("tr").dataset.id));

    await api(server, "save_proxies", [
      { id: "a", name: "Office", host: "10.0.0.5", port: 1080 },
      { id: "b", name: "Home", host: "10.0.0.9", port: 1080 },
    ], "b");
    await page.setViewportSize({ width: 1280, height: 800 });
    await openView(page, "proxies");
    await page.waitForSelector("#proxy-rows tr");
    assert.equal(await firstServed(), "Office");
    assert.deepEqual(await marked(), ["Office: Stash starts here"]);
    assert.deepEqual(await claimed(), [], "no control on the page picks a proxy the config ignores");

    await page.click('#proxy-rows tr[data-index="0"] [data-action=remove]');
    await page.click("[data-confirm=yes]");
    await page.waitForFunction(() => document.querySelectorAll("#proxy-rows tr").length === 1);
    assert.equal(await firstServed(), "Home");
    assert.deepEqual(await marked(), ["Home: Stash starts here"]);
    assert.deepEqual(errors, []);
  });
});

// Typed as this computer's LAN address: the warning beside it, or null.
const LAN_CASES = [
  [" not an ip! ", "“not an ip!” is neither an IPv4 address like 192.168.1.20 nor a host name: the phone cannot follow this URL."],
  ["192.168.1.300", "“192.168.1.300” is neither an IPv4 address like 192.168.1.20 nor a host name: the phone cannot follow this URL."],
  ["fe80::1", "“fe80::1” is neither an IPv4 address like 192.168.1.20 nor a host name: the phone cannot follow this URL."],
  ["tavro-mac.local", "“tavro-mac.local” is a host name, not an IPv4 address like 192.168.1.20: the phone must be able to resolve it."],
  ["192.168.1.20", null],
  ["", null],
];

test("the subscription panel warns that the network can fetch the passwords, and about a LAN address the phone cannot use", async (t) => {
  await withApp(t, browser, async ({ page, errors }) => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await openView(page, "proxies");
    await page.waitForSelector("#sub-state [data-running=true]");
    assert.equal(await page.textContent("#sub-exposure"), "While the server runs, anyone on this network can fetch the config, passwords included.");
    assert.equal(await page.isVisible("#sub-exposure"), true);

    const shown = () => page.$eval("#sub-lan-warning", (line) => (line.hidden ? null : line.textContent)).catch(() => null);
    for (const [typed, warning] of LAN_CASES) {
      await page.fill("#sub-lan-override", typed);
      assert.equal(await shown(), warning, JSON.stringify(typed));
    }

    // A stored address keeps its warning beside the URL made from it.
    await page.fill("#sub-lan-override", "not an ip!");
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/set_lan_ip_override"));
    await page.click("#sub-lan-save");
    await saved;
    await page.reload();
    await openView(page, "proxies");
    await page.waitForFunction(() => document.querySelector("#sub-url").textContent.startsWith("http://not an ip!:"));
    assert.equal(await shown(), LAN_CASES[0][1]);
    assert.deepEqual(errors, []);
  });
});
