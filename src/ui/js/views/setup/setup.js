// Setup: the thirteen environment checks with their findings, the steps for
// the user and the repair each one offers. A script fix streams its lines
// from the live log into its row while the setup status says it runs; every
// repair ends with the checks run again, so the row shows what it changed.

import { call } from "../../bridge.js";
import { busy, h, status } from "../../dom.js";
import { leavable, panel } from "../../kit.js";
import { showToast } from "../../toast.js";
import { keyPanel } from "../settings/keys.js";

const DOT = { ok: "ok", warn: "warn", fail: "bad" };
const POLL_MS = 700;
// How long "Start everything" waits for WebDriverAgent before checking again anyway.
const START_WAIT_MS = 200_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { reloadBootstrap }, left) => {
  const rerun = h("button.btn.secondary", { type: "button", id: "setup-rerun" }, "Re-run checks");
  const summary = h("div", { id: "setup-summary" }, h("p.hint", {}, "Running the checks…"));
  const list = h("div.setup-checks.stack", { id: "setup-checks" });
  const main = panel(
    { id: "setup-panel", title: "Environment checks", sub: "What the rig needs on this Mac and the phone.", actions: [rerun] },
    h("div.panel-body.stack", {}, summary, list),
  );
  el.append(h("div.data-view.setup", {}, main));

  // Lines of a running fix stay in their row across re-renders.
  const progress = new Map();
  let runs = 0;

  async function runChecks() {
    const run = ++runs;
    rerun.disabled = true;
    list.setAttribute("aria-busy", "true");
    const result = await call.quiet("get_setup_status");
    if (left() || run !== runs) return;
    rerun.disabled = false;
    list.removeAttribute("aria-busy");
    if (!result.ok) {
      summary.replaceChildren(h("div.notice.bad", {}, h("span.dot.bad"), h("div", {}, `The checks could not run: ${result.error}`)));
      return;
    }
    render(result);
  }

  function render(result) {
    const required = result.checks.filter((row) => !row.optional);
    const failing = required.filter((row) => row.status !== "ok");
    summary.replaceChildren(
      result.all_required_ok
        ? h("div.notice.ok", { dataset: { allOk: "true" } }, h("span.dot.ok"), h("div", {}, `All ${required.length} required checks pass.`))
        : h(
            "div.notice.warn",
            { dataset: { allOk: "false" } },
            h("span.dot.warn"),
            h("div", {}, `${failing.length} of ${required.length} required checks need attention: ${failing.map((row) => row.name).join(", ")}.`),
          ),
    );
    list.replaceChildren(...result.checks.map(checkRow));
  }

  function checkRow(row) {
    const actions = h("div.actions.setup-actions");
    const extra = h("div.setup-extra");
    for (const button of repairs(row, extra)) actions.append(button);
    const shown = progress.get(row.id);
    if (shown) extra.append(shown);
    return h(
      "article.setup-row",
      { dataset: { check: row.id, status: row.status } },
      h(
        "header.row",
        {},
        status(DOT[row.status] ?? "idle", row.status),
        h("strong.setup-name", {}, row.name),
        row.optional && h("span.tag.faint", {}, "optional"),
      ),
      h("p.setup-detail.mono", {}, row.detail),
      row.instructions && h("p.setup-instructions.hint", {}, row.instructions),
      actions,
      extra,
    );
  }

  function repairs(row, extra) {
    const buttons = [];
    if (row.fix_kind === null && row.fixable && row.fix_label) {
      buttons.push(button(row.fix_label, "fix", () => runFix(row)));
    } else if (row.fix_kind === "env_form") {
      buttons.push(button(row.fix_label ?? "Enter keys", "env", () => toggleKeyForm(extra)));
    } else if (row.fix_kind === "start_everything" && row.status !== "ok") {
      buttons.push(button(row.fix_label ?? "Start everything", "start", (b) => startEverything(b)));
    } else if (row.fix_kind === "mark_done" && row.status !== "ok") {
      buttons.push(button("Mark done", "mark", (b) => markDone(b)));
    }
    const meta = row.meta ?? {};
    if (row.id === "iphone" && meta.offer_save && meta.suggest_udid) {
      buttons.push(button(`Use ${meta.suggest_udid}`, "save-udid", (b) => saveUdid(b, meta.suggest_udid)));
    }
    if (row.id === "xcode" && row.status !== "ok" && meta.appstore) {
      buttons.push(button("Open the App Store", "appstore", () => call("open_url", meta.appstore)));
    }
    return buttons;
  }

  function button(label, action, work) {
    const b = h("button.btn.small", { type: "button", dataset: { action } }, label);
    b.addEventListener("click", () => busy(b, () => work(b)));
    return b;
  }

  async function runFix(row) {
    const before = await call.quiet("get_live_log", 0);
    if (left()) return;
    const box = h("pre.setup-progress.mono", { dataset: { progress: row.id } });
    const state = h("p.hint.setup-progress-state", { dataset: { progressState: row.id } }, "Starting…");
    const shown = h("div.stack", {}, state, box);
    progress.set(row.id, shown);
    rerenderRow(row.id, shown);

    const started = await call.quiet("fix_setup", row.id);
    if (left()) return;
    if (!started.ok) {
      state.textContent = started.error;
      state.className = "hint setup-progress-state bad-text";
      return;
    }
    state.textContent = "Running — the lines below also stream into the Logs view.";
    // The runner writes "[setup:ID finished with code N]" once the script's last line is in the
    // log, so that line, not the status (which may be read a moment earlier), ends the wait.
    const finished = new RegExp(`^\\[setup:${row.id.replace(/[^\w-]/g, "")} finished with code (-?\\d+)\\]$`);
    let since = before.ok ? before.next : 0;
    let code = null;
    while (code === null) {
      const log = await call.quiet("get_live_log", since);
      if (left()) return;
      if (log.ok) {
        since = log.next;
        for (const line of log.lines) {
          const end = line.src === "app" ? finished.exec(line.text) : null;
          if (line.src === "setup" || end) box.append(`${line.text}\n`);
          if (end) code = Number(end[1]);
        }
        box.scrollTop = box.scrollHeight;
      }
      if (code !== null) break;
      const now = await call.quiet("get_status");
      if (left()) return;
      if (now.ok && now.setup?.running && now.setup.name === row.id) state.textContent = `Running (${row.id}) — the lines below also stream into the Logs view.`;
      await sleep(POLL_MS);
    }
    const ok = code === 0;
    state.textContent = ok ? "Finished. Checking again…" : `The fix ended with code ${code}. Its output is above.`;
    state.className = `hint setup-progress-state ${ok ? "" : "bad-text"}`;
    await runChecks();
    if (ok && !left()) state.textContent = "Finished with code 0.";
  }

  function rerenderRow(id, shown) {
    const extra = list.querySelector(`[data-check="${id}"] .setup-extra`);
    if (extra) extra.replaceChildren(shown);
  }

  function toggleKeyForm(extra) {
    const open = extra.querySelector("#setup-env-form");
    if (open) {
      extra.replaceChildren();
      return;
    }
    const keys = keyPanel(reloadBootstrap, {
      id: "setup-env-form",
      prefix: "setup-env",
      panel: (_, form) => h("div.setup-env", {}, form),
      onSaved: () => runChecks(),
    });
    extra.replaceChildren(keys.el);
    keys.update(["TAVRO_SUPABASE_URL", "TAVRO_SUPABASE_KEY", "ANTHROPIC_API_KEY"]);
    extra.querySelector("input")?.focus();
  }

  async function startEverything(b) {
    const forwards = await call("start_iproxy");
    if (!forwards.ok) return;
    const wda = await call("start_wda");
    if (!wda.ok) return;
    b.textContent = "Starting…";
    const deadline = Date.now() + START_WAIT_MS;
    while (!left() && Date.now() < deadline) {
      const now = await call.quiet("get_status");
      if (now.ok && (now.wda.ok || ["error", "stopped"].includes(now.wda_state))) {
        if (now.wda_error) showToast(now.wda_error, "error");
        break;
      }
      await sleep(POLL_MS);
    }
    if (!left()) await runChecks();
  }

  async function markDone() {
    const result = await call("mark_ad_settings", true);
    if (!result.ok) return;
    await reloadBootstrap();
    await runChecks();
  }

  async function saveUdid(_, udid) {
    const result = await call("save_found_udid", udid);
    if (!result.ok) return;
    showToast(`This phone is now the one in Settings: ${result.udid}.`, "ok");
    await reloadBootstrap();
    await runChecks();
  }

  rerun.addEventListener("click", () => busy(rerun, runChecks));
  runChecks();
});
