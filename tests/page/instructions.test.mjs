// A setup check's steps for the user, without a browser: the commands the
// program's texts hold between backquotes, or on a line of their own to
// paste, come out as commands, and the backquotes never reach the page.

import assert from "node:assert/strict";
import { test } from "node:test";

import { codeSpans, instructionParts } from "../../src/ui/js/views/setup/instruction-parts.js";

const prose = (text) => ({ code: false, text });
const code = (text) => ({ code: true, text });

test("a command between backquotes is code; the backquotes are not shown", () => {
  const rows = [
    [
      "Install Xcode from the App Store, then run `xcode-select --install` in Terminal.",
      [prose("Install Xcode from the App Store, then run "), code("xcode-select --install"), prose(" in Terminal.")],
    ],
    ["`brew doctor` first, then `brew update`", [code("brew doctor"), prose(" first, then "), code("brew update")]],
    ["Plug the iPhone in with an Apple cable, unlock it, and tap Trust.", [prose("Plug the iPhone in with an Apple cable, unlock it, and tap Trust.")]],
    // A backquote without its pair is part of the sentence; an empty pair shows nothing.
    ["Type ` to open it", [prose("Type ` to open it")]],
    ["a `` b", [prose("a "), prose(" b")]],
    ["", []],
  ];
  for (const [text, parts] of rows) assert.deepEqual(codeSpans(text), parts, text);
});

test("a line of its own below the sentence is a command to paste whole", () => {
  const install = '/bin/bash -c "$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)"';
  assert.deepEqual(instructionParts(`Install Homebrew — paste into Terminal:\n${install}`), {
    sentence: [prose("Install Homebrew — paste into Terminal:")],
    commands: [install],
  });
  assert.deepEqual(instructionParts("Copy tavro_ad_finder.py into /Users/me/tools.\n\n  "), {
    sentence: [prose("Copy tavro_ad_finder.py into /Users/me/tools.")],
    commands: [],
  });
});
