// One reference set: its images with thumbnails, upload by file picker or
// by dropping files on it, delete, and move to the other set. Moves fill a
// set up to LIMIT images; uploads are not limited, so a set can hold more.

import { call } from "../../shell/bridge.js";
import { busy, h, isBusy, Tone } from "../../shared/dom.js";
import { confirmDialog, backendLoadProblem, panel, plural } from "../../shared/kit.js";
import { stamp } from "../../shared/time.js";
import { openLightbox } from "../../shared/lightbox.js";
import { showToast, ToastKind } from "../../shared/toast.js";

export const LIMIT = 5;

function size(bytes) {
  if (typeof bytes !== "number") return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error ?? new Error("the file could not be read"));
    reader.readAsDataURL(file);
  });
}

// The first bytes of the picture formats a reference can be: a file is taken
// for what it holds, not for its name or the type the browser guessed from it.
const SIGNATURES = [
  [0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]], // PNG
  [0, [0xff, 0xd8, 0xff]], // JPEG
  [0, [0x47, 0x49, 0x46, 0x38]], // GIF
  [0, [0x42, 0x4d]], // BMP
  [0, [0x49, 0x49, 0x2a, 0x00]], // TIFF, little-endian
  [0, [0x4d, 0x4d, 0x00, 0x2a]], // TIFF, big-endian
];
// WebP: "RIFF", a size, "WEBP". HEIC, HEIF and AVIF: a size, then "ftyp" and an image brand.
const HEIF_BRANDS = new Set(["heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif"]);

async function isImageFile(file) {
  const bytes = new Uint8Array(await file.slice(0, 16).arrayBuffer());
  const text = (from, to) => String.fromCharCode(...bytes.slice(from, to));
  if (SIGNATURES.some(([at, sig]) => sig.every((byte, i) => bytes[at + i] === byte))) return true;
  if (text(0, 4) === "RIFF" && text(8, 12) === "WEBP") return true;
  return text(4, 8) === "ftyp" && HEIF_BRANDS.has(text(8, 12));
}

/**
 * referenceSet({ bucket, title, navigate, other(), changed() })
 * `other()` gives the other set ({ bucket, title, isFull() }); `changed()`
 * lists both sets again after any change, since each set's move buttons
 * depend on how full the other one is.
 */
