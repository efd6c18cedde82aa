// A picture shown large above the page, with the slides of a set (a carousel
// ad's screenshots) browsable by buttons, dots and the arrow keys, and an
// optional panel of details beside it. Escape or a click beside it closes it.

import { h } from "./dom.js";

/**
 * openLightbox({ title, slides: [{ src, alt }], start, details })
 * `src` null stands for a slide that has no picture to show.
 */
export function openLightbox({ title, slides, start = 0, details = null }) {
  let at = Math.min(Math.max(0, start), slides.length - 1);

  const image = h("img.lightbox-image", { alt: "" });
  const missing = h("div.lightbox-missing", { hidden: true }, "No picture for this slide");
  const counter = h("span.lightbox-counter");
  const prev = h("button.btn.secondary.lightbox-prev", { type: "button", "aria-label": "Previous slide" }, "‹");
  const next = h("button.btn.secondary.lightbox-next", { type: "button", "aria-label": "Next slide" }, "›");
  const dots = h(
    "div.lightbox-dots",
    {},
    slides.map((_, i) => h("button.lightbox-dot", { type: "button", "aria-label": `Slide ${i + 1}`, onclick: () => show(i) })),
  );
  const close = h("button.toast-close.lightbox-close", { type: "button", "aria-label": "Close" }, "×");
  const several = slides.length > 1;

  const dialog = h(
    "dialog.modal.lightbox",
    { "aria-label": title },
    h(
      "div.lightbox-frame",
      {},
      h("header.lightbox-head", {}, h("h2", {}, title), several && counter, close),
      h(
        "div.lightbox-body",
        {},
        h("div.lightbox-stage", {}, several && prev, h("div.lightbox-picture", {}, image, missing), several && next),
        details && h("div.lightbox-details", {}, details),
      ),
      several && dots,
    ),
  );

  function show(i) {
    at = (i + slides.length) % slides.length;
    const slide = slides[at];
    image.hidden = !slide.src;
    missing.hidden = Boolean(slide.src);
    if (slide.src) image.src = slide.src;
    else image.removeAttribute("src");
    image.alt = slide.alt ?? "";
    counter.textContent = `${at + 1} / ${slides.length}`;
    dialog.dataset.slide = String(at);
    [...dots.children].forEach((dot, k) => dot.setAttribute("aria-current", k === at ? "true" : "false"));
  }

  prev.addEventListener("click", () => show(at - 1));
  next.addEventListener("click", () => show(at + 1));
  close.addEventListener("click", () => dialog.close());
  dialog.addEventListener("keydown", (event) => {
    if (!several) return;
    if (event.key === "ArrowLeft") show(at - 1);
    else if (event.key === "ArrowRight") show(at + 1);
    else return;
    event.preventDefault();
  });
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener("close", () => dialog.remove());

  show(at);
  document.body.append(dialog);
  dialog.showModal();
  close.focus();
  return dialog;
}
