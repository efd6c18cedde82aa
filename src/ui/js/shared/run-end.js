// A view that shows what a tool leaves behind (the poster's folder, the
// flows' numbers) reads it again when a run ends. The program tells each
// end once, as a run_ended event; when events may have gone unheard, the
// view reads again too, as a run may have ended meanwhile.

import { onEvent, onMissed } from "../shell/events.js";
import { EventKind } from "./vocabulary.js";

/**
 * Calls `listener(run)` for every run that ends from now on, `run` being the
 * program's run_ended event ({ run_id, name, end, exit_code, stopped_by });
 * and `listener(null)` when an end may have been missed. Returns the
 * function that stops it.
 */
export function onRunEnd(listener) {
  const stops = [onEvent(EventKind.run_ended, listener), onMissed(() => listener(null))];
  return () => stops.forEach((stop) => stop());
}
