// The References view against the backend stand-in's demo sets (three
// images in Niche, two in Other): upload by file picker and by drop (files
// that hold no picture refused before they are sent), moves
// up to the limit of five, a full set refusing, and delete.

import assert from "node:assert/strict";
import { test } from "node:test";
import { crc32, deflateSync } from "node:zlib";
import { api, loadedImages, openView, rigServer, useBrowser, withApp, withBackend } from "./harness.mjs";

const browser = useBrowser();

const NICHE = "tavro-reference-niche";
const OTHER = "tavro-reference-other";

/** A PNG of one colour, width × height. */
function png(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const line = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => line)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

const set = (page, bucket) => page.locator(`.ref-set[data-set="${bucket}"]`);
const names = (page, bucket) => set(page, bucket).locator(".ref-card .ref-name").allTextContents();
const fill = (page, bucket) => page.textContent(`[data-fill="${bucket}"]`);
const card = (page, bucket, name) => set(page, bucket).locator(`.ref-card[data-name="${name}"]`);

async function waitForCounts(page, niche, other) {
  await page.waitForFunction(
    ([a, b]) =>
      document.querySelectorAll('.ref-set[data-set="tavro-reference-niche"] .ref-card').length === a &&
      document.querySelectorAll('.ref-set[data-set="tavro-reference-other"] .ref-card').length === b,
    [niche, other],
  );
}

test("images upload by picker and by drop, move up to five, and a full set refuses moves", async (t) => {
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        await openView(page, "references");
        await waitForCounts(page, 3, 2);
        assert.deepEqual(await names(page, NICHE), ["routine_steps.png", "serum_closeup.jpg", "skincare_flatlay.png"]);
        assert.deepEqual(await names(page, OTHER), ["fitness_split.png", "gadget_unboxing.jpg"]);
        assert.deepEqual([await fill(page, NICHE), await fill(page, OTHER)], ["3 / 5", "2 / 5"]);
        assert.deepEqual(await loadedImages(page, ".ref-thumb img", 5), [96, 96, 96, 96, 96]);

        // The file picker: the name is made safe by the program, the picture is the one sent.
        await set(page, NICHE).locator("input[type=file]").setInputFiles({ name: "my photo (1).png", mimeType: "image/png", buffer: png(7, 5, [200, 40, 40]) });
        await page.locator(".toast.ok", { hasText: "Uploaded 1 image to Niche." }).waitFor();
        await waitForCounts(page, 4, 2);
        assert.equal((await names(page, NICHE))[0], "my_photo__1_.png");
        assert.deepEqual(await loadedImages(page, `.ref-card[data-name="my_photo__1_.png"] img`, 1), [7]);
        assert.equal(await fill(page, NICHE), "4 / 5");

        // A drop on Other: the image goes up, a file that is not an image is left out.
        const dropped = await page.evaluateHandle((b64) => {
          const transfer = new DataTransfer();
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          transfer.items.add(new File([bytes], "dropped.png", { type: "image/png" }));
          transfer.items.add(new File(["just words"], "notes.txt", { type: "text/plain" }));
          // Named and typed as a picture, but words inside: taken for what it holds.
          transfer.items.add(new File(["not a picture"], "renamed.png", { type: "image/png" }));
          return transfer;
        }, png(4, 4, [40, 200, 40]).toString("base64"));
        await set(page, OTHER).dispatchEvent("drop", { dataTransfer: dropped });
        await page.locator(".toast.error", { hasText: "notes.txt is not an image; it was left out." }).waitFor();
        await page.locator(".toast.error", { hasText: "renamed.png is not an image; it was left out." }).waitFor();
        await page.locator(".toast.ok", { hasText: "Uploaded 1 image to Other." }).waitFor();
        await waitForCounts(page, 4, 3);

        // A move within the limit fills Niche to five: Other's moves then rest.
        await card(page, OTHER, "gadget_unboxing.jpg").locator("[data-move]").click();
        await page.locator(".toast.ok", { hasText: "Moved gadget_unboxing.jpg to Niche." }).waitFor();
        await waitForCounts(page, 5, 2);
        assert.deepEqual([await fill(page, NICHE), await fill(page, OTHER)], ["5 / 5", "2 / 5"]);
        assert.ok((await names(page, NICHE)).includes("gadget_unboxing.jpg"));
        assert.deepEqual(await set(page, OTHER).locator("[data-move]").evaluateAll((buttons) => buttons.map((b) => b.disabled)), [true, true]);
        assert.equal(await set(page, NICHE).locator("[data-move]:disabled").count(), 0);
        await loadedImages(page, ".ref-thumb img", 7);

        // Other fills up behind the page's back: the program refuses the move and the page catches up.
        for (const n of [1, 2, 3]) {
          assert.equal((await api(server, "upload_reference", OTHER, `extra${n}.png`, png(3, 3, [0, 0, 0]).toString("base64"))).ok, true);
        }
        await card(page, NICHE, "serum_closeup.jpg").locator("[data-move]").click();
        await page.locator(".toast.error", { hasText: "That set is full (5). Delete one there first." }).waitFor();
        await waitForCounts(page, 5, 5);
        assert.deepEqual([await fill(page, NICHE), await fill(page, OTHER)], ["5 / 5", "5 / 5"]);
        assert.ok((await names(page, NICHE)).includes("serum_closeup.jpg"), "the refused image left its set");
        assert.equal(await page.locator("[data-move]:not(:disabled)").count(), 0);

        // Delete, after a confirm, frees a place: moves into that set work again.
        await card(page, NICHE, "serum_closeup.jpg").locator("[data-remove]").click();
        await page.click('dialog.confirm [data-confirm="yes"]');
        await waitForCounts(page, 4, 5);
        // Both sets are listed again; the second may still be on its way.
        await page.waitForFunction(
          () =>
            document.querySelectorAll('.ref-set[data-set="tavro-reference-other"] [data-move]:disabled').length === 0 &&
            document.querySelectorAll('.ref-set[data-set="tavro-reference-niche"] [data-move]:not(:disabled)').length === 0,
        );
        assert.ok((await backend.request(`/storage/v1/object/${NICHE}/serum_closeup.jpg`)).status >= 400);
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    ),
  );
});

