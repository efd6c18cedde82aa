// The two launch forms: the ad finder and the code grabber. Each collects
// the tool's options and starts it; only one tool runs at a time (both drive
// the same phone), so the Start buttons rest while one runs. What the user
// typed is kept for the tab (session.js), so leaving the Dashboard and
// coming back, or a reload, loses nothing. The view feeds each form whether
// a tool runs and the start-up facts (what a start needs).

import { call } from "../../shell/bridge.js";
import { busy, h, isBusy, Tone } from "../../shared/dom.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { checkbox, countField, countValue, callout, panel } from "../../shared/kit.js";
import { keepTyped } from "../../shell/session.js";
import { mayStartTool } from "../../shared/phonelink.js";
import { CODE_PERIODS, DEFAULT_CODE_PERIOD } from "../../shared/time.js";
import { RunName, RunTitle } from "../../shared/vocabulary.js";
import { Remedy, startNeeds } from "./start-needs.js";

const BUSY_HINT = "A tool is running — stop it before starting another.";
const REMEDY_BUTTON = { [Remedy.settings]: "Open Settings", [Remedy.setup]: "Open Setup" };

// `run`: the RunName the form starts (its script and what it needs, start-needs.js).
// `phone`: the phone the tool runs on (the settings' phone when null), named in the options.
function launchForm({ id, run, title, sub, button, fields, read, operation, started, refresh, reloadBootstrap, navigate, phone = null }) {
  const submit = h("button.btn.primary", { type: "submit" }, button);
  const hint = h("p.hint", {}, "");
  const blocked = h("div.stack.tight.launch-needs", { id: `${id}-needs` });
  const form = h("form", { id, autocomplete: "off" }, h("div.panel-body.form", {}, fields, blocked), h("footer.panel-foot", {}, hint, submit));
  let toolRunning = false;
  let facts = null; // the start-up facts the needs were read from
  let needs = [];
  keepTyped(form, `tavro.form.${id}`).restore();

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (needs.length > 0 || !form.reportValidity()) return;
    const options = read(form);
    if (!options) return;
    const opts = phone === null ? options : { ...options, phone };
    busy(submit, async () => {
      if (!(await mayStartTool(title.toLowerCase(), phone))) return;
      const result = await call(operation, opts);
      if (result.ok) showToast(started, ToastKind.ok);
      // A refusal may come from a folder changed since the facts were read.
      else await reloadBootstrap();
      refresh();
    }).then(() => setRunning(toolRunning));
  });

  function setRunning(running) {
    toolRunning = running;
    hint.textContent = running ? BUSY_HINT : "";
    if (!isBusy(submit)) submit.disabled = running || needs.length > 0;
  }

  // Says, above the Start button, what the start needs and where to put it right.
  function showNeeds() {
    needs = startNeeds(facts, { run, upload: form.elements.upload.checked });
    blocked.replaceChildren(
      ...needs.map(({ need, text, remedy }) =>
        callout(Tone.warn, text, {
          dataset: { need },
          action: h("button.btn.small.secondary", { type: "button", onclick: () => navigate(remedy) }, REMEDY_BUTTON[remedy]),
        }),
      ),
    );
    setRunning(toolRunning);
  }
  form.elements.upload.addEventListener("change", showNeeds);
  showNeeds();

  return {
    el: panel({ title, sub }, form),
    /** `running`: whether a tool runs; `facts`: the start-up facts (the bootstrap result). */
    update({ running, facts: latest }) {
      if (latest !== facts) {
        facts = latest;
        showNeeds();
      }
      setRunning(running);
    },
    // It holds nothing outside its own form.
    dispose() {},
  };
}


// The form's own checks have run; a count that still does not read is refused here.
function counts(form, names) {
  const out = {};
  for (const name of names) {
    const value = countValue(form.elements[name]);
    if (value === null) {
      showToast(`${form.elements[name].labels[0].textContent} must be a whole number, 0 or more.`, ToastKind.error);
      form.elements[name].focus();
      return null;
    }
    out[name] = value;
  }
  return out;
}

