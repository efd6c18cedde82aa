// The page names the states and kinds it shares with the program only
// through js/shared/vocabulary.js, which the program generates from its own tables.
// This reads every module of the page (no browser needed) and refuses
// (a) a comparison, switch case or membership test against a string literal
// that is the wire text of a vocabulary value (`=== "failed"`, `case "ok":`,
// `["error", "stopped"].includes(x)`, `new Set(["idle"])`): the spelling
// could drift from the program's, or a page-only word could be taken for a
// wire text; and (b) `Name.member` of a vocabulary export that has no such
// member (`WdaState.error`): undefined at run time, and never equal to
// anything the program sends. It also refuses (c) a rig fact spelled out
// instead of read from the vocabulary's `Rig` and `RunTitle`: a port as a
// number or inside a text, an address on one, a tool script's name, the
// launch time limit's words, a run's title, or the preview rates as an array.

import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import * as vocabulary from "../../src/ui/js/shared/vocabulary.js";

const JS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../src/ui/js");
// The enum exports, whose values are their own wire texts, and the facts.
const { Rig, RunTitle, ...ENUMS } = vocabulary;
const WIRE = new Set(Object.values(ENUMS).flatMap((names) => Object.values(names)));
const texts = (value) => (typeof value === "string" ? [value] : typeof value === "object" ? Object.values(value).flatMap(texts) : []);
const PORTS = Object.values(Rig.ports);
// Every text among the facts and every port, the longest first so that a
// title holding another ("Code grabber — screen debug") is named whole; as
// whole words: a title opening a sentence counts, "Posters" or "18100" do not.
const FACTS = [...new Set([...texts(Rig), ...texts(RunTitle), ...PORTS.map(String)])].sort((a, b) => b.length - a.length);
const SPELLED = new RegExp(`(?<!\\w)(?:${FACTS.map((fact) => fact.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|")})(?!\\w)`, "g");
const EQUALITY = new Set(["===", "!==", "==", "!="]);
const PUNCTUATORS = ["...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "??=", "==", "!=", "<=", ">=", "=>", "&&", "||", "??", "?.", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", "**"];
// After these a slash starts a regular expression, not a division.
const BEFORE_REGEX = new Set(["return", "typeof", "case", "do", "else", "in", "of", "new", "delete", "void", "throw", "instanceof", "yield", "await"]);

/**
 * The tokens of a module: { type, value, line } with type "string" (also a
 * template without substitutions), "ident", "num", "punct", "regex" or
 * "template" (the text parts of a template with substitutions; the
 * expressions inside are tokenised as code). Comments are dropped.
 */
export function tokenize(source) {
  const tokens = [];
  let i = 0;
  let line = 1;
  // One entry per open brace: true when it opened a template substitution.
  const braces = [];
  const last = () => tokens.at(-1);
  const regexAllowed = () => {
    const prev = last();
    if (!prev) return true;
    if (prev.type === "ident") return BEFORE_REGEX.has(prev.value);
    if (prev.type === "punct") return ![")", "]", "}"].includes(prev.value);
    return false;
  };
  const advance = (n) => {
    for (let k = 0; k < n; k += 1) if (source[i + k] === "\n") line += 1;
    i += n;
  };

  // Reads template text from i (just after ` or }) up to ` or ${.
  function templatePart(startLine) {
    let text = "";
    while (i < source.length) {
      const c = source[i];
      if (c === "\\") {
        text += source.slice(i, i + 2);
        advance(2);
      } else if (c === "`") {
        advance(1);
        return { text, ended: true, startLine };
      } else if (c === "$" && source[i + 1] === "{") {
        advance(2);
        return { text, ended: false, startLine };
      } else {
        text += c;
        advance(1);
      }
    }
    throw new Error(`unterminated template from line ${startLine}`);
  }

  while (i < source.length) {
    const c = source[i];
    const startLine = line;
    if (c === "\n" || c === " " || c === "\t" || c === "\r") {
      advance(1);
    } else if (c === "/" && source[i + 1] === "/") {
      while (i < source.length && source[i] !== "\n") i += 1;
    } else if (c === "/" && source[i + 1] === "*") {
      const end = source.indexOf("*/", i + 2);
      advance((end < 0 ? source.length : end + 2) - i);
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      let value = "";
      while (j < source.length && source[j] !== c) {
        if (source[j] === "\\") {
          value += source[j + 1];
          j += 2;
        } else {
          value += source[j];
          j += 1;
        }
      }
      advance(j + 1 - i);
      tokens.push({ type: "string", value, line: startLine });
    } else if (c === "`") {
      advance(1);
      const part = templatePart(startLine);
      if (part.ended) tokens.push({ type: "string", value: part.text, line: startLine });
      else {
        tokens.push({ type: "template", value: part.text, line: startLine });
        braces.push(true);
      }
    } else if (c === "}" && braces.at(-1) === true) {
      braces.pop();
      advance(1);
      const part = templatePart(startLine);
      tokens.push({ type: "template", value: part.text, line: startLine });
      if (!part.ended) braces.push(true);
    } else if (c === "/" && regexAllowed()) {
      let j = i + 1;
      let inClass = false;
      while (j < source.length && (inClass || source[j] !== "/")) {
        if (source[j] === "\\") j += 1;
        else if (source[j] === "[") inClass = true;
        else if (source[j] === "]") inClass = false;
        j += 1;
      }
      j += 1;
      while (/[a-z]/i.test(source[j] ?? "")) j += 1;
      tokens.push({ type: "regex", value: source.slice(i, j), line: startLine });
      advance(j - i);
    } else if (/[A-Za-z_$]/.test(c)) {
      const match = /^[\w$]+/.exec(source.slice(i, i + 200));
      tokens.push({ type: "ident", value: match[0], line: startLine });
      advance(match[0].length);
    } else if (/[0-9]/.test(c) || (c === "." && /[0-9]/.test(source[i + 1]))) {
      const match = /^[0-9._a-fA-FxXoObBn]+/.exec(source.slice(i, i + 100));
      tokens.push({ type: "num", value: match[0], line: startLine });
      advance(match[0].length);
    } else {
      const op = PUNCTUATORS.find((p) => source.startsWith(p, i)) ?? c;
      if (op === "{") braces.push(false);
      if (op === "}") braces.pop();
      tokens.push({ type: "punct", value: op, line: startLine });
      advance(op.length);
    }
  }
  return tokens;
}

