// The states and kinds that the program and the page share, generated from the program's
// tables (cmake --build --preset debug --target vocabulary); do not edit by hand.
// Each value is its own wire text; a name the program does not have is undefined here, and the
// vocabulary test refuses a page that uses one.

export const WdaState = Object.freeze({ stopped: "stopped", starting: "starting", ready: "ready", failed: "failed" });
export const WdaFailure = Object.freeze({ generic: "generic", no_device: "no_device", signing: "signing" });
export const LogSource = Object.freeze({ app: "app", tool: "tool", setup: "setup", wda: "wda" });
export const GiveUpReason = Object.freeze({ no_device: "no_device", signing: "signing", missing_program: "missing_program", missing_project: "missing_project" });
export const RestartCause = Object.freeze({ wda_silent: "wda_silent", wda_not_up: "wda_not_up", xcodebuild_exited: "xcodebuild_exited", forward_ended: "forward_ended" });
export const RunName = Object.freeze({ ad_finder: "ad_finder", code_grabber: "code_grabber", debug_screen: "debug_screen", poster: "poster" });
export const RunEnd = Object.freeze({ finished: "finished", upload_failed: "upload_failed", ended: "ended", failed: "failed", stopped: "stopped" });
export const CheckStatus = Object.freeze({ ok: "ok", warn: "warn", fail: "fail" });
export const FixKind = Object.freeze({ env_form: "env_form", start_everything: "start_everything", mark_done: "mark_done" });
export const UpdatePhase = Object.freeze({ idle: "idle", downloading: "downloading", verifying: "verifying", installing: "installing", relaunching: "relaunching", error: "error" });
export const ProfileState = Object.freeze({ ok: "ok", warn: "warn", expired: "expired", none: "none" });
export const ProxyType = Object.freeze({ socks5: "socks5", http: "http" });
export const Routing = Object.freeze({ all: "all", tiktok: "tiktok" });
export const PostKind = Object.freeze({ photo: "photo", carousel: "carousel" });
export const ErrorCode = Object.freeze({ wda_build_running: "wda_build_running", env_missing: "env_missing", phone_not_listed: "phone_not_listed" });
export const LinkState = Object.freeze({ down: "down", starting: "starting", up: "up", failed: "failed", backing_off: "backing_off", given_up: "given_up" });
export const LinkReason = Object.freeze({ no_device: "no_device", signing: "signing", missing_program: "missing_program", missing_project: "missing_project", launch_exited: "launch_exited", not_answering: "not_answering", forward_missing: "forward_missing" });
export const EventKind = Object.freeze({ link_changed: "link_changed", run_started: "run_started", run_ended: "run_ended", keep_alive_attempt: "keep_alive_attempt", keep_alive_gave_up: "keep_alive_gave_up" });
export const StoppedBy = Object.freeze({ user: "user", program: "program" });
export const BackendState = Object.freeze({ unknown: "unknown", ok: "ok", key_refused: "key_refused", no_table: "no_table", unreachable: "unreachable", error: "error" });
export const PreviewSource = Object.freeze({ stream: "stream", screenshots: "screenshots" });
export const FrameSource = Object.freeze({ stream: "stream", screenshot: "screenshot" });

// The rig's facts and what the user calls each run, as the program has them: the page
// shows these values and spells none of them itself.
export const Rig = Object.freeze({
  ports: Object.freeze({ wda: 8100, stream: 9100 }),
  urls: Object.freeze({ wda_status: "http://localhost:8100/status", screenshot: "http://localhost:8100/screenshot", stream: "http://localhost:9100" }),
  scripts: Object.freeze({ ad_finder: "tavro_ad_finder.py", code_grabber: "tavro_code_grabber.py", debug_screen: "tavro_code_grabber.py", poster: "tavro_poster.py", format_finder: "tavro_format_finder.py" }),
  posts_csv: "tavro_poster_output/posts.csv",
  preview_rates: Object.freeze([1, 2, 5]),
  preview_rate: 2,
  launch_limit: Object.freeze({ seconds: 180, words: "3 minutes" }),
});
export const RunTitle = Object.freeze({
  ad_finder: "Ad finder",
  code_grabber: "Code grabber",
  debug_screen: "Code grabber — screen debug",
  poster: "Poster",
});
