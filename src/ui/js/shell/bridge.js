// The page's one way into the program: call(name, ...args) runs a bridge
// operation and resolves to its result object. It never rejects; a transport
// failure resolves to { ok: false, error } like any other failed operation.
//
// Two transports carry the same wire format (operation name + JSON array of
// positional arguments in, the result object serialised as a JSON string out):
//   - the native window's script message handler `tavro`, when present;
//   - HTTP to tavro-serve: POST /api/<name>, authorised by the token that the
//     server put into the address (#token=…).
// The preview's picture comes as image bytes (nextFrame, GET /frame), not
// through an operation.

import { sessionGet, sessionSet } from "./session.js";
import { inWords } from "../shared/failure.js";
import { showToast, ToastKind } from "../shared/toast.js";

const TOKEN_KEY = "tavro.token";

function windowHandler() {
  return globalThis.window?.webkit?.messageHandlers?.tavro ?? null;
}

/** Whether the page runs in the program's own window (its native dialogs are at hand). */
export function inWindow() {
  return windowHandler() !== null;
}

// Take the token out of the address once: keep it for reloads of this tab,
// and remove it from the visible address so it is not copied or bookmarked.
function adoptTokenFromAddress() {
  const hash = location.hash.replace(/^#/, "");
  if (!hash) return;
  const token = new URLSearchParams(hash).get("token");
  if (!token) return;
  sessionSet(TOKEN_KEY, token);
  history.replaceState(history.state, "", location.pathname + location.search);
}

function failure(error) {
  return { ok: false, error: String(error) };
}

function describe(err) {
  return err && typeof err === "object" && "message" in err ? err.message : String(err);
}

// A reply must be an object with a boolean `ok`; anything else is null here
// and becomes a failure rather than reaching a view that would trip over it.
function parseResult(value) {
  let parsed = value;
  if (typeof value === "string") {
    try {
      parsed = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed) || typeof parsed.ok !== "boolean") {
    return null;
  }
  if (!parsed.ok && typeof parsed.error !== "string") {
    parsed.error = "the operation failed without a message";
  }
  return parsed;
}

function malformed(name) {
  return failure(`${name}: the program's reply is not a result object`);
}

async function viaWindow(handler, name, args) {
  try {
    const reply = await handler.postMessage(JSON.stringify({ name, args }));
    return parseResult(reply) ?? malformed(name);
  } catch (err) {
    return failure(`${name}: ${describe(err)}`);
  }
}

async function viaHttp(name, args) {
  try {
    const response = await fetch(`/api/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Authorization: `Bearer ${sessionGet(TOKEN_KEY) ?? ""}`,
      },
      body: JSON.stringify(args),
      cache: "no-store",
    });
    const result = parseResult(await response.text());
    if (response.ok) return result ?? malformed(name);
    // Error statuses (unknown operation, bad arguments, bad token) carry a
    // result object too, and its error is the one worth showing.
    if (result && !result.ok) return result;
    const advice = response.status === 401 ? " — open the address that tavro-serve printed" : "";
    return failure(`${name}: HTTP ${response.status}${advice}`);
  } catch (err) {
    return failure(`Could not reach Tavro Control (${describe(err)})`);
  }
}

function transport(name, args) {
  const handler = windowHandler();
  return handler ? viaWindow(handler, name, args) : viaHttp(name, args);
}

async function run(name, args, quiet) {
  const result = await transport(name, args);
  if (!result.ok && !quiet) showToast(inWords(result.error), ToastKind.error);
  return result;
}

/** Run a bridge operation; a failed result also shows its error as a toast. */
export function call(name, ...args) {
  return run(name, args, false);
}

/** Same as call(), for views that show the error inline instead of as a toast. */
call.quiet = (name, ...args) => run(name, args, true);

/**
 * The preview's next picture after number `after` of phone `phone` (the
 * settings' phone when null): GET /frame, which the
 * program answers with the image's bytes. Resolves to { picture: Blob, seq,
 * source, rate } for a picture, { seq } when no newer one came within the
 * program's wait, or { error, source } with the program's words; it never
 * rejects. In the window the page's own scheme serves it; in a browser the
 * token goes in the header, so the address never carries it.
 */
export async function nextFrame(after, phone = null) {
  const headers = inWindow() ? {} : { Authorization: `Bearer ${sessionGet(TOKEN_KEY) ?? ""}` };
  try {
    const which = phone === null ? "" : `&phone=${encodeURIComponent(phone)}`;
    const response = await fetch(`/frame?after=${encodeURIComponent(after)}${which}`, { headers, cache: "no-store" });
    const seq = Number(response.headers.get("X-Frame-Seq") ?? after);
    const source = response.headers.get("X-Frame-Source");
    if (response.status === 200) {
      return { picture: await response.blob(), seq, source, rate: Number(response.headers.get("X-Frame-Rate") ?? 0) };
    }
    const words = (await response.text()).trim();
    if (response.status === 204) return { seq };
    const advice = response.status === 401 ? " — open the address that tavro-serve printed" : "";
    return { error: words ? `${words}${advice}` : `HTTP ${response.status}${advice}`, source };
  } catch (err) {
    return { error: `Could not reach Tavro Control (${describe(err)})` };
  }
}

adoptTokenFromAddress();

// Browser tests reach the bridge through this handle.
if (globalThis.window) window.tavroBridge = { call };
