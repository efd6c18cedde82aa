// The texts by which the program and the page name the values of a state or kind that both
// share (WebDriverAgent's state, a setup row's status, an update's phase, …). Each such
// `enum class` has one table of {value, text} rows, next to the enum in the subsystem that owns
// it; the program converts through that table only, and the page's vocabulary module
// (src/ui/js/shared/vocabulary.js) is generated from the same tables, so neither side can name a
// value that the other does not know.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavro {

template <typename Enum>
struct WireName {
  Enum value;
  std::string_view text;
};

// The text of `value`; every value has a row (a missing one is a programming error, caught by
// the vocabulary test), so an absent row answers "".
template <typename Enum, std::size_t N>
constexpr std::string_view wire_text(const std::array<WireName<Enum>, N>& table, Enum value) {
  for (const auto& row : table) {
    if (row.value == value) return row.text;
  }
  return {};
}

// The value named `text`, or nothing.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> from_wire(const std::array<WireName<Enum>, N>& table,
                                        std::string_view text) {
  for (const auto& row : table) {
    if (row.text == text) return row.value;
  }
  return std::nullopt;
}

}  // namespace tavro
