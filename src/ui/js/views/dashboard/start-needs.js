// What a tool's start needs that is not there, read from what the program
// found (the start-up facts, get_bootstrap, asked again whenever they may have
// changed): the tool's script in the tools folder, the tools' own Python, and,
// for a run that uploads, every key of tavro.env. A start that cannot work
// says why before it is pressed, instead of failing after. A fact the program
// did not give is taken as there: only the program decides what is missing.

import { Rig, RunName } from "../../shared/vocabulary.js";

/** The view that puts a missing thing right. */
export const Remedy = Object.freeze({ settings: "settings", setup: "setup" });

// The start-up fact that says whether a form's script is in the tools folder.
const SCRIPT_FOUND = {
  [RunName.ad_finder]: "ad_finder_exists",
  [RunName.code_grabber]: "code_grabber_exists",
};

// "TAVRO_SUPABASE_KEY is", "3 are": one key by its name, several by their number.
const missingKeys = (keys) => (keys.length === 1 ? `${keys[0]} is` : `${keys.length} are`);

/**
 * Why the tool of the form for `run` (a RunName) cannot start now, given
 * the start-up `facts` and whether Upload is ticked: a list of
 * { need, text, remedy } (`need` names what is missing, `remedy` a
 * Remedy), empty when nothing stands in the way.
 */
export function startNeeds(facts, { run, upload }) {
  if (!facts?.ok) return [];
  // A folder the system does not let the program read looks empty and keyless; saying the
  // script or the keys are missing would send the user to copy files that are there.
  if (facts.access_refused) {
    return [{ need: "access", text: facts.access_refused.text, remedy: Remedy.settings }];
  }
  const needs = [];
  const folder = facts.settings?.tavro_dir ?? "";
  if (facts[SCRIPT_FOUND[run]] === false) {
    needs.push({
      need: "script",
      text: `${Rig.scripts[run]} is not in the tools folder ${folder}. Copy the tool scripts there, or choose their folder in Settings.`,
      remedy: Remedy.settings,
    });
  }
  if (facts.venv_python_exists === false) {
    needs.push({
      need: "python",
      text: "The tools folder has no Python environment yet — Setup makes it (Python venv & packages).",
      remedy: Remedy.setup,
    });
  }
  const missing = Array.isArray(facts.env_missing) ? facts.env_missing : [];
  if (upload && facts.env_ok === false && missing.length > 0) {
    needs.push({
      need: "keys",
      text: `Upload needs the backend keys: ${missingKeys(missing)} missing from tavro.env. Save them in Settings, or untick Upload.`,
      remedy: Remedy.settings,
    });
  }
  return needs;
}
