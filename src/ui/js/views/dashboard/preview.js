// The live preview, from the source the user chose (stored by the program).
// The program serves the phone's screen as image bytes (nextFrame, GET
// /frame) and decides where each picture comes from: "Stream" is
// WebDriverAgent's own screen stream, each request waiting for a picture
// newer than the last one shown, which asks nothing of WebDriverAgent's HTTP
// interface; when the stream does not answer, the program takes screenshots
// at the stored rate instead and tries the stream again now and then, and
// each picture says which source it came from. "Screenshots · N fps" is
// screenshots only, at that rate. The running tool drives the phone through
// the same WebDriverAgent, so failed screenshots are expected now and then:
// they are counted quietly, the pace backs off while they last and the first
// good frame brings it back.

import { call, nextFrame } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { exactTextButton, panel } from "../../shared/kit.js";
import { repeat } from "../../shell/poll.js";
import { noPictureReason } from "../../shared/link-words.js";
import { FrameSource, PreviewSource, Rig } from "../../shared/vocabulary.js";

const RATES = Rig.preview_rates;
// What the screen shows (its data-state): the page's own words.
const Screen = Object.freeze({ off: "off", waiting: "waiting", live: "live", none: "none" });
const MAX_BACKOFF_MS = 10_000;
// One lost frame is routine; from the second in a row the picture is stale.
const NO_PICTURE_AFTER = 2;
// The choice's values are the stream or screenshots at a rate; where the
// picture shown came from (the preview's data-source) is the program's word
// for it.
const Source = PreviewSource;
const STREAM_CHOICE = Source.stream;
const screenshotsChoice = (rate) => `${Source.screenshots}-${rate}`;

