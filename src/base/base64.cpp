/*
 * Converts between bytes and standard Base64 text. Decoding ignores characters outside the
 * alphabet and "=", rejects data after padding and impossible lengths, then packs 6 bits per
 * character into bytes. Encoding turns each 3 bytes into 4 characters and pads the last group with
 * "=".
 */
#include "base/base64.hpp"

#include "base/errors.hpp"

namespace tavro {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string data;
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
    } else if (value_of(c) >= 0) {
      // Once a "=" has been seen, any later alphabet character is rejected, so padding can only
      // end the text.
      if (padding > 0) throw value_error("Invalid base64: data after padding");
      data.push_back(c);
    }
  }
  // Four characters give 3 bytes, and a remainder of 2 or 3 gives 1 or 2 bytes. A single leftover
  // character holds only 6 bits, less than a byte.
  if (data.size() % 4 == 1) {
    throw value_error(
        "Invalid base64: the number of data characters cannot be 1 more than a "
        "multiple of 4");
  }
  // Padding must complete the last group of 4: "QQ==" passes (2+2), while "QQ=" and unpadded "QQ"
  // fail.
  if ((data.size() + padding) % 4 != 0 || padding > 2) throw value_error("Incorrect padding");
  std::string out;
  out.reserve(data.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    // acc keeps the bits not yet written. Each time 8 have gathered, the top 8 go out: "QQ" gives
    // 12 bits, one byte 0x41, and the last 4 bits are dropped.
    acc = (acc << 6U) | static_cast<uint32_t>(value_of(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> static_cast<unsigned>(bits)) & 0xffU));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16U;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8U;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18U) & 63U]);
    out.push_back(kAlphabet[(n >> 12U) & 63U]);
    // With one byte left the last two characters are "=", and with two bytes left only the last
    // one is.
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6U) & 63U] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63U] : '=');
  }
  return out;
}

}  // namespace tavro
