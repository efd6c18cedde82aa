// Checks of what the user types in Settings and in the backend key form
// (Settings, Setup), shown beside the field while typing. They warn and
// never block a save: the user may be about to create the folder, or know
// better.

import { call } from "../shell/bridge.js";
import { h } from "./dom.js";

// Older iPhones: 40 hexadecimal digits. iPhone XS and later: 8, a hyphen, 16.
const UDID_FORMS = [/^[0-9a-f]{40}$/i, /^[0-9a-f]{8}-[0-9a-f]{16}$/i];

/** Why `text` cannot be a phone's UDID, or null (blank keeps the stored one). */
export function udidProblem(text) {
  const udid = text.trim();
  if (udid === "" || UDID_FORMS.some((form) => form.test(udid))) return null;
  return "This doesn't look like a UDID. Phones use 40 hexadecimal digits (older iPhones) or 8 digits, a hyphen and 16 digits (iPhone XS and later).";
}

/** Why `text` cannot be the backend's address, or null (blank keeps the stored one). */
export function backendUrlProblem(text) {
  const url = text.trim();
  if (url === "") return null;
  let parsed = null;
  try {
    parsed = new URL(url);
  } catch {
    // not an address at all
  }
  if (parsed && (parsed.protocol === "https:" || parsed.protocol === "http:") && parsed.hostname) return null;
  return "The backend URL is a web address starting with https://, like https://abcd1234.supabase.co.";
}

/** The warning line under a field: show(text) or show(null) to hide it. */
export function fieldWarning(id) {
  const el = h("p.field-warning", { id, hidden: true, role: "status" });
  return {
    el,
    show(text) {
      el.hidden = !text;
      el.textContent = text ?? "";
    },
  };
}

/**
 * What the program finds at `path` (read as the settings read it: trimmed,
 * "~" expanded): { path, exists, is_dir }, or null when it could not say.
 */
export async function lookUpPath(path) {
  const result = await call.quiet("path_exists", path);
  return result.ok ? result : null;
}

/** The warning for a folder setting, from lookUpPath's answer; null when fine. */
export function folderProblem(found, missingHint) {
  if (!found || found.path === "" || found.is_dir) return null;
  if (found.exists) return `${found.path} is a file, not a folder.`;
  return `There is no folder at ${found.path}. ${missingHint}`;
}
