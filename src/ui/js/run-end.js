// A view that shows what a tool leaves behind (the poster's folder, the
// flows' numbers) reads it again when a run ends. The page's one status poll
// tells: a run seen going that is now over, or a run that started and ended
// between two polls.

import { known } from "./runs.js";
import { onStatus } from "./status.js";

const runKey = (tool) => `${tool.name}@${tool.started_at}`;
const over = (tool) => !tool.running && known(tool.finished_at);

/**
 * Calls `listener(tool)` once for every run that ends from now on (a run
 * that had ended before is already in what the view loaded); returns the
 * function that stops it.
 */
export function onRunEnd(listener) {
  let seen = null;
  return onStatus((status) => {
    if (!status?.ok) return;
    const tool = status.tool?.name ? status.tool : null;
    // No run yet counts as one that is over, so the first run to end is heard.
    const now = tool ? { key: runKey(tool), over: over(tool) } : { key: null, over: true };
    if (seen && tool && now.over && (now.key !== seen.key || !seen.over)) listener(tool);
    seen = now;
  });
}
