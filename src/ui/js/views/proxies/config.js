// The Clash/Stash config written to a file, with the routing mode above it
// and a preview of what was written (passwords hidden until asked for).

import { call } from "../../shell/bridge.js";
import { busy, h, Tone } from "../../shared/dom.js";
import { failureText, callout, panel, plural } from "../../shared/kit.js";
import { Routing } from "../../shared/vocabulary.js";

const DEFAULT_PATH = "~/Desktop/stash-config.yaml";
const MASK = "••••••";

/**
 * The config text with every password value replaced by dots. A quoted value
 * runs to its closing quote, line breaks included; \" and \\ are escapes.
 */
function maskPasswords(yaml) {
  return yaml.replace(/^( {4}password: )"(?:[^"\\]|\\.)*"/gm, `$1"${MASK}"`);
}

/**
 * The routing choice: update(mode) shows the stored mode; `onChange(mode)`
 * is the view's, which stores it.
 */
export function routingControl(onChange) {
  const choices = [];
  const choice = (value, label, hint) => {
    const input = h("input", { type: "radio", name: "proxy-routing", value, id: `routing-${value}` });
    choices.push(input);
    return h("label.check", { title: hint }, input, h("span", {}, label));
  };
  const el = h(
    "fieldset.field.routing",
    { id: "proxy-routing" },
    h("legend.label", {}, "Routing"),
    h(
      "div.checks",
      {},
      choice(Routing.tiktok, "TikTok only", "Only TikTok's domains go through the proxy; everything else goes direct."),
      choice(Routing.all, "Everything", "All traffic except the local network goes through the proxy."),
    ),
    h("p.hint", {}, "Used by the subscription at once and by the next file you generate."),
  );
  el.addEventListener("change", (event) => onChange(event.target.value));
  return {
    el,
    update(mode) {
      for (const input of choices) input.checked = input.value === (mode === Routing.all ? Routing.all : Routing.tiktok);
    },
    // It holds nothing: a change goes to the view.
    dispose() {},
  };
}

/** The config panel; `routing` is the routing choice's element, placed at its top. */
export function configPanel({ routing }) {
  const path = h("input.input.mono", { id: "stash-path", placeholder: DEFAULT_PATH, spellcheck: false });
  const generate = h("button.btn.primary", { type: "button", id: "stash-generate" }, "Generate file");
  const result = h("div", { id: "stash-result" });
  const preview = h("pre.yaml-preview", { id: "stash-preview", hidden: true });
  const showSecrets = h("button.link-button", { type: "button", id: "stash-preview-show", hidden: true }, "Show passwords");
  let previewText = "";
  let secretsShown = false;
  const renderPreview = () => {
    preview.textContent = secretsShown ? previewText : maskPasswords(previewText);
    showSecrets.textContent = secretsShown ? "Hide passwords" : "Show passwords";
    showSecrets.hidden = previewText === maskPasswords(previewText);
  };
  showSecrets.addEventListener("click", () => {
    secretsShown = !secretsShown;
    renderPreview();
  });
  const el = panel(
    { id: "stash-config", title: "Config file", sub: "A Clash/Stash config to carry to the phone by hand." },
    h(
      "div.panel-body.stack",
      {},
      routing,
      h("div.field", {}, h("label", { for: "stash-path" }, "Save to"), h("div.row", {}, path, generate)),
      result,
      showSecrets,
      preview,
    ),
  );

  function reveal(where, button) {
    return busy(button, async () => {
      const answer = await call.quiet("reveal_path", where);
      if (!answer.ok) showOutcome(Tone.bad, failureText(answer));
    });
  }

  function showOutcome(kind, text, where) {
    const show = where && h("button.btn.small.secondary", { type: "button", id: "stash-reveal" }, "Show in folder");
    show?.addEventListener("click", () => reveal(where, show));
    result.replaceChildren(callout(kind, text, { dataset: { state: kind }, action: show }));
  }

  generate.addEventListener("click", () =>
    busy(generate, async () => {
      const opts = path.value.trim() ? { path: path.value.trim() } : null;
      const answer = await call.quiet("generate_stash_config", opts);
      previewText = typeof answer.preview === "string" ? answer.preview : "";
      secretsShown = false;
      renderPreview();
      preview.hidden = previewText === "";
      if (answer.ok) showOutcome(Tone.ok, `Wrote ${plural(answer.count, "proxy", "proxies")} to ${answer.path}.`, answer.path);
      else showOutcome(Tone.bad, failureText(answer));
    }),
  );

  // It holds nothing: its answers land in its own place.
  return { el, dispose() {} };
}