const isPunct = (token, value) => token?.type === "punct" && token.value === value;

// The local names under which a module imports the vocabulary's exports.
function vocabularyNames(tokens) {
  const names = new Map();
  for (let k = 0; k < tokens.length; k += 1) {
    if (tokens[k].type !== "ident" || tokens[k].value !== "import" || !isPunct(tokens[k + 1], "{")) continue;
    const close = tokens.findIndex((token, at) => at > k && isPunct(token, "}"));
    const from = tokens[close + 2];
    if (tokens[close + 1]?.value !== "from" || from?.type !== "string" || !/(^|\/)vocabulary\.js$/.test(from.value)) continue;
    for (let at = k + 2; at < close; at += 1) {
      const token = tokens[at];
      if (token.type !== "ident" || !(token.value in vocabulary)) continue;
      const alias = tokens[at + 1]?.value === "as" ? tokens[at + 2].value : token.value;
      names.set(alias, token.value);
    }
  }
  return names;
}

// The string literals of an array literal opening at `open` ([ "a", "b" ]),
// with the index of its closing bracket; null when it holds anything else.
function stringArray(tokens, open) {
  const items = [];
  let at = open + 1;
  while (tokens[at]?.type === "string") {
    items.push(tokens[at]);
    at += 1;
    if (isPunct(tokens[at], ",")) at += 1;
  }
  return isPunct(tokens[at], "]") && items.length > 0 ? { items, close: at } : null;
}

const numberOf = (token) => (token?.type === "num" ? Number(token.value.replaceAll("_", "")) : NaN);

// True when the array literal opening at `open` holds exactly the preview rates, in order.
function previewRates(tokens, open) {
  const rates = Rig.preview_rates;
  return rates.every((rate, n) => numberOf(tokens[open + 1 + 2 * n]) === rate && isPunct(tokens[open + 2 + 2 * n], n === rates.length - 1 ? "]" : ","));
}

// (c): the rig facts a module spells instead of reading them from the vocabulary.
function spelledFacts(tokens, report) {
  tokens.forEach((token, k) => {
    if (token.type === "string" || token.type === "template") {
      for (const [fact] of token.value.matchAll(SPELLED)) report(token, `spells the rig fact ${JSON.stringify(fact)}; use the vocabulary`);
    } else if (PORTS.includes(numberOf(token))) {
      report(token, `spells the port ${token.value}; use the vocabulary`);
    } else if (isPunct(token, "[") && previewRates(tokens, k)) {
      report(token, `spells the preview rates [${Rig.preview_rates.join(", ")}]; use the vocabulary`);
    }
  });
}

