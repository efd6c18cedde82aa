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

test("proxies are added, edited, selected and removed; passwords stay hidden until shown", async (t) => {
  await withApp(t, browser, async ({ page, server, errors }) => {
    await openView(page, "proxies");
    await page.waitForSelector("#proxy-empty:not([hidden])");

    await page.click("#proxy-add");
    assert.equal(await page.getAttribute("#proxy-password", "type"), "password");
    await fillForm(page, { name: "  Office ", type: "http", host: "10.0.0.5", port: "08080", username: "bob", password: PASSWORD });
    assert.deepEqual(await rowTexts(page), [{ name: "Office", type: "HTTP", server: "10.0.0.5:8080", credentials: "bob••••••Show" }]);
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

    const selected = page.waitForResponse((r) => r.url().endsWith("/api/set_selected_proxy"));
    await page.check('#proxy-rows tr[data-index="1"] input[type=radio]');
    await selected;
    let stored = await api(server, "get_proxies");
    assert.equal(stored.selected_id, stored.proxies[1].id);
    assert.deepEqual(
      stored.proxies.map(({ name, type, host, port, username, password }) => ({ name, type, host, port, username, password })),
      [
        { name: "Office", type: "socks5", host: "10.0.0.5", port: 3128, username: "bob", password: PASSWORD },
        { name: "", type: "socks5", host: "10.0.0.9", port: 1080, username: "", password: "" },
      ],
    );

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
    assert.equal(await page.isChecked('#proxy-rows tr[data-index="0"] input[type=radio]'), true);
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
      await page.waitForSelector("#stash-result .notice.bad");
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
      await page.waitForSelector("#stash-result .notice.ok");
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
