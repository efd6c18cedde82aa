// Flows: the pipeline's four stages in order, from the ads found to the
// codes captured, each with its numbers and when it last ran. The program
// answers with whatever it could gather: a number the backend did not give
// is null and shows as "—". Every tool's run changes some stage, so the
// stages are read again when one ends.

import { call } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { backendOffCallout, leavable, backendLoadProblem } from "../../shared/kit.js";
import { stamp, when } from "../../shared/time.js";
import { getBootstrap } from "../../shell/state.js";
import { onRunEnd } from "../../shared/run-end.js";
import { Rig, RunName, RunTitle } from "../../shared/vocabulary.js";
import { historyPanel } from "./history.js";

const number = (value) => (typeof value === "number" ? String(value) : "—");

function stat(key, label, value) {
  return h("div.flow-stat", { dataset: { stat: key } }, h("div.stat-label", {}, label), h("div.stat-value", {}, value));
}

// `label` says what the time is of: a run, or (for codes) the newest stored code.
function lastRun(text, label = "Last run ") {
  return h("p.flow-last", {}, h("span.faint", {}, label), h("span.mono", { dataset: { lastRun: "" } }, text));
}

// The three stages' last runs come in three forms: seconds since the epoch,
// the poster's own timestamp text, and a backend timestamp.
const STAGES = [
  {
    key: "ad_finder",
    title: RunTitle[RunName.ad_finder],
    sub: "Finds ads in the feed and stores them.",
    render: (s) => [stat("count", "Ads stored", number(s.count)), lastRun(typeof s.last_run === "number" ? when(s.last_run) : "—")],
  },
  {
    key: "format_finder",
    title: "Format finder",
    sub: "Names the formats the stored ads use.",
    render: (s) => [
      stat("count", "Formats", number(s.count)),
      h("p.flow-last", {}, s.installed ? h("span.pill.ok", {}, "Installed") : h("span.pill", { title: `${Rig.scripts.format_finder} is not in the tools folder.` }, "Not installed")),
    ],
  },
  {
    key: "poster",
    title: RunTitle[RunName.poster],
    sub: "Posts images from its folder.",
    render: (s) => [
      h("div.flow-stats", {}, stat("queued", "Queued", number(s.queued)), stat("published", "Published", number(s.published))),
      h(
        "p.flow-folder.hint",
        { title: s.folder || "" },
        !s.folder ? "No folder chosen." : s.folder_valid ? s.folder : h("span", {}, h("span.pill.bad", {}, "Missing"), " ", s.folder),
      ),
      lastRun(s.last_run ? stamp(String(s.last_run)) : "—"),
    ],
  },
  {
    key: "tavro_code",
    title: RunTitle[RunName.code_grabber],
    sub: "Captures ad authorization codes and stores them.",
    // No run of the code grabber is recorded: the time is that of the newest code in the backend.
    render: (s) => [stat("count", "All codes stored", number(s.count)), lastRun(typeof s.last_run === "string" ? stamp(s.last_run) : "—", "Newest code ")],
  },
];

export const stylesheet = new URL("flows.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  const refresh = h("button.btn.secondary.small", { type: "button", id: "flows-refresh" }, "Refresh");
  const callout = h("div");
  const pipeline = h("ol.pipeline", { id: "flows" });
  const history = historyPanel({ navigate });
  el.append(h("div.data-view.flows", {}, h("div.row.flows-bar", {}, callout, refresh), pipeline, history.el));

  async function load() {
    const result = await call.quiet("get_flows");
    if (left()) return;
    if (!result.ok) {
      pipeline.replaceChildren();
      callout.replaceChildren(backendLoadProblem(result, { navigate, retry: () => busy(refresh, load) }));
      return;
    }
    const stages = result.stages ?? {};
    // The flows answer without the backend too; then its numbers are missing, and this says why.
    const offline = getBootstrap()?.env_ok === false;
    callout.replaceChildren(
      ...(offline ? [backendOffCallout("tavro.env is missing or incomplete — the backend's numbers show as —.", { navigate })] : []),
    );
    pipeline.replaceChildren(
      ...STAGES.map(({ key, title, sub, render }) =>
        h(
          "li.flow",
          { dataset: { stage: key } },
          h("header.flow-head", {}, h("h2", {}, title), h("p.sub", {}, sub)),
          h("div.flow-body", {}, stages[key] ? render(stages[key]) : h("p.faint", {}, "Not reported.")),
        ),
      ),
    );
  }

  const loadAll = () => Promise.all([load(), history.load()]);
  refresh.addEventListener("click", () => busy(refresh, loadAll));
  const stopRunEnd = onRunEnd(() => loadAll());
  loadAll();
  return {
    dispose() {
      stopRunEnd();
      history.dispose();
    },
  };
});
