// The poster's recent posts, newest first, as it recorded them in its CSV
// file in the tools folder. Read locally: no backend needed.

import { call } from "../../bridge.js";
import { busy, h } from "../../dom.js";
import { loadProblem, panel, plural } from "../../kit.js";
import { copyButton } from "./copy.js";

const dash = (value) => (value === null || value === undefined || value === "" ? h("span.faint", {}, "—") : String(value));

function postRow(post) {
  // The poster writes exactly "True" for a published post; anything else was saved as a draft.
  const published = post.published === "True";
  return h(
    "tr",
    { dataset: { item: post.item ?? "" } },
    h("td.mono.nowrap", {}, dash(post.timestamp)),
    h(
      "td",
      {},
      h("div.post-item", {}, dash(post.item)),
      h("div.hint.post-kind", {}, post.kind || ""),
      post.caption && h("div.post-caption", { title: post.caption }, post.caption),
    ),
    h(
      "td",
      {},
      h(
        "div.post-result",
        {},
        published ? h("span.pill.ok", {}, "Published") : h("span.pill", {}, "Draft"),
        post.tavro_code && h("div.row.code-cell", {}, h("code", {}, post.tavro_code), copyButton(post.tavro_code)),
      ),
    ),
  );
}

export function postsPanel({ navigate }) {
  const refresh = h("button.btn.secondary.small", { type: "button", id: "posts-refresh" }, "Refresh");
  const count = h("span.hint", { id: "posts-count" });
  const problem = h("div");
  const rows = h("tbody", { id: "posts-rows" });
  const table = h(
    "table.table.posts-table",
    { hidden: true },
    h("thead", {}, h("tr", {}, h("th", {}, "Posted"), h("th", {}, "Item"), h("th", {}, "Result"))),
    rows,
  );
  const empty = h("p.empty", { hidden: true }, "No posts yet. The poster records each post in tavro_poster_output/posts.csv in the tools folder.");
  const el = panel(
    { id: "posts-panel", title: "Recent posts", sub: "What the poster posted, newest first.", actions: [count, refresh] },
    h("div.panel-body.stack", {}, problem, table, empty),
  );

  async function load() {
    const result = await call.quiet("get_poster_posts");
    if (!result.ok) {
      table.hidden = empty.hidden = true;
      count.textContent = "";
      problem.replaceChildren(loadProblem(result.error, { navigate, retry: () => busy(refresh, load) }));
      return;
    }
    problem.replaceChildren();
    const posts = Array.isArray(result.posts) ? result.posts : [];
    rows.replaceChildren(...posts.map(postRow));
    table.hidden = posts.length === 0;
    empty.hidden = posts.length > 0;
    count.textContent = posts.length ? `last ${plural(posts.length, "post")}` : "";
  }

  refresh.addEventListener("click", () => busy(refresh, load));
  return { el, load };
}