// The tools send nothing to the backend unless told to, so the box says what leaving it off means.
const uploadLabel = (what, without) => [what, h("span.check-note", {}, ` — without it, ${without}`)];

const checked = (form, names) => Object.fromEntries(names.map((name) => [name, form.elements[name].checked]));

/** The ad finder's form; `context` is { refresh, reloadBootstrap, navigate, phone }. */
export function adFinderForm(context) {
  return launchForm({
    ...context,
    id: "ad-finder-form",
    run: RunName.ad_finder,
    title: RunTitle[RunName.ad_finder],
    sub: "Watches the feed and saves every ad it finds.",
    button: "Start ad finder",
    operation: "start_ad_finder",
    started: `${RunTitle[RunName.ad_finder]} started.`,
    fields: [
      h(
        "div.form-pair",
        {},
        countField("target_ads", "Target ads", { id: "af-target-ads", placeholder: "no limit", hint: "Stop after this many ads." }),
        countField("max_videos", "Max videos", { id: "af-max-videos", placeholder: "no limit", hint: "Stop after this many videos." }),
      ),
      h(
        "div.checks",
        {},
        checkbox("upload", uploadLabel("Upload to the backend", "results stay on this Mac"), {
          id: "af-upload",
          hint: "On: every ad is saved to the backend with a screenshot. Off: the ads stay in the live log and the tool's logs.",
        }),
        checkbox("smart_filter", "Smart filter", { id: "af-smart-filter", hint: "Let the AI skip doubtful ads." }),
        checkbox("niche_only", "Niche only", { id: "af-niche-only", hint: "Keep only ads of the configured niche." }),
      ),
    ],
    read(form) {
      const numbers = counts(form, ["target_ads", "max_videos"]);
      return numbers && { ...numbers, ...checked(form, ["upload", "smart_filter", "niche_only"]) };
    },
  });
}

/** The code grabber's form; `context` as for adFinderForm. */
export function codeGrabberForm(context) {
  const duration = h(
    "select.input",
    { id: "cg-duration", name: "duration" },
    CODE_PERIODS.map((days) => h("option", { value: String(days), selected: days === DEFAULT_CODE_PERIOD }, `${days} days`)),
  );
  return launchForm({
    ...context,
    id: "code-grabber-form",
    run: RunName.code_grabber,
    title: RunTitle[RunName.code_grabber],
    sub: "Turns on ad authorization for a post and captures its code.",
    button: "Start code grabber",
    operation: "start_code_grabber",
    started: `${RunTitle[RunName.code_grabber]} started.`,
    fields: [
      h(
        "div.form-pair",
        {},
        h("div.field", {}, h("label", { for: "cg-duration" }, "Authorization period"), duration, h("p.hint", {}, "How long the code authorises the ad.")),
        countField("wait_for_post", "Wait for the post", { id: "cg-wait", placeholder: "0", hint: "Seconds to wait for the post to go live." }),
      ),
      h(
        "div.field",
        {},
        h("label", { for: "cg-note" }, "Note"),
        h("input.input", { id: "cg-note", name: "note", type: "text", placeholder: "Saved with the code (optional)" }),
      ),
      h(
        "div.checks",
        {},
        checkbox("from_profile", "From the profile's newest post", { id: "cg-from-profile" }),
        checkbox("upload", uploadLabel("Upload the code", "it stays on this Mac"), {
          id: "cg-upload",
          hint: "On: the code is saved to the backend's codes. Off: it shows here and in the live log only.",
        }),
        checkbox("debug_screen", "Only dump the screen", { id: "cg-debug-screen", hint: "Lists what is on the phone's screen and grabs nothing." }),
      ),
    ],
    read(form) {
      const numbers = counts(form, ["wait_for_post"]);
      return (
        numbers && {
          duration: Number(form.elements.duration.value),
          ...checked(form, ["from_profile", "upload"]),
          ...numbers,
          note: form.elements.note.value.trim(),
          debug_screen: form.elements.debug_screen.checked,
        }
      );
    },
  });
}
