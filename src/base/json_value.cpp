#include "base/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace tavro {

bool json_truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
  }
  return false;
}

namespace {

int64_t integer_from_text(const std::string& raw) {
  const std::string s = trim(raw);
  size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  const bool has_digits = pos < s.size();
  for (size_t i = pos; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      throw value_error("invalid literal for int() with base 10: '" + raw + "'");
    }
  }
  if (!has_digits) throw value_error("invalid literal for int() with base 10: '" + raw + "'");
  try {
    return std::stoll(s);
  } catch (const std::out_of_range&) {
    throw value_error("integer out of range: '" + raw + "'");
  }
}

}  // namespace

int64_t json_integer(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw value_error("integer out of range: " + std::to_string(u));
      }
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
        throw value_error("cannot convert float " + v.dump() + " to integer");
      }
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string:
      return integer_from_text(v.get_ref<const std::string&>());
    default:
      throw type_error(std::string("int() argument must be a string or a number, not '") +
                       v.type_name() + "'");
  }
}

const Json& require_object(const Json& v, const char* what) {
  if (!v.is_object()) {
    throw type_error(std::string(what) + " must be an object, not " + v.type_name());
  }
  return v;
}

namespace {

std::string dump(const Json& v, int indent, bool ascii) {
  return v.dump(indent, ' ', ascii, Json::error_handler_t::replace);
}

// Appends `text` as a JSON string when it needs no escaping; false, appending nothing, else.
bool append_verbatim(std::string& out, std::string_view text) {
  if (!json_verbatim(text)) return false;
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return true;
}

void append_text(std::string& out, const std::string& text, bool ascii) {
  if (!append_verbatim(out, text)) out += dump(Json(text), -1, ascii);
}

void append_value(std::string& out, const Json& v, bool ascii) {
  if (v.is_string()) {
    append_text(out, v.get_ref<const std::string&>(), ascii);
  } else {
    out += dump(v, -1, ascii);
  }
}

}  // namespace

bool json_verbatim(std::string_view text) {
  // A block at a time, indexing bytes and OR-ing into a byte with no branch inside: GCC turns
  // that loop into vector code (a range-for over chars with a bool accumulator it did not, and a
  // frame of megabytes then took milliseconds instead of a tenth of one).
  constexpr size_t BLOCK = 4096;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size(); at += BLOCK) {
    const size_t end = std::min(text.size(), at + BLOCK);
    unsigned char escape = 0;
    for (size_t i = at; i < end; ++i) {
      const unsigned char c = bytes[i];
      escape |= static_cast<unsigned char>((static_cast<unsigned char>(c - 0x20) > 0x5e) |
                                           (c == '"') | (c == '\\'));
    }
    if (escape != 0) return false;
  }
  return true;
}

std::string json_text(const Json& v, int indent, bool ascii) {
  // A result's members one by one, so that a text member needing no escapes is copied whole
  // instead of passing through the serialiser character by character; the same text as dump.
  if (indent >= 0 || !v.is_object()) return dump(v, indent, ascii);
  // Room for the texts up front: a frame of megabytes then lands in place, never copied again
  // as the answer grows.
  size_t room = 2;
  for (auto it = v.begin(); it != v.end(); ++it) {
    room += it.key().size() + 8 + (it->is_string() ? it->get_ref<const std::string&>().size() : 0);
  }
  std::string out;
  out.reserve(room);
  out.push_back('{');
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it != v.begin()) out.push_back(',');
    append_text(out, it.key(), ascii);
    out.push_back(':');
    append_value(out, it.value(), ascii);
  }
  out.push_back('}');
  return out;
}

}  // namespace tavro