/** What the module `source` does wrong, as "FILE:LINE: …" lines. */
export function problems(source, file) {
  const tokens = tokenize(source);
  const found = [];
  const report = (token, text) => found.push(`${file}:${token.line}: ${text}`);

  tokens.forEach((token, k) => {
    const prev = tokens[k - 1];
    const next = tokens[k + 1];
    if (token.type === "string" && WIRE.has(token.value)) {
      const quoted = JSON.stringify(token.value);
      if ((next?.type === "punct" && EQUALITY.has(next.value)) || (prev?.type === "punct" && EQUALITY.has(prev.value))) {
        report(token, `compares with the wire text ${quoted}; use the vocabulary`);
      } else if (prev?.type === "ident" && prev.value === "case" && isPunct(next, ":")) {
        report(token, `switch case on the wire text ${quoted}; use the vocabulary`);
      }
    }
    if (isPunct(token, "[")) {
      const array = stringArray(tokens, k);
      if (!array) return;
      const after = tokens.slice(array.close + 1, array.close + 3);
      const includes = isPunct(after[0], ".") && after[1]?.value === "includes";
      const set = prev?.type === "punct" && prev.value === "(" && tokens[k - 2]?.value === "Set" && tokens[k - 3]?.value === "new";
      if (!includes && !set) return;
      for (const item of array.items) {
        if (WIRE.has(item.value)) report(item, `membership test on the wire text ${JSON.stringify(item.value)}; use the vocabulary`);
      }
    }
  });

  spelledFacts(tokens, report);

  const names = vocabularyNames(tokens);
  tokens.forEach((token, k) => {
    if (token.type !== "ident" || !names.has(token.value)) return;
    const prev = tokens[k - 1];
    if (prev?.type === "punct" && (prev.value === "." || prev.value === "?.")) return;
    const access = tokens[k + 1];
    const member = tokens[k + 2];
    const exported = vocabulary[names.get(token.value)];
    const dotted = access?.type === "punct" && (access.value === "." || access.value === "?.") && member?.type === "ident";
    const indexed = isPunct(access, "[") && member?.type === "string" && isPunct(tokens[k + 3], "]");
    if ((dotted || indexed) && !Object.hasOwn(exported, member.value)) {
      report(member, `${names.get(token.value)} has no member "${member.value}"; the program does not know it`);
    }
  });
  return found;
}

async function pageModules(dir) {
  const entries = await readdir(dir, { withFileTypes: true });
  const files = await Promise.all(
    entries.map((entry) => {
      const where = path.join(dir, entry.name);
      if (entry.isDirectory()) return pageModules(where);
      return entry.name.endsWith(".js") ? [where] : [];
    }),
  );
  return files.flat();
}

const IMPORT = 'import { WdaState, CheckStatus as Check } from "./vocabulary.js";\n';

// Each snippet is a module of its own; `bad` is how many findings it must give.
const SNIPPETS = [
  { name: "strict equality, literal right", code: 'if (s.wda_state === "failed") go();', bad: 1 },
  { name: "inequality, literal left", code: 'if ("ready" !== s.wda_state) wait();', bad: 1 },
  { name: "loose equality in single quotes", code: "const all = mode == 'all';", bad: 1 },
  { name: "switch case", code: 'switch (row.status) { case "ok": break; default: }', bad: 1 },
  { name: "includes over an array of wire texts", code: 'if (["error", "stopped"].includes(state)) stop();', bad: 2 },
  { name: "a set of wire texts", code: 'const ACTIVE = new Set(["downloading", "verifying"]);', bad: 2 },
  { name: "a template without substitutions", code: "if (kind === `signing`) resign();", bad: 1 },
  { name: "a member the vocabulary lacks", code: `${IMPORT}if (s.wda_state === WdaState.error) stop();`, bad: 1 },
  { name: "a lacking member through an alias", code: `${IMPORT}const dot = row.status === Check.ok ? 1 : Check.bad;`, bad: 1 },
  { name: "a lacking member by index", code: `${IMPORT}const x = WdaState["gone"];`, bad: 1 },
  { name: "inside a template substitution", code: 'const t = `${s.wda_state === "starting" ? "…" : ""}`;', bad: 1 },
  { name: "the vocabulary's own members", code: `${IMPORT}if (s.wda_state === WdaState.failed || row.status !== Check.fail) go();`, bad: 0 },
  { name: "page words that are no wire text", code: 'if (event.key === "Enter" || type === "boolean") go(); switch (k) { case "live": }', bad: 0 },
  { name: "wire texts that are not compared", code: 'const label = { failed: "failed" }; showToast("ready", kind); call("set_proxy_routing", "all");', bad: 0 },
  { name: "comments, strings and patterns that only mention it", code: '// s.wda_state === "failed"\n/* case "ok": */\nconst a = \'x === "failed"\';\nconst re = /=== "ready"/;\nconst b = `=== "ready"`;', bad: 0 },
  { name: "an array of wire texts not tested for membership", code: 'const order = ["ready", "failed"]; for (const s of order) show(s);', bad: 0 },
  { name: "a property named like a vocabulary export", code: `${IMPORT}const x = other.WdaState.error;`, bad: 0 },
  { name: "a division after a closing parenthesis", code: 'const half = (a + b) / 2; if (x === "ok") go(); const q = c / 4;', bad: 1 },
];

