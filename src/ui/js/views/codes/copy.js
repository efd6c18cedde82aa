// A small Copy button that puts a code on the clipboard through the program.

import { call } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { showToast, ToastKind } from "../../shared/toast.js";

export function copyButton(text) {
  const button = h("button.btn.small.secondary", { type: "button", title: "Copy the code", dataset: { copy: text } }, "Copy");
  button.addEventListener("click", () =>
    busy(button, async () => {
      const result = await call("copy_text", text);
      if (result.ok) showToast("Code copied.", ToastKind.ok);
    }),
  );
  return button;
}
