// The 30-day chart's day axis, without a browser: its labels and grid lines
// sit on the days' points (each day drawn at its local noon), name the day of
// the point they sit on, keep today labelled and keep their room.

import assert from "node:assert/strict";
import { test } from "node:test";

// A zone with a clock change inside the days below (26 Oct 2025), so a day of
// 25 hours is among them; set before any date is made.
process.env.TZ = "Europe/Berlin";

const { dayLabel, dayTicks, LABEL_ROOM_PX, noonOf } = await import("../../src/ui/js/views/flows/day-axis.js");

// `count` days ending with `last` ("2025-11-12"), as the program names them, oldest first.
function daysUpTo(last, count) {
  const [y, m, d] = last.split("-").map(Number);
  return Array.from({ length: count }, (_, i) => {
    const day = new Date(y, m - 1, d - (count - 1 - i));
    return `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, "0")}-${String(day.getDate()).padStart(2, "0")}`;
  });
}

const DATES = daysUpTo("2025-11-12", 30);
const POINTS = DATES.map(noonOf);
const MONTHS = { 10: "Oct", 11: "Nov" };
const spokenDay = (date) => `${Number(date.slice(8))} ${MONTHS[Number(date.slice(5, 7))]}`;

test("every label sits on a day's point and names that day", () => {
  for (const width of [240, 480, 640, 900, 1800]) {
    const ticks = dayTicks(POINTS, width);
    assert.ok(ticks.length > 0, `${width} px: no labels`);
    for (const tick of ticks) {
      const index = POINTS.indexOf(tick);
      assert.notEqual(index, -1, `${width} px: a label at ${new Date(tick * 1000).toString()} sits between the days`);
      assert.equal(dayLabel(tick), spokenDay(DATES[index]), `${width} px: the label of ${DATES[index]}`);
    }
  }
  // The point is mid-day, including on the day the clocks went back.
  assert.equal(new Date(noonOf("2025-10-26") * 1000).getHours(), 12);
  assert.equal(dayLabel(noonOf("2025-10-26")), "26 Oct");
});

test("the labels keep today and their room, and take the fewest days per label that fits", () => {
  const perLabel = (width) => {
    const ticks = dayTicks(POINTS, width);
    return ticks.length > 1 ? POINTS.indexOf(ticks[1]) - POINTS.indexOf(ticks[0]) : null;
  };
  // 29 gaps between 30 points: a width of 29 × the room fits a label on every day.
  const rows = [
    [29 * LABEL_ROOM_PX, 1],
    [29 * LABEL_ROOM_PX - 1, 2],
    [600, 3],
    [300, 7],
    [120, 14],
  ];
  for (const [width, days] of rows) {
    const ticks = dayTicks(POINTS, width);
    assert.equal(ticks.at(-1), POINTS.at(-1), `${width} px: today has no label`);
    assert.equal(perLabel(width), days, `${width} px: days per label`);
    const gap = (width / (POINTS.length - 1)) * days;
    assert.ok(gap >= LABEL_ROOM_PX, `${width} px: labels ${gap} px apart`);
  }
  // Too narrow even for fortnights: today alone.
  assert.deepEqual(dayTicks(POINTS, 40), [POINTS.at(-1)]);
  assert.deepEqual(dayTicks(POINTS.slice(0, 1), 600), POINTS.slice(0, 1));
  assert.deepEqual(dayTicks([], 600), []);
});
