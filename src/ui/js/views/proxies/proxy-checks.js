// Checks of what the user types in the Proxies view, shown beside the field.
// They warn and never block: the program stores what it is given, and the
// user may be about to fix the other proxy or the network.

// Names the generated config already gives to its own entries: its proxy
// group, and the targets every Clash client has built in.
const GROUP_NAME = "Proxy";
const BUILT_IN = ["DIRECT", "REJECT"];

// The program trims names and hosts as Python's str.strip() does, which also
// takes the separator controls \x1c–\x1f and NEL.
const EDGE_SPACE = /^[\s\x1c-\x1f\x85]+|[\s\x1c-\x1f\x85]+$/g;
const CONTROL = /[\x00-\x1f\x7f]/;

export const stripped = (text) => String(text ?? "").replace(EDGE_SPACE, "");

/** The port as the program stores it: digits become a number, anything else "". */
export function storedPort(text) {
  const digits = stripped(text);
  if (!/^\d+$/.test(digits)) return "";
  const number = digits.replace(/^0+/, "") || "0";
  return number.length > 18 ? "" : number;
}

/** The name a proxy gets in the config: its name, or host:port without one. */
export function entryName({ name, host, port }) {
  return stripped(name) || `${stripped(host)}:${storedPort(port)}`;
}

/** Why `text` cannot be a port, or null (blank is left to the form's own check). */
export function portProblem(text) {
  const port = String(text ?? "").trim();
  if (port === "") return null;
  const n = /^\d+$/.test(port) ? Number(port) : NaN;
  return n >= 1 && n <= 65535 ? null : "Ports run from 1 to 65535.";
}

/** Whether `text` holds a character the config's quoted values cannot carry. */
export function controlProblem(text) {
  return CONTROL.test(text) ? "Holds a control character (tab, line break…) that the config cannot carry." : null;
}

/**
 * Why the proxy in the form cannot share the config with `others` (the
 * other proxies of the list), or null. Clash clients load no config in
 * which two entries have one name.
 */
export function nameProblem(record, others) {
  const name = entryName(record);
  const typed = stripped(record.name) !== "";
  if (typed && name === GROUP_NAME) return `“${name}” is the name of the config's proxy group; Clash clients refuse duplicate names.`;
  if (typed && BUILT_IN.includes(name)) return `“${name}” is built into Clash clients; they refuse a proxy with that name.`;
  if (!others.some((other) => entryName(other) === name)) return null;
  if (typed) return `Another proxy is already named “${name}”; Clash clients refuse duplicate names.`;
  return `Without a name this proxy is listed as “${name}”, as another one already is; Clash clients refuse duplicate names.`;
}

const OCTET = "(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)";
const IPV4 = new RegExp(`^${OCTET}(?:\\.${OCTET}){3}$`);
const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/i;

function isHostName(text) {
  const labels = text.replace(/\.$/, "").split(".");
  // All digits and dots is a mistyped address, not a name.
  if (text.length > 253 || /^[\d.]+$/.test(text)) return false;
  return labels.every((label) => LABEL.test(label));
}

/** Why the phone may not reach the subscription at `text`, or null. */
export function lanAddressProblem(text) {
  const address = stripped(text);
  if (address === "" || IPV4.test(address)) return null;
  if (isHostName(address)) return `“${address}” is a host name, not an IPv4 address like 192.168.1.20: the phone must be able to resolve it.`;
  return `“${address}” is neither an IPv4 address like 192.168.1.20 nor a host name: the phone cannot follow this URL.`;
}
