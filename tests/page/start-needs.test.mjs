// What a launch form says before Start is pressed, without a browser: read
// from the program's start-up facts (get_bootstrap), the script, the tools'
// Python and, for a run that uploads, tavro.env's keys. A fact the program
// did not give never blocks a start.

import assert from "node:assert/strict";
import { test } from "node:test";

import { Remedy, startNeeds } from "../../src/ui/js/views/dashboard/start-needs.js";

const KEYS = ["TAVRO_SUPABASE_URL", "TAVRO_SUPABASE_KEY", "ANTHROPIC_API_KEY"];

// A bootstrap answer for the tools folder /Users/me/tavro-new; everything there unless a row says not.
function facts(changes = {}) {
  return {
    ok: true,
    version: "1.0.1",
    settings: { tavro_dir: "/Users/me/tavro-new", wda_dir: "/Users/me/WebDriverAgent", udid: "00008110-001A2B3C4D5E801E" },
    env_ok: true,
    env_missing: [],
    env_path: "/Users/me/tavro-new/tavro.env",
    code_grabber_exists: true,
    ad_finder_exists: true,
    ad_settings_done: false,
    venv_python_exists: true,
    ...changes,
  };
}

const NO_KEYS = { env_ok: false, env_missing: KEYS };
const REFUSED = {
  folder: "/Users/me/Desktop/tavro-phone",
  text: "macOS did not allow Tavro Control to read /Users/me/Desktop/tavro-phone. Allow it in System Settings → Privacy & Security → Files and Folders, then press Re-check.",
};
const SCRIPT = {
  need: "script",
  text: "tavro_ad_finder.py is not in the tools folder /Users/me/tavro-new. Copy the tool scripts there, or choose their folder in Settings.",
  remedy: Remedy.settings,
};
const PYTHON = {
  need: "python",
  text: "The tools folder has no Python environment yet — Setup makes it (Python venv & packages).",
  remedy: Remedy.setup,
};
const keys = (missing) => ({
  need: "keys",
  text: `Upload needs the backend keys: ${missing} missing from tavro.env. Save them in Settings, or untick Upload.`,
  remedy: Remedy.settings,
});

test("a start that cannot work says why, from the program's facts", () => {
  const rows = [
    // A new, empty tools folder without keys, Upload ticked: each reason, in the order to fix them.
    ["empty folder, Upload", facts({ ad_finder_exists: false, code_grabber_exists: false, venv_python_exists: false, ...NO_KEYS }), { run: "ad_finder", upload: true }, [SCRIPT, PYTHON, keys("3 are")]],
    // Without Upload the keys are not needed to start.
    ["empty folder", facts({ ad_finder_exists: false, venv_python_exists: false, ...NO_KEYS }), { run: "ad_finder", upload: false }, [SCRIPT, PYTHON]],
    ["one key missing", facts({ env_ok: false, env_missing: ["TAVRO_SUPABASE_KEY"] }), { run: "ad_finder", upload: true }, [keys("TAVRO_SUPABASE_KEY is")]],
    // Each form asks for its own script only.
    [
      "the code grabber's script missing",
      facts({ code_grabber_exists: false }),
      { run: "code_grabber", upload: false },
      [{ ...SCRIPT, text: SCRIPT.text.replace("tavro_ad_finder.py", "tavro_code_grabber.py") }],
    ],
    ["the code grabber's script missing, seen by the ad finder", facts({ code_grabber_exists: false }), { run: "ad_finder", upload: true }, []],
    ["everything there", facts(), { run: "ad_finder", upload: true }, []],
    // A folder macOS keeps from the program reads as empty and keyless: the one true reason is said.
    [
      "the tools folder refused",
      facts({ ad_finder_exists: false, venv_python_exists: false, ...NO_KEYS, access_refused: REFUSED }),
      { run: "ad_finder", upload: true },
      [{ need: "access", text: REFUSED.text, remedy: Remedy.settings }],
    ],
    // Facts the program did not give (an older program, or no answer yet) block nothing.
    ["no Python fact", facts({ venv_python_exists: undefined }), { run: "ad_finder", upload: true }, []],
    ["no facts", null, { run: "ad_finder", upload: true }, []],
    ["a failed answer", { ok: false, error: "x" }, { run: "code_grabber", upload: true }, []],
  ];
  for (const [name, given, form, expected] of rows) assert.deepEqual(startNeeds(given, form), expected, name);
});
