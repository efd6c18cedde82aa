// The words of a desktop notification as the notification service is handed them: the same on
// every system, so that what the user reads does not depend on where the panel runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

// The most characters a notification's body shows, "…" included.
inline constexpr size_t NOTICE_BODY_LIMIT = 200;

// A notification's body is a few words, not a whole error page: the first line of `text` that
// holds anything, with blanks at its ends trimmed and control characters made blanks, cut to
// NOTICE_BODY_LIMIT characters (at the end of a word when one ends near the limit). "…" ends it
// when anything was left out, later lines included; the live log keeps the whole text. Invalid
// UTF-8 is repaired, as the service takes text only.
//
// `markup`: the service reads bodies as markup (it advertises "body-markup"), where "&", "<" and
// ">" start entities and tags; they are written as "&amp;", "&lt;" and "&gt;" so that the words
// show as they are. Elsewhere (macOS, or a service that shows bodies as plain text) nothing is
// escaped.
std::string notice_body(std::string_view text, bool markup);

}  // namespace tavro
