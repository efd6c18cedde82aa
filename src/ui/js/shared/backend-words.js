// The backend as the program last found it (the status's `backend` member),
// in the user's words: the sidebar's line under the views, and what a view
// says when its read from the backend failed. Settings' "Test connection"
// says the same things with the details of its one question.

import { Tone } from "./dom.js";
import { BackendState } from "./vocabulary.js";

// The states that mean the backend cannot serve the views as set up now.
const PROBLEMS = {
  [BackendState.key_refused]: {
    tone: Tone.bad,
    label: "Backend refused the key",
    sentence: "The backend refused the key. Check TAVRO_SUPABASE_KEY in Settings: it must be the project's service key.",
  },
  [BackendState.no_table]: {
    tone: Tone.bad,
    label: "Backend tables missing",
    sentence: "The backend answered, but holds no table of the rig's. Check TAVRO_SUPABASE_URL in Settings names the rig's project.",
  },
  [BackendState.unreachable]: {
    tone: Tone.bad,
    label: "Backend unreachable",
    sentence: "The backend could not be reached. Check TAVRO_SUPABASE_URL in Settings, and this Mac's network.",
  },
  [BackendState.error]: {
    tone: Tone.warn,
    label: "Backend answered with an error",
    sentence: "The backend answered with an error. Try again in a moment; if it stays, the backend project itself needs a look.",
  },
};

/** The backend's problem in words, or null when its last answer was fine (or there was none). */
export function backendProblem(status) {
  return status?.ok ? (PROBLEMS[status.backend?.state] ?? null) : null;
}

/**
 * The sidebar's line: missing keys first (nothing can be asked without
 * them), then what the backend last answered. {tone, label}.
 */
export function backendLine(missing, status) {
  if (missing.length > 0) return { tone: Tone.warn, label: `${missing.length} backend ${missing.length === 1 ? "key" : "keys"} missing` };
  const problem = backendProblem(status);
  if (problem) return { tone: problem.tone, label: problem.label };
  if (status?.ok && status.backend?.state === BackendState.ok) return { tone: Tone.ok, label: "Backend answering" };
  return { tone: Tone.ok, label: "Backend keys set" };
}
