// Setup: the thirteen environment checks with their findings, the steps for
// the user and the repair each one offers. A script fix streams its lines
// from the live log into its row until the program's status says it ended;
// every repair ends with the checks run again, so the row shows what it
// changed.

import { call } from "../../shell/bridge.js";
import { busy, h, status, Tone } from "../../shared/dom.js";
import { keyPanel } from "../../shared/keys.js";
import { askBeforeLeaving, failureText, leavable, callout, panel } from "../../shared/kit.js";
import { followLink, startLink } from "../../shared/phonelink.js";
import { launchEvidence, LIKELY_CAUSES, THEN_START, unexplained } from "../../shared/launch-failure.js";
import { commandLine, followSetupStep, logEnd } from "../../shared/setupstep.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { CheckStatus, FixKind } from "../../shared/vocabulary.js";
import { instructionsView } from "./instructions.js";

const DOT = { [CheckStatus.ok]: Tone.ok, [CheckStatus.warn]: Tone.warn, [CheckStatus.fail]: Tone.bad };
// The preview stream's check, and how long it is asked again after the link came up.
const STREAM_CHECK = "mjpeg_stream";
const STREAM_SETTLE_MS = 10_000;
// How long "Start everything" waits for WebDriverAgent before checking again anyway.
const START_WAIT_MS = 200_000;