export function referenceSet({ bucket, title, navigate, other, changed }) {
  let files = null;

  const picker = h("input", { type: "file", accept: "image/*", multiple: true, hidden: true, dataset: { upload: bucket } });
  const upload = h("button.btn.secondary.small", { type: "button" }, "Upload…");
  const fill = h("span.pill", { dataset: { fill: bucket } }, "…");
  const progress = h("p.hint.upload-progress", { hidden: true });
  const problem = h("div");
  const grid = h("ul.ref-grid", { dataset: { files: bucket } });
  const empty = h("p.empty.ref-empty", { hidden: true }, "No images yet. Drop some here or press Upload…");
  const over = h("p.hint.ref-over", { hidden: true, dataset: { over: bucket } });
  const el = panel(
    { className: "ref-set", title, sub: bucket, actions: [fill, upload] },
    h("div.panel-body.stack.ref-drop", { dataset: { bucket } }, picker, problem, over, progress, grid, empty),
  );
  el.dataset.set = bucket;
  const drop = el.querySelector(".ref-drop");

  const isFull = () => Array.isArray(files) && files.length >= LIMIT;

  function card(file) {
    const target = other();
    const full = target.isFull();
    const arrow = target.bucket > bucket ? `Move to ${target.title} →` : `← Move to ${target.title}`;
    const move = h(
      "button.btn.small.secondary",
      { type: "button", dataset: { move: file.name }, disabled: full, title: full ? `${target.title} is full: moves stop at ${LIMIT} images.` : null },
      arrow,
    );
    const remove = h("button.btn.small.danger", { type: "button", dataset: { remove: file.name } }, "Delete");
    move.addEventListener("click", () =>
      busy(move, async () => {
        const result = await call("move_reference", bucket, target.bucket, file.name);
        if (result.ok) showToast(`Moved ${file.name} to ${target.title}.`, ToastKind.ok);
        // Listed again either way: a refusal may mean the other set filled up meanwhile.
        await changed();
      }),
    );
    remove.addEventListener("click", async () => {
      const sure = await confirmDialog({ title: `Delete ${file.name}?`, text: `It is removed from ${title} for good.`, confirm: "Delete", danger: true });
      if (!sure) return;
      busy(remove, async () => {
        const result = await call("delete_reference", bucket, file.name);
        if (result.ok) showToast(`Deleted ${file.name}.`, ToastKind.ok);
        await changed();
      });
    });
    const picture = file.url
      ? h("img", { src: file.url, alt: file.name, loading: "lazy" })
      : h("span.thumb-missing", {}, "No link");
    const thumb = h(
      "button.ref-thumb",
      { type: "button", title: "Show large", onclick: () => openLightbox({ title: file.name, slides: [{ src: file.url ?? null, alt: file.name }] }) },
      picture,
    );
    return h(
      "li.ref-card",
      { dataset: { name: file.name } },
      thumb,
      h("div.ref-name", { title: file.name }, file.name),
      h("div.hint", { title: file.created_at ?? "" }, [size(file.size), file.created_at ? stamp(file.created_at) : ""].filter(Boolean).join(" · ")),
      h("div.row.ref-actions", {}, move, remove),
    );
  }

  function render() {
    if (!Array.isArray(files)) return;
    grid.replaceChildren(...files.map(card));
    empty.hidden = files.length > 0;
    renderFill(files.length);
  }

  // Uploads may take a set past the limit (and so may uploads from elsewhere):
  // the count then says so instead of reading as more than a set can hold.
  function renderFill(count) {
    const beyond = count > LIMIT;
    fill.textContent = beyond ? `${count} · over ${LIMIT}` : `${count} / ${LIMIT}`;
    fill.className = `pill ${isFull() ? Tone.warn : ""}`.trim();
    fill.title = isFull() ? `Full: moves into ${title} are refused.` : `Moves fill ${title} up to ${LIMIT} images.`;
    over.hidden = !beyond;
    over.textContent = beyond
      ? `${title} holds ${count} images, over the limit of ${LIMIT}. Uploads are not limited, but moves into ${title} are refused until it holds fewer than ${LIMIT}.`
      : "";
  }

  async function load() {
    const result = await call.quiet("list_references", bucket);
    if (!isBusy(upload)) upload.disabled = !result.ok;
    if (!result.ok) {
      files = null;
      grid.replaceChildren();
      empty.hidden = true;
      fill.textContent = "—";
      problem.replaceChildren(backendLoadProblem(result, { navigate, retry: () => changed() }));
      return;
    }
    problem.replaceChildren();
    // Rendered by the caller once both sets are in, since the move buttons read the other one.
    files = Array.isArray(result.files) ? result.files : [];
  }

  // The files of `list` that hold a picture; each other one is named in a toast.
  async function imagesOf(list) {
    const images = [];
    for (const file of list) {
      let image = false;
      try {
        image = await isImageFile(file);
      } catch (err) {
        showToast(`${file.name} could not be read: ${err.message}`, ToastKind.error);
        continue;
      }
      if (image) images.push(file);
      else showToast(`${file.name} is not an image; it was left out.`, ToastKind.error);
    }
    return images;
  }

  async function send(list) {
    const images = await imagesOf([...list]);
    if (images.length === 0) return;
    let done = 0;
    progress.hidden = false;
    try {
      for (const [i, file] of images.entries()) {
        progress.textContent = `Uploading ${i + 1} of ${images.length}: ${file.name}…`;
        let data;
        try {
          data = await readAsDataUrl(file);
        } catch (err) {
          showToast(`${file.name} could not be read: ${err.message}`, ToastKind.error);
          continue;
        }
        const result = await call("upload_reference", bucket, file.name, data);
        if (result.ok) done += 1;
      }
    } finally {
      progress.hidden = true;
    }
    if (done > 0) showToast(`Uploaded ${plural(done, "image")} to ${title}.`, ToastKind.ok);
    await changed();
  }

  upload.addEventListener("click", () => picker.click());
  picker.addEventListener("change", () => {
    const chosen = [...picker.files];
    picker.value = "";
    busy(upload, () => send(chosen));
  });

  // Dropping files anywhere on the set uploads them there.
  let depth = 0;
  const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes("Files");
  el.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth += 1;
    drop.classList.add("dragging");
  });
  el.addEventListener("dragover", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  el.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) drop.classList.remove("dragging");
  });
  el.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth = 0;
    drop.classList.remove("dragging");
    busy(upload, () => send(event.dataTransfer.files));
  });

  // load() and render() are the view's to call: it lists both sets, then draws both.
  // It holds nothing: its answers land in its own grid, and the view lists nothing again
  // once left.
  return { bucket, title, el, load, render, isFull, dispose() {} };
}
