// The poster's recent posts, newest first, as it recorded them in its CSV
// file in the tools folder. Read locally: no backend needed.

import { call } from "../../shell/bridge.js";
import { h } from "../../shared/dom.js";
import { plural, tablePanel } from "../../shared/kit.js";
import { Rig } from "../../shared/vocabulary.js";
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
  const view = tablePanel({
    name: "posts",
    title: "Recent posts",
    sub: "What the poster posted, newest first.",
    columns: ["Posted", "Item", "Result"],
    empty: `No posts yet. The poster records each post in ${Rig.posts_csv} in the tools folder.`,
    reload: () => load(),
    navigate,
  });

  async function load() {
    const result = await call.quiet("get_poster_posts");
    if (!result.ok) {
      view.fail(result);
      return;
    }
    const posts = Array.isArray(result.posts) ? result.posts : [];
    view.show(posts.map(postRow));
    view.count.textContent = posts.length ? `last ${plural(posts.length, "post")}` : "";
  }

  // It holds nothing: an answer after leaving fills rows nobody sees.
  return { el: view.el, load, dispose() {} };
}
