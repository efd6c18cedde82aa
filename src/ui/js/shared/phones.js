// The phones this Mac drives, as the page reads them from the program: the
// status's `phones` (one entry per listed phone, the settings' phone first,
// each with the same link members as the status's own for that phone) and
// get_phones (name, UDID, the Mac's two ports). The program decides every
// state; this only picks out a phone's part and says which view fits.
// Pure: no DOM.

/** The status's phones, the settings' phone first; empty when it has none. */
export function statusPhones(status) {
  return status?.ok && Array.isArray(status.phones) ? status.phones : [];
}

/** Whether more than one phone is listed: only then does the page name phones. */
export const severalPhones = (status) => statusPhones(status).length > 1;

// The members the status gives per phone, at its top level for the first one.
const PER_PHONE = ["phone", "wda", "iproxy", "wda_state", "wda_error", "wda_error_kind", "wda_error_line", "tool", "keep_alive", "link", "forwards", "launch", "phone_last_listed"];

/**
 * The status as one phone's Dashboard reads it: the top level (what is the
 * Mac's: setup, notices, backend…) with that phone's own members in place of
 * the first phone's. Null when the status lists no phone with `id`.
 */
export function scopedStatus(status, id) {
  const entry = statusPhones(status).find((phone) => phone.id === id);
  if (!entry) return null;
  const scoped = { ...status };
  for (const member of PER_PHONE) scoped[member] = member in entry ? entry[member] : null;
  return scoped;
}

/** What the Dashboard shows for `status`: Mode.single, Mode.cards, or Mode.detail with the opened phone. */
export const Mode = Object.freeze({ single: "single", cards: "cards", detail: "detail" });

/**
 * Which Dashboard fits: with one phone (or before the program has answered)
 * today's single Dashboard; with several, the cards, or the opened phone's
 * Dashboard while `opened` names a listed phone. { mode, phone } with
 * `phone` the opened phone's id (detail only).
 */
export function dashboardMode(status, opened) {
  const phones = statusPhones(status);
  if (phones.length <= 1) return { mode: Mode.single, phone: null };
  if (opened !== null && opened !== undefined && phones.some((phone) => phone.id === opened)) return { mode: Mode.detail, phone: opened };
  return { mode: Mode.cards, phone: null };
}

/**
 * The id of the phone a live-log line came from: its `phone` member, or the
 * first listed phone's for a line without one (the settings' phone writes none).
 */
export function linePhone(entry, phones) {
  return entry?.phone ?? phones[0]?.id ?? null;
}

/** The name to show for phone `id` among `phones`; the id itself for a phone no longer listed. */
export function phoneName(id, phones) {
  return phones.find((phone) => phone.id === id)?.name ?? (id === null ? "" : `Phone ${id}`);
}

/**
 * The UDIDs the phone listing found that no listed phone has, in the
 * listing's order: the phones to offer. UDIDs compare as the program
 * compares them, whatever their letters' case.
 */
export function unlistedPhones(status, listed) {
  const found = status?.ok && Array.isArray(status.phone?.found) ? status.phone.found : [];
  const known = new Set(listed.map((phone) => String(phone.udid ?? "").toLowerCase()));
  const seen = new Set();
  return found.filter((udid) => {
    const key = String(udid).toLowerCase();
    if (known.has(key) || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/**
 * A port typed in a phone's row: null when left blank (the program then
 * keeps or chooses it), the whole number typed, or NaN for anything else.
 */
export function typedPort(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return null;
  return /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
}
