// The Dashboard of several phones: a card per phone, in the order of the
// list — its name, its link in the words the page uses for the link, the tool
// on it with its run's counts, a small live picture, Start everything and
// Stop. Opening a card shows that phone's own Dashboard. Every state is the
// program's: each card shows its phone's entry of the status.

import { busy, h, isBusy, Tone } from "../../shared/dom.js";
import { call, nextFrame } from "../../shell/bridge.js";
import { callout, plural } from "../../shared/kit.js";
import { linkState, linkSummary, launchShown, whyNotUp } from "../../shared/link-words.js";
import { phoneArgs, startLink } from "../../shared/phonelink.js";
import { scopedStatus, statusPhones } from "../../shared/phones.js";
import { repeat } from "../../shell/poll.js";
import { refreshStatus } from "../../shell/status.js";
import { outcome, toolName } from "../../shell/runs.js";
import { LinkState, RunName, WdaState } from "../../shared/vocabulary.js";

// A card's picture is a glance, not the preview: one every few seconds.
const CARD_FRAME_MS = 3000;

/** The run on a card in a few words: what runs (or ran last) and what it found. */
export function toolLine(tool) {
  if (!tool?.name) return { text: "No tool has run", running: false };
  const found =
    tool.name === RunName.code_grabber
      ? (tool.tavro_code ?? (tool.running ? "waiting for the code" : "no code captured"))
      : tool.name === RunName.ad_finder
        ? plural(tool.ads_found ?? 0, "ad")
        : null;
  const state = outcome(tool).label;
  return { text: [toolName(tool.name), state, found].filter(Boolean).join(" · "), running: Boolean(tool.running) };
}

/**
 * The phone's screen, small: pictures only while the card is on screen and
 * the page is visible, `CARD_FRAME_MS` apart; the program's words when it
 * has none.
 */
function cardPicture(phone, label) {
  const image = h("img.card-picture-image", { alt: `${label}'s screen`, hidden: true });
  const empty = h("span.card-picture-empty", {}, "Waiting for a picture…");
  const el = h("div.card-picture", { dataset: { state: "waiting" } }, image, empty);
  let seq = 0;
  let url = null;
  let loop = null;
  let onScreen = false;

  async function frame() {
    const got = await nextFrame(seq, phone);
    if (!loop) return CARD_FRAME_MS;
    if (got.picture) {
      seq = got.seq;
      const next = URL.createObjectURL(got.picture);
      image.src = next;
      if (url) URL.revokeObjectURL(url);
      url = next;
      image.hidden = false;
      empty.hidden = true;
      el.dataset.state = "live";
    } else if (got.error !== undefined) {
      image.hidden = true;
      empty.hidden = false;
      empty.textContent = "No picture";
      el.title = got.error;
      el.dataset.state = "none";
    }
    return CARD_FRAME_MS;
  }

  function follow() {
    const want = onScreen && document.visibilityState === "visible";
    if (want && !loop) loop = repeat(frame);
    if (!want && loop) {
      loop.stop();
      loop = null;
    }
    el.dataset.loading = String(Boolean(loop));
  }

  const seen = new IntersectionObserver((entries) => {
    onScreen = entries.some((entry) => entry.isIntersecting);
    follow();
  });
  seen.observe(el);
  document.addEventListener("visibilitychange", follow);

  return {
    el,
    dispose() {
      seen.disconnect();
      document.removeEventListener("visibilitychange", follow);
      onScreen = false;
      follow();
      if (url) URL.revokeObjectURL(url);
    },
  };
}

