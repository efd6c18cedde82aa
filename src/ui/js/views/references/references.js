// References: the two sets of reference images side by side. The program
// holds no names of its own for them; these buckets are the sets.

import { h } from "../../shared/dom.js";
import { leavable } from "../../shared/kit.js";
import { referenceSet } from "./set.js";

const SETS = [
  { bucket: "tavro-reference-niche", title: "Niche" },
  { bucket: "tavro-reference-other", title: "Other" },
];

export const stylesheet = new URL("references.css", import.meta.url).href;

export const { mount, leave, hasUnsavedWork, dispose } = leavable((el, { navigate }, left) => {
  const sets = [];
  // Both are listed again after any change: a move changes both, and each
  // set's move buttons depend on how full the other one is.
  async function reload() {
    if (left()) return;
    await Promise.all(sets.map((set) => set.load()));
    if (!left()) for (const set of sets) set.render();
  }
  for (const [i, { bucket, title }] of SETS.entries()) {
    sets.push(referenceSet({ bucket, title, navigate, other: () => sets[1 - i], changed: reload }));
  }

  el.append(
    h(
      "div.data-view.references",
      {},
      h("p.hint.ref-intro", {}, "Drop images on a set to upload them there. Moving an image between sets copies it and removes the original; a set takes moves up to 5 images."),
      h("div.ref-sets", {}, sets.map((set) => set.el)),
    ),
  );
  reload();
  return {
    dispose() {
      for (const set of sets) set.dispose();
    },
  };
});
