// How times are written across the page, so that a time reads the same in
// every view: "today 14:09", "yesterday 09:12", "15 Dec 20:30", "15 Dec 2025
// 20:30" outside this year. Seconds appear only in the live log, where lines
// a second apart must be told apart. Lengths of time: "0:07", "1:02:03".

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const pad = (n) => String(n).padStart(2, "0");

const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** Seconds since the Unix epoch as the live log's wall-clock time, e.g. 14:03:09. */
export function clock(seconds) {
  const d = new Date(seconds * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** The day of a time (seconds since the Unix epoch), without its year: "15 Dec". */
export function dayMonth(seconds) {
  const d = new Date(seconds * 1000);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

/** Seconds since the Unix epoch, written for people: "today 14:09", "15 Dec 20:30". */
export function when(seconds, now = new Date()) {
  const d = new Date(seconds * 1000);
  const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  if (sameDay(d, now)) return `today ${time}`;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return `yesterday ${time}`;
  const year = d.getFullYear() === now.getFullYear() ? "" : ` ${d.getFullYear()}`;
  return `${dayMonth(seconds)}${year} ${time}`;
}

/**
 * A timestamp text (ISO 8601, the backend's and the tools' form) written
 * like when(); a text that does not read as a time stays as it is.
 */
export function stamp(text) {
  if (typeof text !== "string" || text.trim() === "") return "—";
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : when(ms / 1000);
}

/** A length of time: 0:07, 12:34, 1:02:03. */
export function duration(seconds) {
  const total = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return hours > 0 ? `${hours}:${pad(minutes)}:${pad(secs)}` : `${minutes}:${pad(secs)}`;
}

// How long a captured code authorises an ad, in days: the one list that the
// code grabber and the poster both offer (the code grabber takes no other).
export const CODE_PERIODS = [7, 30, 60, 365];
export const DEFAULT_CODE_PERIOD = 60;