test("a set filled past the limit by uploads shows its count and says it is over", async (t) => {
  await withBackend((backend) =>
    withApp(
      t,
      browser,
      async ({ page, server, errors }) => {
        // Uploads are not limited: Niche to exactly five, Other to six.
        const uploads = [[NICHE, 2], [OTHER, 4]];
        for (const [bucket, n] of uploads) {
          for (let i = 1; i <= n; i++) {
            assert.equal((await api(server, "upload_reference", bucket, `extra${i}.png`, png(3, 3, [0, 0, 0]).toString("base64"))).ok, true);
          }
        }
        await openView(page, "references");
        await waitForCounts(page, 5, 6);
        // [set, pill, the note under its header or null]
        const cases = [
          [NICHE, "5 / 5", null],
          [OTHER, "6 · over 5", "Other holds 6 images, over the limit of 5. Uploads are not limited, but moves into Other are refused until it holds fewer than 5."],
        ];
        for (const [bucket, pill, note] of cases) {
          assert.equal(await fill(page, bucket), pill, bucket);
          const over = page.locator(`[data-over="${bucket}"]`);
          if (note === null) assert.equal(await over.isHidden(), true, bucket);
          else assert.equal(await over.textContent(), note, bucket);
        }
        // Neither takes a move.
        assert.equal(await page.locator("[data-move]:not(:disabled)").count(), 0);
        assert.deepEqual(errors, []);
      },
      { server: rigServer({ tavroEnv: backend.env }) },
    ),
  );
});
