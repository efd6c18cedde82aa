// The day axis of the 30-day chart, kept apart from the chart so that where
// its labels go can be checked without a browser. A day is drawn at its local
// noon, in the middle of its stretch of the axis; its label and grid line sit
// on that same point. (A time axis's own ticks fall on midnights, half a day
// beside the points, so a label there reads as the neighbouring day.)

import { dayMonth } from "../../shared/time.js";

// How many days one label stands for, fewest first: every day while there is
// room, else every other day, every third, weekly, fortnightly.
const STEPS = [1, 2, 3, 7, 14];

/** The least room between two labels' points, in CSS pixels: "30 Dec" and a gap. */
export const LABEL_ROOM_PX = 56;

/** "2026-12-16" (the program's day) → the local noon of that day, in seconds. */
export function noonOf(date) {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(y, m - 1, d, 12).getTime() / 1000;
}

/**
 * The points to label, out of `points` (the days' noons, oldest first) on an
 * axis `width` pixels long from the first point to the last: every step-th
 * day counted back from the last one, so today always has its label, with
 * the fewest days per label that keeps labels `room` pixels apart.
 */
export function dayTicks(points, width, room = LABEL_ROOM_PX) {
  if (points.length <= 1) return [...points];
  const perDay = width / (points.length - 1);
  const step = STEPS.find((days) => days * perDay >= room) ?? points.length;
  const ticks = [];
  for (let i = points.length - 1; i >= 0; i -= step) ticks.unshift(points[i]);
  return ticks;
}

/** A label: the day of its point, written as the page writes dates ("17 Dec"). */
export { dayMonth as dayLabel };
