// A check's steps for the user, as the program writes them, taken apart: a
// sentence whose commands stand between backquotes ("then run
// `xcode-select --install` in Terminal"), and, on a line of its own below
// it, a command to paste whole ("paste into Terminal:" and the command on the
// next line). Drawn by instructions.js.

/**
 * The parts of one sentence: [{ code, text }], `code` true for what stood
 * between a pair of backquotes. A backquote without its pair stays as written.
 */
export function codeSpans(sentence) {
  const parts = [];
  let rest = sentence;
  for (;;) {
    const open = rest.indexOf("`");
    const close = open === -1 ? -1 : rest.indexOf("`", open + 1);
    if (close === -1) break;
    if (open > 0) parts.push({ code: false, text: rest.slice(0, open) });
    if (close > open + 1) parts.push({ code: true, text: rest.slice(open + 1, close) });
    rest = rest.slice(close + 1);
  }
  if (rest !== "") parts.push({ code: false, text: rest });
  return parts;
}

/**
 * Instructions as the program gives them → { sentence, commands }: the
 * first line as codeSpans(), and each further line that holds something, a
 * command to paste, without surrounding blanks.
 */
export function instructionParts(text) {
  const [first = "", ...more] = String(text).split("\n");
  return { sentence: codeSpans(first), commands: more.map((line) => line.trim()).filter((line) => line !== "") };
}
