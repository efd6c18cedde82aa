// A setup step followed while it runs: its lines as they reach the live log,
// and its end as the program's status reports it (status.setup: the step's
// id as `name`, `running`, and `exit` once it ended). The program runs one
// setup step at a time (a Setup fix, the importer's installation) and logs
// all of a step's lines before it records the exit, so the log read after
// the exit is known holds the last of them.

import { call } from "../shell/bridge.js";
import { repeat } from "../shell/poll.js";
import { onStatus, refreshStatus } from "../shell/status.js";
import { LogSource } from "./vocabulary.js";

const READ_EVERY_MS = 700;

/**
 * Whether a live log line is the command line that starts a step: the
 * program writes "$ " and the step's script before any of its output.
 */
export const commandLine = (line) => line.text.startsWith("$ ");

/** The live log's next index: what a step logs after this call comes from it on. */
export async function logEnd() {
  const result = await call.quiet("get_live_log", 0);
  return result.ok ? result.next : 0;
}

/**
 * Follows the setup step `id` from live log index `from` (logEnd() before
 * the step started). `onLines(lines)` gets each batch of its lines (the live
 * log's entries, { i, t, src, text }); `onRunning()` runs with each status
 * that shows it running. Resolves to its exit status once it ended; to null
 * when another step took its place before its end was seen, or once `left()`
 * turns true (nothing is called after that).
 */
export function followSetupStep(id, { from, onLines, onRunning = () => {}, left = () => false }) {
  return new Promise((resolve) => {
    let next = from;
    // undefined while the step runs; its exit status (or null) once it is over.
    let end;
    let finished = false;
    let stopStatus = null;

    const finish = (exit) => {
      if (finished) return;
      finished = true;
      reading.stop();
      stopStatus?.();
      resolve(exit);
    };

    const reading = repeat(async () => {
      if (finished) return READ_EVERY_MS;
      // Taken before the read: a read that began after the end was known holds the step's last line.
      const over = end;
      const log = await call.quiet("get_live_log", next);
      if (left()) {
        finish(null);
        return READ_EVERY_MS;
      }
      if (log.ok) {
        next = log.next;
        const lines = (log.lines ?? []).filter((line) => line.src === LogSource.setup);
        if (lines.length > 0) onLines(lines);
      }
      if (over !== undefined && log.ok) finish(over);
      return READ_EVERY_MS;
    });

    stopStatus = onStatus(
      (status) => {
        if (finished) return;
        if (left()) {
          finish(null);
          return;
        }
        const step = status.ok ? status.setup : null;
        if (!step || end !== undefined) return;
        if (step.name !== id) end = null;
        else if (step.exit !== null && step.exit !== undefined) end = step.exit;
        else if (step.running) onRunning();
        if (end !== undefined) reading.now();
      },
      { fresh: true },
    );
    refreshStatus();
  });
}
