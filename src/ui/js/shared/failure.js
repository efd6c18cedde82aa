// A failure the program could not foresee reaches the page as "{kind}: {text}"
// ("ValueError: only http:// …"): the kind names the failure for developers.
// People read the text; the whole line stays available as the exact text.

const KIND = /^[A-Z][A-Za-z]*Error: /;

/** The error's text without a leading failure kind. */
export function inWords(error) {
  const text = String(error ?? "");
  return text.replace(KIND, "");
}