// `phone`: whose screen (the settings' phone when null).
export function previewPanel({ startLink, phone = null }) {
  const toggle = h("input", { type: "checkbox", id: "preview-enabled", role: "switch" });
  const toggleText = h("span", {}, "Off");
  const choice = h(
    "select.input.compact",
    { id: "preview-source", "aria-label": "Where the pictures come from" },
    h("option", { value: STREAM_CHOICE }, "Stream"),
    RATES.map((n) => h("option", { value: screenshotsChoice(n) }, `Screenshots \u00b7 ${n} fps`)),
  );
  const image = h("img", { id: "preview-image", alt: "The phone's screen", hidden: true });
  const placeholder = h("div.preview-empty", { id: "preview-empty" });
  const state = h("p.hint", { id: "preview-state" });
  const problem = h("div.preview-problem", { id: "preview-problem", hidden: true });
  const screen = h("div.preview-screen", { dataset: { state: Screen.off } }, image, placeholder, problem);

  const el = panel(
    {
      id: "preview",
      className: "preview",
      title: "Live preview",
      sub: "The phone's screen, live.",
      actions: [h("label.switch", {}, toggle, h("span.switch-track"), toggleText), choice],
    },
    h("div.panel-body.stack", {}, screen, state),
  );

  let shown = Screen.off; // what the screen shows now
  let enabled = false;
  let fps = Rig.preview_rate;
  let failures = 0;
  let loop = null;
  let disposed = false;
  let link = null;
  let lastError = "";
  let refused = null; // the program's refusal of the last Start everything pressed here
  let chosen = Source.stream; // the user's choice, as stored
  let seq = 0; // the number of the picture shown, passed back for a newer one
  let shownUrl = null; // the picture shown, as an object URL of its bytes

  function show(kind, text) {
    shown = kind;
    screen.dataset.state = kind;
    image.hidden = kind !== Screen.live;
    placeholder.hidden = kind === Screen.live || kind === Screen.none;
    placeholder.textContent = { [Screen.off]: "Preview is off", [Screen.waiting]: "Waiting for a picture…" }[kind] ?? "";
    problem.hidden = kind !== Screen.none;
    state.textContent = text;
  }

  // What the user reads when frames fail: the reason in plain words, what
  // to do, and the program's exact error one click away. A Start everything
  // pressed here that the program refused says why here, in its words.
  function explain() {
    const reason = noPictureReason(link);
    const start = reason.start && startLink && h("button.btn.small", { type: "button", id: "preview-start" }, "Start everything");
    start?.addEventListener("click", () =>
      busy(start, async () => {
        const result = await startLink();
        refused = result?.ok === false ? result.error : null;
        if (!disposed) explain();
      }),
    );
    // replaceChildren would write a null as the text "null".
    problem.replaceChildren(
      ...[
        h("p.preview-problem-text", {}, reason.text),
        refused && h("p.preview-refused", { id: "preview-refused" }, refused),
        h("div.row.preview-problem-actions", {}, start, exactTextButton({ title: "The preview's last error", text: () => lastError, id: "preview-exact" })),
      ].filter(Boolean),
    );
  }

  function showPicture(picture) {
    const url = URL.createObjectURL(picture);
    image.src = url;
    // The image keeps what it decoded; the previous bytes are no longer needed.
    if (shownUrl) URL.revokeObjectURL(shownUrl);
    shownUrl = url;
  }

  function forgetPicture() {
    if (shownUrl) URL.revokeObjectURL(shownUrl);
    shownUrl = null;
    image.removeAttribute("src");
  }

  // What the picture came from, in the page's words: the stream with its
  // measured rate, or screenshots at the stored rate (standing in for the
  // stream when that was chosen).
  function describePicture(got) {
    if (got.source === FrameSource.stream) {
      const streamRate = Math.round(got.rate);
      return streamRate > 0 ? `Live stream \u00b7 ${streamRate} fps` : "Live stream";
    }
    return `Screenshots \u00b7 ${fps} fps${chosen === Source.stream ? " \u2014 the stream is not answering" : ""}`;
  }

  // One picture: the program waits for it (a newer stream picture, or the
  // next screenshot at the rate). Screenshots keep their pace here too; a
  // failure backs off.
  async function frame() {
    const baseMs = 1000 / fps;
    const started = performance.now();
    const got = await nextFrame(seq, phone);
    if (!enabled || disposed) return baseMs;
    if (got.picture) {
      seq = got.seq;
      failures = 0;
      showPicture(got.picture);
      screen.dataset.source = got.source;
      show(Screen.live, describePicture(got));
      return got.source === FrameSource.stream ? 0 : Math.max(0, baseMs - (performance.now() - started));
    }
    if (got.error === undefined) {
      // Nothing newer within the program's wait: ask again.
      seq = Number.isFinite(got.seq) ? got.seq : seq;
      return 0;
    }
    failures += 1;
    lastError = got.error;
    const delay = Math.min(baseMs * 2 ** failures, MAX_BACKOFF_MS);
    if (failures >= NO_PICTURE_AFTER || shown !== Screen.live) {
      explain();
      show(Screen.none, `No picture \u2014 trying again in ${Math.ceil(delay / 1000)} s.`);
    }
    return delay;
  }

  function apply({ restart = false } = {}) {
    toggle.checked = enabled;
    toggleText.textContent = enabled ? "On" : "Off";
    choice.value = chosen === Source.stream ? STREAM_CHOICE : screenshotsChoice(fps);
    if (restart) {
      loop?.stop();
      loop = null;
    }
    if (enabled && !disposed) {
      if (!loop) {
        failures = 0;
        show(Screen.waiting, "");
        loop = repeat(frame);
      } else {
        loop.now();
      }
    } else {
      loop?.stop();
      loop = null;
      forgetPicture();
      show(Screen.off, "Switch the preview on to watch the phone's screen.");
    }
  }

  function takePrefs(result) {
    enabled = Boolean(result.enabled);
    fps = RATES.includes(result.rate) ? result.rate : Rig.preview_rate;
  }

  async function saveSwitch() {
    toggle.disabled = choice.disabled = true;
    const result = await call("set_preview_prefs", toggle.checked, fps);
    toggle.disabled = choice.disabled = false;
    if (disposed) return;
    if (result.ok) takePrefs(result);
    apply();
  }

  // The source and, for screenshots, their rate; the stream keeps the stored rate for its
  // fall-back.
  async function saveChoice() {
    const streaming = choice.value === STREAM_CHOICE;
    const rate = streaming ? fps : Number(choice.value.slice(screenshotsChoice("").length));
    toggle.disabled = choice.disabled = true;
    const stored = await call("set_preview_source", streaming ? Source.stream : Source.screenshots);
    const prefs = stored.ok ? await call("set_preview_prefs", enabled, rate) : stored;
    toggle.disabled = choice.disabled = false;
    if (disposed) return;
    if (stored.ok) chosen = stored.source;
    if (prefs.ok) takePrefs(prefs);
    apply({ restart: true });
  }

  toggle.addEventListener("change", saveSwitch);
  choice.addEventListener("change", saveChoice);

  async function load() {
    const [prefs, stored] = await Promise.all([call("get_preview_prefs"), call("get_preview_source")]);
    if (disposed || !prefs.ok) return;
    takePrefs(prefs);
    if (stored.ok) chosen = stored.source;
    apply();
  }

  show(Screen.off, "");
  load();

  return {
    el,
    /** The latest status: the reason shown for a missing picture follows it. */
    update(status) {
      const changed = noPictureReason(status).text !== noPictureReason(link).text;
      link = status;
      // A refusal is of the state it was given in.
      if (changed) refused = null;
      if (changed && shown === Screen.none) explain();
    },
    dispose() {
      disposed = true;
      loop?.stop();
      loop = null;
      forgetPicture();
    },
  };
}