export const stylesheet = new URL("setup.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { reloadBootstrap }, left) => {
  const rerun = h("button.btn.secondary", { type: "button", id: "setup-rerun" }, "Re-run checks");
  const summary = h("div", { id: "setup-summary" }, h("p.hint", {}, "Running the checks…"));
  const list = h("div.setup-checks.stack", { id: "setup-checks" });
  const main = panel(
    { id: "setup-panel", title: "Environment checks", sub: "What the rig needs on this Mac and the phone.", actions: [rerun] },
    h("div.panel-body.stack", {}, summary, list),
  );
  el.append(h("div.data-view.setup", {}, main));

  // What a repair shows in its row (a fix's lines, why the link did not come
  // up) stays there across re-renders.
  const progress = new Map();
  let runs = 0;
  // The key form while it is open ({ keys, extra }: the panel and the row's place it
  // sits in): typed keys live only in its fields.
  let keyForm = null;

  // The last full run, with rows checked again since put in place.
  let shownRun = null;

  async function runChecks() {
    const run = ++runs;
    rerun.disabled = true;
    list.setAttribute("aria-busy", "true");
    const result = await call.quiet("get_setup_status");
    if (left() || run !== runs) return;
    rerun.disabled = false;
    list.removeAttribute("aria-busy");
    if (!result.ok) {
      summary.replaceChildren(callout(Tone.bad, ["The checks could not run: ", failureText(result)]));
      return;
    }
    render(result);
  }

  // The rows are drawn anew, without the key form.
  function closeKeyForm() {
    keyForm?.keys.dispose();
    keyForm = null;
  }

  function render(result) {
    shownRun = result;
    closeKeyForm();
    const required = result.checks.filter((row) => !row.optional);
    const failing = required.filter((row) => row.status !== CheckStatus.ok);
    summary.replaceChildren(
      failing.length === 0
        ? callout(Tone.ok, `All ${required.length} required checks pass.`, { dataset: { allOk: "true" } })
        : callout(Tone.warn, [`${failing.length} of ${required.length} required checks need attention: `, rowLinks(failing), "."], {
            dataset: { allOk: "false" },
          }),
    );
    list.replaceChildren(...result.checks.map(checkRow));
  }

  // The rows named in the summary, each a link to its row further down.
  function rowLinks(rows) {
    return rows.flatMap((row, i) => [
      i > 0 ? ", " : null,
      h("button.link-button.setup-jump", { type: "button", dataset: { jump: row.id }, onclick: () => reveal(row.id) }, row.name),
    ]);
  }

  function reveal(id) {
    const target = list.querySelector(`[data-check="${id}"]`);
    if (!target) return;
    target.scrollIntoView({ block: "start" });
    target.focus({ preventScroll: true });
  }

  function checkRow(row) {
    const actions = h("div.actions.setup-actions");
    const extra = h("div.setup-extra");
    for (const button of repairs(row, extra)) actions.append(button);
    const shown = progress.get(row.id);
    if (shown) extra.append(shown);
    return h(
      "article.setup-row",
      { dataset: { check: row.id, status: row.status }, tabindex: "-1", "aria-label": row.name },
      h(
        "header.row",
        {},
        status(DOT[row.status] ?? Tone.idle, row.status),
        h("strong.setup-name", {}, row.name),
        row.optional && h("span.tag.faint", {}, "optional"),
      ),
      h("p.setup-detail.mono", {}, row.detail),
      // What to do, while something is to be done: a row that passes asks nothing of the user.
      row.instructions && row.status !== CheckStatus.ok && instructionsView(row.instructions),
      actions,
      extra,
    );
  }

  // A row that needs its repair offers it as its main button; a row that
  // passes offers a repeat at most, as a quiet link, since re-running a fix
  // that is not needed costs minutes and can break what works.
  function repairs(row, extra) {
    const needed = row.status !== CheckStatus.ok;
    const buttons = [];
    if (row.fix_kind === null && row.fixable && row.fix_label) {
      const label = needed ? row.fix_label : `${row.fix_label} again`;
      buttons.push(button(label, "fix", () => runFix(row), needed));
    } else if (row.fix_kind === FixKind.env_form) {
      const label = needed ? row.fix_label ?? "Enter keys" : "Change keys";
      buttons.push(button(label, "env", () => toggleKeyForm(extra, row), needed));
    } else if (row.fix_kind === FixKind.start_everything && needed) {
      buttons.push(button(row.fix_label ?? "Start everything", "start", (b) => startEverything(b, row)));
    } else if (row.fix_kind === FixKind.mark_done && needed) {
      buttons.push(button("Mark done", "mark", (b) => markDone(b)));
    }
    const meta = row.meta ?? {};
    if (row.id === "iphone" && meta.offer_save && meta.suggest_udid) {
      buttons.push(button(`Use ${meta.suggest_udid}`, "save-udid", (b) => saveUdid(b, meta.suggest_udid)));
    }
    if (row.id === "xcode" && needed && meta.appstore) {
      buttons.push(button("Open the App Store", "appstore", () => call("open_url", meta.appstore)));
    }
    return buttons;
  }

  // `main`: the row's repair, as a primary button; otherwise a link.
  function button(label, action, work, main = true) {
    const b = h(main ? "button.btn.small.primary" : "button.link-button", { type: "button", dataset: { action } }, label);
    b.addEventListener("click", () => busy(b, () => work(b)));
    return b;
  }

  async function runFix(row) {
    const from = await logEnd();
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
    const show = (text) => {
      box.append(`${text}\n`);
      box.scrollTop = box.scrollHeight;
    };
    const code = await followSetupStep(row.id, {
      from,
      left,
      // The fix's own lines; the script that runs them is in the Logs view.
      onLines: (lines) => lines.filter((line) => !commandLine(line)).forEach((line) => show(line.text)),
      onRunning: () => {
        state.textContent = `Running (${row.id}) — the lines below also stream into the Logs view.`;
      },
    });
    if (left()) return;
    // The box ends as the live log does for this step: with its exit code.
    if (code !== null) show(`[setup:${row.id} finished with code ${code}]`);
    const ok = code === 0;
    if (ok) state.textContent = "Finished. Checking again…";
    else if (code === null) state.textContent = "The fix ended; its exit code is in the Logs view.";
    else state.textContent = `The fix ended with code ${code}. Its output is above.`;
    state.className = `hint setup-progress-state ${ok ? "" : "bad-text"}`;
    const fresh = await recheck(row.id);
    if (left() || !ok) return;
    if (!fresh) state.textContent = "Finished with code 0; the check could not run again — press Re-run checks.";
    else if (fresh.status === CheckStatus.ok) {
      // Done: the row keeps the outcome, not the output (the Logs view has it).
      state.textContent = "Finished with code 0. The check passes now.";
      box.remove();
    } else state.textContent = `Finished with code 0, but the check still says: ${fresh.detail}`;
  }

  // The row of one check, asked again and put in place; resolves to it, or null when it could not run.
  async function recheck(id) {
    const result = await call.quiet("run_setup_check", id);
    if (left() || !result.ok || !shownRun) return null;
    render({ ...shownRun, checks: shownRun.checks.map((row) => (row.id === id ? result.row : row)) });
    return result.row;
  }

  function rerenderRow(id, shown) {
    const extra = list.querySelector(`[data-check="${id}"] .setup-extra`);
    if (extra) extra.replaceChildren(...(shown ? [shown] : []));
  }

  // The key form; the keys it asks for are the ones the check names.
  function toggleKeyForm(extra, row) {
    if (keyForm?.extra === extra) {
      extra.replaceChildren();
      closeKeyForm();
      return;
    }
    const keys = keyPanel(reloadBootstrap, {
      id: "setup-env-form",
      prefix: "setup-env",
      panel: (_, form) => h("div.setup-env", {}, form),
      onSaved: () => runChecks(),
    });
    extra.replaceChildren(keys.el);
    keyForm = { keys, extra };
    // The keys the check found missing; the others show as saved, as in Settings.
    keys.update(row.meta?.missing ?? []);
    extra.querySelector("input")?.focus();
  }

  // Why the phone link did not come up, in the row: the program's refusal
  // ("refused") or why the link is not up with its reason (a LinkReason).
  // A failure whose cause the launch's output left open comes with its
  // output line and the likely causes, so pressing Start everything again
  // is never the only thing on offer.
  function linkProblem(id, text, reason, line = null) {
    const hint = unexplained(reason) ? [launchEvidence(line), h("p.hint", {}, `${LIKELY_CAUSES} ${THEN_START}`)] : [];
    const shown = callout(Tone.bad, [h("div", {}, text), ...hint], { dataset: { linkFailure: reason }, contentTag: "div.stack.tight" });
    progress.set(id, shown);
    rerenderRow(id, shown);
  }

  async function startEverything(b, row) {
    progress.delete(row.id);
    rerenderRow(row.id, null);
    const started = await startLink();
    if (left()) return;
    if (!started.ok) {
      linkProblem(row.id, started.error, "refused");
      return;
    }
    b.textContent = "Starting…";
    const outcome = await followLink({ waitMs: START_WAIT_MS, left });
    if (left()) return;
    if (outcome?.error) linkProblem(row.id, outcome.error, outcome.reason, outcome.line);
    await runChecks();
    if (outcome?.ready) await settle(STREAM_CHECK, STREAM_SETTLE_MS);
  }

  // Asks one check again, a second apart, until it passes or `waitMs` is over: the screen
  // stream comes up with WebDriverAgent, but may answer a moment after it.
  async function settle(id, waitMs) {
    const until = performance.now() + waitMs;
    while (!left() && shownRun?.checks.find((row) => row.id === id)?.status !== CheckStatus.ok && performance.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      if (!left()) await recheck(id);
    }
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
    showToast(`This phone is now the one in Settings: ${result.udid}.`, ToastKind.ok);
    await reloadBootstrap();
    await runChecks();
  }

  rerun.addEventListener("click", () => busy(rerun, runChecks));
  runChecks();
  return { ...askBeforeLeaving(() => keyForm?.keys.unsaved() ?? null), dispose: closeKeyForm };
});
