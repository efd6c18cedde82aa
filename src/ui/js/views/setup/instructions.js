// A check's steps for the user, drawn: the commands in them show as code, a
// command to paste whole with a Copy button beside it; the backquotes that
// mark commands in the program's text are never shown (instruction-parts.js).

import { call } from "../../shell/bridge.js";
import { busy, h } from "../../shared/dom.js";
import { showToast, ToastKind } from "../../shared/toast.js";
import { instructionParts } from "./instruction-parts.js";

function copyCommand(command) {
  const button = h("button.btn.small.secondary", { type: "button", title: "Copy the command", dataset: { copyCommand: "" } }, "Copy");
  button.addEventListener("click", () =>
    busy(button, async () => {
      const result = await call("copy_text", command);
      if (result.ok) showToast("Command copied — paste it into Terminal.", ToastKind.ok);
    }),
  );
  return button;
}

/** The instructions of a check row, drawn. */
export function instructionsView(text) {
  const { sentence, commands } = instructionParts(text);
  return h(
    "div.setup-instructions.stack",
    {},
    h("p.hint", {}, sentence.map(({ code, text: part }) => (code ? h("code", {}, part) : part))),
    commands.map((command) => h("div.row.setup-command", {}, h("pre.mono", {}, h("code", {}, command)), copyCommand(command))),
  );
}
