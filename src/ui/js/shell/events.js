// The program's events (get_events): what changed, told once, in order — the
// phone link's state, a tool run's start and end, keep-alive's attempts and
// give-ups. One listener for the whole page, started with the shell and
// stopped with it; views subscribe by kind. Nobody works out "it just ended"
// by comparing two looks at the status.
//
// The listener is a long poll: each call waits in the program (up to a second)
// for an event newer than the last one heard, and the next call leaves as soon
// as the answer is read, with no timer in between, so events arrive however
// busy the page's timers are. Only a failed call waits before the next.
//
// What happened before the page listened is not news: the first call asks
// after a number beyond any the program has given, which it answers at once,
// as a gap, with where it stands; the events in that answer are history.
// Every gap (that one, and events the program no longer kept) tells
// `onMissed` listeners to read their state once, and the status is read
// again; so is it after any event, so what the page shows follows a change
// without waiting for the next status poll.

import { call } from "./bridge.js";
import { refreshStatus } from "./status.js";
import { store } from "./store.js";
import { EventKind } from "../shared/vocabulary.js";

// After a failed call (the program not answering), the pause before the next.
const RETRY_MS = 2000;

const channels = new Map(Object.values(EventKind).map((kind) => [kind, store()]));
const missed = store();
// Beyond any event number: asked first, it is answered at once with the newest.
const FROM_NOW = Number.MAX_SAFE_INTEGER;

// The number to ask after; null until the first answer.
let next = null;
let running = null;

/** Starts listening (once). */
export function startEvents() {
  if (running) return;
  running = { stopped: false };
  listen(running);
}

/** Stops listening; a call still out is answered and dropped. */
export function stopEvents() {
  if (running) running.stopped = true;
  running = null;
}

/**
 * Calls `listener(event)` with every event of `kind` (an EventKind) heard
 * from now on; returns the function that stops it. An event is the
 * program's own: { seq, at, kind, … } with the members of its kind.
 */
export function onEvent(kind, listener) {
  const channel = channels.get(kind);
  if (!channel) throw new Error(`no such event kind: ${kind}`);
  return channel.subscribe(listener);
}

/**
 * Calls `listener()` whenever events may have gone unheard (the page started
 * listening, or the program no longer kept some): whoever follows events
 * reads its state once then. Returns the function that stops it.
 */
export function onMissed(listener) {
  return missed.subscribe(() => listener());
}

async function listen(loop) {
  while (!loop.stopped) {
    const answer = await call.quiet("get_events", next ?? FROM_NOW);
    if (loop.stopped) return;
    if (answer.ok) heard(answer);
    else await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
  }
}

function heard(answer) {
  const first = next === null;
  next = answer.next;
  const events = first ? [] : (answer.events ?? []);
  for (const event of events) channels.get(event.kind)?.set(event);
  if (answer.gap) missed.set(answer.next);
  if (answer.gap || events.length > 0) refreshStatus();
}
