// The last 30 days: ads and codes stored per day, as the backend counts
// them, drawn with uPlot (vendored, see vendor/uplot). Pointing at a day
// shows its numbers in the legend and in a line under the chart that says
// the day in words. Days that are over come from what the program kept, so
// only today is asked of the backend again.
//
// uPlot is loaded when the chart is first drawn, not with the page: it is
// large, and a failure of its own (it formats numbers for the system's
// language and throws on a tag the engine refuses, such as "C") stays in
// this panel instead of stopping the whole page.

import { call } from "../../shell/bridge.js";
import { h, Tone } from "../../shared/dom.js";
import { backendOff, backendLoadProblem, callout, panel, plural } from "../../shared/kit.js";
import { dayLabel, dayTicks, noonOf } from "./day-axis.js";

const DAYS = 30;
const HEIGHT = 180;

const dayText = (seconds) => new Date(seconds * 1000).toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
const cssColor = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

export function historyPanel({ navigate }) {
  let disposed = false;
  const left = () => disposed;
  const frame = h("div.history-chart", { id: "history-chart" });
  const said = h("p.hint.history-day", { id: "history-day", "aria-live": "polite" });
  const problem = h("div");
  const el = panel(
    { id: "history", title: `Last ${DAYS} days`, sub: "Ads and codes stored per day, as the backend counts them. Point at a day for its numbers." },
    h("div.panel-body.stack", {}, problem, frame, said),
  );
  let chart = null;
  let days = [];
  const resize = new ResizeObserver(() => chart?.setSize({ width: frame.clientWidth, height: HEIGHT }));
  resize.observe(frame);

  // The day under the pointer, or the totals when the pointer is elsewhere.
  function tell(index) {
    const day = index === null || index === undefined ? null : days[index];
    if (day) {
      said.textContent = `${dayText(noonOf(day.date))}: ${plural(day.ads, "ad")} and ${plural(day.codes, "code")} stored.`;
    } else {
      const ads = days.reduce((sum, d) => sum + d.ads, 0);
      const codes = days.reduce((sum, d) => sum + d.codes, 0);
      said.textContent = days.length ? `${DAYS} days: ${plural(ads, "ad")} and ${plural(codes, "code")} stored.` : "";
    }
    said.dataset.date = day?.date ?? "";
  }

  function draw(uPlot) {
    const data = [days.map((d) => noonOf(d.date)), days.map((d) => d.ads), days.map((d) => d.codes)];
    if (chart) {
      chart.setData(data);
      tell(null);
      return;
    }
    const grid = { stroke: cssColor("--border"), width: 1 };
    const axis = { stroke: cssColor("--text-faint"), grid, ticks: grid };
    // The days' labels and grid lines on the days' own points.
    const dayAxis = {
      ...axis,
      splits: (u, _i, min, max) => dayTicks(u.data[0], u.valToPos(max, "x") - u.valToPos(min, "x")),
      values: (_u, ticks) => ticks.map(dayLabel),
    };
    chart = new uPlot(
      {
        width: frame.clientWidth || 600,
        height: HEIGHT,
        cursor: { drag: { x: false, y: false } },
        scales: { y: { range: (_u, _min, max) => [0, Math.max(4, max)] } },
        axes: [dayAxis, { ...axis, values: (_u, ticks) => ticks.map((t) => (Number.isInteger(t) ? String(t) : "")) }],
        series: [
          { label: "Day", value: (_u, v) => (v === null ? "—" : dayText(v)) },
          { label: "Ads stored", stroke: cssColor("--accent"), width: 2, points: { size: 5 } },
          { label: "Codes stored", stroke: cssColor("--ok"), width: 2, points: { size: 5 } },
        ],
        hooks: { setCursor: [(u) => tell(u.cursor.idx)] },
      },
      data,
      frame,
    );
    tell(null);
  }

  async function load() {
    const result = await call.quiet("get_daily_counts", DAYS);
    if (left()) return;
    // Without backend keys there are no days to show; the view's own callout already says why.
    el.hidden = backendOff(result);
    if (!result.ok) {
      frame.hidden = true;
      said.textContent = "";
      problem.replaceChildren(backendOff(result) ? "" : backendLoadProblem(result, { navigate, retry: load }));
      return;
    }
    let uPlot;
    try {
      uPlot = (await import("../../../vendor/uplot/uPlot.esm.js")).default;
    } catch (err) {
      if (left()) return;
      frame.hidden = true;
      problem.replaceChildren(callout(Tone.bad, `The chart could not be drawn: ${err?.message ?? err}`, { dataset: { problem: "chart" } }));
      return;
    }
    if (left()) return;
    problem.replaceChildren();
    frame.hidden = false;
    days = result.days;
    draw(uPlot);
  }

  return {
    el,
    load,
    dispose() {
      disposed = true;
      resize.disconnect();
      chart?.destroy();
    },
  };
}
