// The backend keys of tavro.env: one form, used by Settings and by the
// Setup wizard's "Enter keys". Key values travel one way only: the program
// never sends a stored key back, so a saved key shows as "saved" and its
// input is emptied after each save.

import { call } from "../shell/bridge.js";
import { busy, h, isBusy, status, Tone } from "./dom.js";
import { confirmDialog } from "./kit.js";
import { getBootstrap } from "../shell/state.js";
import { showToast, ToastKind } from "./toast.js";
import { backendUrlProblem, fieldWarning, lookUpPath } from "./checks.js";

const ENV_FIELDS = [
  { key: "TAVRO_SUPABASE_URL", label: "Supabase URL", type: "text", placeholder: "https://….supabase.co", check: backendUrlProblem },
  { key: "TAVRO_SUPABASE_KEY", label: "Supabase service key", type: "password", placeholder: "Service-role key" },
  { key: "ANTHROPIC_API_KEY", label: "Anthropic API key", type: "password", placeholder: "sk-ant-…" },
];

const MASK = "•••••••";

// tavro.env lives in the tools folder, and saving creates a missing folder:
// asks first, since a mistyped tools folder would otherwise appear quietly.
async function toolsFolderReady() {
  const dir = getBootstrap()?.settings?.tavro_dir;
  const found = dir ? await lookUpPath(dir) : null;
  // When nothing can be said, the save itself reports what goes wrong.
  if (!found || found.exists) return true;
  return confirmDialog({
    title: "Create the tools folder?",
    text: `There is no folder at ${found.path}. Saving the keys creates it and writes tavro.env there. If the tools live elsewhere, cancel and set the Tools folder first.`,
    confirm: "Create and save",
  });
}

/**
 * The form for the three backend keys, saved with save_env. `panel` draws
 * the frame around it; `onSaved(result)` runs after a save (the start-up
 * facts are reloaded first).
 */
export function keyPanel(reloadBootstrap, { panel, onSaved = () => {}, id = "env-form", prefix = "env" }) {
  const inputs = new Map();
  const states = new Map();
  const warnings = [];
  const save = h("button.btn.primary", { type: "submit", disabled: true }, "Save keys");
  const anyTyped = () => [...inputs.values()].some((input) => input.value.trim() !== "");
  const refreshSave = () => {
    if (!isBusy(save)) save.disabled = !anyTyped();
  };

  const form = h(
    "form",
    { id, autocomplete: "off", novalidate: true },
    h(
      "div.panel-body.form",
      {},
      ENV_FIELDS.map(({ key, label, type, check }) => {
        const inputId = `${prefix}-${key}`;
        const warning = check && fieldWarning(`${inputId}-warning`);
        const typed = () => {
          refreshSave();
          warning?.show(check(input.value));
        };
        const input = h("input.input.mono", {
          id: inputId,
          name: key,
          type,
          spellcheck: false,
          autocomplete: "off",
          "aria-describedby": warning ? warning.el.id : null,
          oninput: typed,
        });
        const state = h("span", { dataset: { envStatus: key } });
        inputs.set(key, input);
        states.set(key, state);
        if (warning) warnings.push(warning);
        return h(
          "div.field",
          {},
          h("div.label", {}, h("label", { for: inputId }, label), h("code.faint", {}, key), state),
          input,
          warning?.el,
        );
      }),
    ),
    h(
      "footer.panel-foot",
      {},
      h("p.hint", {}, "Written to tavro.env and never shown again. A field left blank keeps the stored key."),
      save,
    ),
  );

  // A value that can never work (a backend URL that is no web address) is not saved; its field
  // already says why.
  const unusable = () => ENV_FIELDS.find(({ key, check }) => check?.(inputs.get(key).value));

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!anyTyped()) return;
    const refused = unusable();
    if (refused) {
      inputs.get(refused.key).focus();
      return;
    }
    const values = Object.fromEntries([...inputs].map(([key, input]) => [key, input.value]));
    busy(save, async () => {
      if (!(await toolsFolderReady())) return;
      const result = await call("save_env", values);
      if (!result.ok) return;
      for (const input of inputs.values()) input.value = "";
      for (const warning of warnings) warning.show(null);
      const missing = Array.isArray(result.missing) ? result.missing : [];
      showToast(missing.length ? `Keys saved. Still missing: ${missing.join(", ")}.` : "Keys saved. Test the connection to learn whether the backend accepts them.", ToastKind.ok);
      // The facts shown everywhere (missing keys, env path) come from one
      // place; refresh it rather than patch it.
      await reloadBootstrap();
      await onSaved(result);
    }).then(refreshSave);
  });

  function update(missing = []) {
    for (const { key, placeholder } of ENV_FIELDS) {
      const saved = !missing.includes(key);
      const input = inputs.get(key);
      states.get(key).replaceChildren(saved ? status(Tone.ok, `${MASK} saved`) : status(Tone.bad, "missing"));
      input.placeholder = saved ? `${MASK} saved — type to replace` : placeholder;
    }
  }

  // Typed keys are never kept anywhere but their fields, so leaving with one typed asks first.
  const unsaved = () => (anyTyped() ? "A backend key is typed and not saved. Leaving drops it." : null);

  return {
    el: panel({ title: "Backend keys", sub: "The tools' env file. All three keys turn the backend on." }, form),
    update,
    unsaved,
    // It holds nothing: a save that ends after leaving empties fields nobody sees.
    dispose() {},
  };
}