test("the vocabulary check refuses wire texts spelled out and names the vocabulary lacks", () => {
  for (const { name, code, bad } of SNIPPETS) {
    const found = problems(code, "snippet.js");
    assert.equal(found.length, bad, `${name}: ${JSON.stringify(found)}`);
    for (const line of found) assert.match(line, /^snippet\.js:\d+: /, name);
  }
  // The finding names the line it is on.
  assert.deepEqual(problems('const a = 1;\n\nif (b === "stopped") c();', "two.js"), ['two.js:3: compares with the wire text "stopped"; use the vocabulary']);
});

// The facts the snippets spell, read from the vocabulary so the cases follow the program.
const [WDA, STREAM] = [Rig.ports.wda, Rig.ports.stream];
const WORDS = Rig.launch_limit.words;
const FACT_IMPORT = 'import { Rig, RunName, RunTitle } from "./vocabulary.js";\n';
const FACT_SNIPPETS = [
  { name: "a port as a number", code: `const port = ${WDA};`, bad: 1 },
  { name: "both ports inside a text", code: `showToast("Port forwards started on ${WDA} and ${STREAM}.");`, bad: 2 },
  { name: "an address on a port", code: `fetch("${Rig.urls.wda_status}");`, bad: 1 },
  { name: "a script inside a template", code: "const missing = `${dir}/" + Rig.scripts.ad_finder + " is missing`;", bad: 1 },
  { name: "the launch limit's words", code: `notice("WebDriverAgent did not answer within ${WORDS}.");`, bad: 1 },
  { name: "a run title alone", code: `const card = { title: "${RunTitle[vocabulary.RunName.poster]}" };`, bad: 1 },
  { name: "a run title opening a sentence", code: `showToast("${RunTitle[vocabulary.RunName.ad_finder]} started.");`, bad: 1 },
  { name: "the longer of two titles, named whole", code: `const t = '${RunTitle[vocabulary.RunName.debug_screen]}';`, bad: 1 },
  { name: "the posts file", code: `const empty = "No posts in ${Rig.posts_csv}";`, bad: 1 },
  { name: "the preview rates", code: `const RATES = [${Rig.preview_rates.join(", ")}];`, bad: 1 },
  { name: "a fact the vocabulary lacks", code: `${FACT_IMPORT}const port = Rig.port;`, bad: 1 },
  {
    name: "facts read from the vocabulary",
    code: `${FACT_IMPORT}const d = \`answering on port \${Rig.ports.wda}\`; const t = RunTitle[RunName.poster]; const r = Rig.preview_rates;`,
    bad: 0,
  },
  {
    name: "texts and numbers that only contain a fact",
    code: `const a = "${RunTitle[vocabulary.RunName.poster]}s"; const b = "port 1${WDA}"; const c = "1${WORDS}"; const d = [1, 2]; const e = ${WDA + 1}; // port ${WDA}`,
    bad: 0,
  },
];

test("the vocabulary check refuses rig facts spelled out", () => {
  for (const { name, code, bad } of FACT_SNIPPETS) {
    const found = problems(code, "facts.js");
    assert.equal(found.length, bad, `${name}: ${JSON.stringify(found)}`);
  }
  assert.deepEqual(problems(`const a = 1;\nshow("${WORDS}");`, "two.js"), [`two.js:2: spells the rig fact ${JSON.stringify(WORDS)}; use the vocabulary`]);
});

test("every page module names shared states, kinds and rig facts through the vocabulary", async () => {
  const files = (await pageModules(JS)).filter((file) => path.basename(file) !== "vocabulary.js");
  // The walk reaches the views, not only the top folder.
  assert.ok(files.some((file) => file.endsWith(path.join("views", "setup", "setup.js"))), files.join("\n"));
  const found = [];
  let uses = 0;
  for (const file of files) {
    const source = await readFile(file, "utf8");
    found.push(...problems(source, path.relative(JS, file)));
    uses += vocabularyNames(tokenize(source)).size;
  }
  assert.deepEqual(found, []);
  assert.ok(uses > 0, "no page module imports the vocabulary");
});