// One phone's card; update(status) with the status as that phone reads it.
function phoneCard(entry, { open }) {
  const id = entry.id;
  const name = h("button.card-name", { type: "button", title: "Open this phone's Dashboard", onclick: () => open(id) }, entry.name);
  const dot = h("span.dot.idle");
  const linkLabel = h("span.card-link-label", {}, "Checking…");
  const linkDetail = h("p.card-link-detail");
  const tool = h("p.card-tool", {});
  const refused = h("div.card-refused");
  const picture = cardPicture(id, entry.name);
  const startAll = h("button.btn.small.primary", { type: "button", dataset: { action: "start-everything" } }, "Start everything");
  const stop = h("button.btn.small.secondary", { type: "button", dataset: { action: "stop" }, title: "Stops WebDriverAgent on this phone", disabled: true }, "Stop");
  const openButton = h("button.btn.small.secondary", { type: "button", dataset: { action: "open" }, onclick: () => open(id) }, "Open");

  const el = h(
    "section.panel.phone-card",
    { dataset: { phone: id, link: "unknown" } },
    h(
      "div.phone-card-body",
      {},
      h(
        "div.phone-card-text",
        {},
        h("header.phone-card-head", {}, name),
        h("div.card-link", {}, dot, linkLabel),
        linkDetail,
        tool,
        refused,
      ),
      picture.el,
    ),
    h("footer.phone-card-foot", {}, openButton, stop, startAll),
  );

  let last = null;

  startAll.addEventListener("click", () =>
    busy(startAll, async () => {
      refused.replaceChildren();
      const result = await startLink(id);
      if (!result.ok) refused.replaceChildren(callout(Tone.bad, result.error, { className: "card-refusal", dataset: { code: result.code ?? "" } }));
    }).then(() => render(last)),
  );
  stop.addEventListener("click", () =>
    busy(stop, async () => {
      const result = await call("stop_wda", ...phoneArgs(id));
      if (result.ok) refreshStatus();
    }).then(() => render(last)),
  );

  function render(s) {
    last = s;
    if (!s) return;
    const summary = linkSummary(s);
    const state = linkState(s);
    // Why it is not up as the link card says it: the launch's own message when it failed.
    const detail = (state !== LinkState.up && whyNotUp(s)) || summary.detail;
    dot.className = `dot ${summary.kind}`;
    linkLabel.textContent = summary.label;
    linkDetail.textContent = detail;
    linkDetail.title = detail;
    el.dataset.link = state ?? "unknown";
    name.textContent = s.phones?.find((listed) => listed.id === id)?.name ?? entry.name;

    const line = toolLine(s.tool);
    tool.textContent = line.text;
    tool.classList.toggle("running", line.running);
    el.dataset.tool = line.running ? "running" : "";

    // On its way: a refusal from before no longer stands.
    if (state === LinkState.up || state === LinkState.starting) refused.replaceChildren();
    const up = state === LinkState.up;
    startAll.classList.toggle("primary", !up);
    startAll.classList.toggle("secondary", up);
    if (!isBusy(startAll)) startAll.disabled = state === LinkState.starting;
    if (!isBusy(stop)) stop.disabled = !(launchShown(s).running || s.wda_state === WdaState.ready);
  }

  return { el, update: render, dispose: picture.dispose };
}

/** The cards; update(status) with the whole status. `open(id)` opens a phone's Dashboard. */
export function phoneCards({ open }) {
  const grid = h("div.phone-cards", { id: "phone-cards" });
  const offline = h("div");
  const el = h("div.phones-dashboard", {}, offline, grid);
  const cards = new Map(); // id → card

  function update(status) {
    if (!status?.ok) {
      offline.replaceChildren(callout(Tone.bad, `Status unavailable: ${status?.error ?? ""}`, { id: "status-error" }));
      return;
    }
    offline.replaceChildren();
    const phones = statusPhones(status);
    for (const [id, card] of cards) {
      if (phones.some((phone) => phone.id === id)) continue;
      card.dispose();
      cards.delete(id);
    }
    const ordered = phones.map((phone) => {
      if (!cards.has(phone.id)) cards.set(phone.id, phoneCard(phone, { open }));
      const card = cards.get(phone.id);
      card.update(scopedStatus(status, phone.id));
      return card.el;
    });
    if (ordered.some((card, n) => grid.children[n] !== card) || grid.children.length !== ordered.length) grid.replaceChildren(...ordered);
  }

  return {
    el,
    update,
    dispose() {
      for (const card of cards.values()) card.dispose();
      cards.clear();
    },
  };
}
