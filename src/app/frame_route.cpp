#include "app/frame_route.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/page_files.hpp"

namespace tavro {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

std::optional<uint64_t> whole_number(const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string tenths(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::round(value * 10) / 10);
  return buf;
}

ServerResponse refusal(int status, std::string words) {
  return {status, kText, {{"Cache-Control", "no-store"}}, std::move(words)};
}

ServerResponse picture_response(const PreviewPicture& picture) {
  // The one copy on the way out: into the response, which the server writes as it is.
  return {200,
          picture.content_type,
          {{"Cache-Control", "no-store"},
           {"X-Frame-Seq", std::to_string(picture.seq)},
           {"X-Frame-Source", std::string(wire_text(FRAME_SOURCES, picture.source))},
           {"X-Frame-Rate", tenths(picture.fps)}},
          *picture.bytes};
}

}  // namespace

bool is_frame_request(const ServerRequest& req) {
  return decoded_path(req.target) == "/frame";
}

ServerResponse frame_response(Api& api, const ServerRequest& req) {
  const std::string phone = query_parameter(req.target, "phone").value_or(FIRST_PHONE);
  try {
    api.listed_phone(phone);
  } catch (const PhoneRefused& refused) {
    return refusal(404, refused.what());
  }
  const auto after_text = query_parameter(req.target, "after");
  const auto after = after_text ? whole_number(*after_text) : std::optional<uint64_t>(0);
  if (!after) {
    return refusal(400,
                   "\"after\" is the number of the last picture shown (a whole number, 0 or "
                   "more), not \"" +
                       *after_text + "\".");
  }
  const PreviewAnswer answer = api.preview_frame(*after, phone);
  if (answer.picture) return picture_response(*answer.picture);
  const std::string source(wire_text(FRAME_SOURCES, answer.source));
  if (answer.error) {
    ServerResponse r = refusal(503, *answer.error);
    r.headers.emplace_back("X-Frame-Source", source);
    return r;
  }
  return {204,
          kText,
          {{"Cache-Control", "no-store"},
           {"X-Frame-Seq", std::to_string(answer.seq)},
           {"X-Frame-Source", source}},
          ""};
}

}  // namespace tavro
