// The poster's measure for the tool card: the posts its run made and the
// items its folder still holds. The run's status says nothing of posts, so
// they are read from the poster's own record (posts.csv, each row stamped
// with the machine's local time) and the queue from the folder in use.

import { call } from "../../shell/bridge.js";

// Enough rows for any one run; the newest come first.
const POSTS_READ = 500;

/** The poster's "YYYY-MM-DD HH:MM:SS" (local time) in seconds, or null. */
export function postSeconds(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)$/.exec(String(text ?? "").trim());
  if (!m) return null;
  const [, y, mo, d, hh, mm, ss] = m.map(Number);
  return new Date(y, mo - 1, d, hh, mm, ss).getTime() / 1000;
}

// The rows are stamped to the second: a row of this run is at or after the
// second it started and, once it ended, no later than the second after.
function ofRun(posts, tool) {
  const from = Math.floor(tool.started_at);
  const to = tool.running || typeof tool.finished_at !== "number" ? Infinity : Math.ceil(tool.finished_at);
  return posts.filter((post) => {
    const at = postSeconds(post.timestamp);
    return at !== null && at >= from && at <= to;
  });
}

/**
 * Reads the run's posts and the queue: { published, drafts, queued }, or
 * null when either could not be read.
 */
export async function readPosterMeasure(tool) {
  const [posts, prefs] = await Promise.all([call.quiet("get_poster_posts", POSTS_READ), call.quiet("get_poster_prefs")]);
  if (!posts.ok || !prefs.ok) return null;
  const mine = ofRun(Array.isArray(posts.posts) ? posts.posts : [], tool);
  const published = mine.filter((post) => post.published === "True").length;
  const queued = prefs.status?.valid ? prefs.status.unposted : null;
  return { published, drafts: mine.length - published, queued };
}

/**
 * The card's label and value, e.g. "Published", "2 · 1 queued": a run that
 * saved drafts counts its drafts (a run either publishes or does not).
 */
export function posterMeasureText(measure) {
  if (!measure) return { label: "Published", value: "—" };
  const draftsOnly = measure.drafts > 0 && measure.published === 0;
  const queued = typeof measure.queued === "number" ? String(measure.queued) : "—";
  return {
    label: draftsOnly ? "Drafts" : "Published",
    value: `${draftsOnly ? measure.drafts : measure.published} · ${queued} queued`,
  };
}

/**
 * Follows poster runs for the card: `follow(tool)` on every status; the
 * measure is read again on each poll while the run goes, once more when it
 * has ended, and `paint({ label, value })` is called with what to show.
 */
export function posterMeasure(paint) {
  let run = null; // { key: the run's id, measure, final }
  let reading = false;

  async function read(tool, key, ended) {
    reading = true;
    try {
      const measure = await readPosterMeasure(tool);
      if (run?.key !== key) return;
      run = { key, measure, final: ended };
      paint(posterMeasureText(measure));
    } finally {
      reading = false;
    }
  }

  return function follow(tool) {
    const key = tool.run_id;
    if (run?.key !== key) run = { key, measure: null, final: false };
    paint(posterMeasureText(run.measure));
    const ended = !tool.running && typeof tool.finished_at === "number";
    if (!reading && !run.final) read(tool, key, ended);
  };
}
