#include "supervision/preview.hpp"

#include "base/errors.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"

namespace tavro {

namespace {

constexpr std::string_view PNG_PREFIX = "data:image/png;base64,";

// Reads the answer as a parse into a tree would, keeping nothing but the top level's `value`
// when it is a text: a screenshot's Base64 is megabytes, and a tree would hold it twice.
// Like the tree, a later `value` replaces an earlier one.
class TopLevelValue {
 public:
  enum class Found { nothing, text, other };
  Found found = Found::nothing;
  std::string text;
  bool object = false;

  bool start_object(size_t /*size*/) { return open(true); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    at_value_ = depth_ == 1 && object && name == "value";
    return true;
  }
  bool string(std::string& s) {
    if (take(Found::text)) text = std::move(s);
    return true;
  }
  bool null() { return scalar(); }
  bool boolean(bool /*b*/) { return scalar(); }
  bool number_integer(Json::number_integer_t /*n*/) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t /*n*/) { return scalar(); }
  bool number_float(Json::number_float_t /*n*/, const std::string& /*s*/) { return scalar(); }
  bool binary(Json::binary_t& /*b*/) { return scalar(); }
  bool parse_error(size_t /*at*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*e*/) {
    return false;
  }

 private:
  bool open(bool is_object) {
    if (depth_ == 0) object = is_object;
    take(Found::other);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar() {
    take(Found::other);
    return true;
  }
  // Whether this event is the top level's `value`; records its kind when it is.
  bool take(Found kind) {
    if (!at_value_) return false;
    at_value_ = false;
    found = kind;
    if (kind != Found::text) text.clear();
    return true;
  }

  int depth_ = 0;
  bool at_value_ = false;
};

}  // namespace

std::string frame_from_answer(const std::string& body) {
  TopLevelValue answer;
  // A parse succeeds only on well-formed UTF-8, so the text is checked only to word a failure.
  if (!Json::sax_parse(body, &answer)) {
    throw value_error(is_valid_utf8(body) ? "the screenshot answer is not JSON"
                                          : "the screenshot answer is not UTF-8 text");
  }
  if (!answer.object || answer.found == TopLevelValue::Found::nothing) {
    throw value_error("the screenshot answer has no value");
  }
  if (answer.found != TopLevelValue::Found::text) {
    throw type_error("the screenshot value is not a text");
  }
  std::string frame;
  frame.reserve(PNG_PREFIX.size() + answer.text.size());
  frame.append(PNG_PREFIX).append(answer.text);
  return frame;
}

std::string capture_wda_screenshot(std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = SCREENSHOT_URL;
  req.connect_timeout = timeout;
  req.idle_timeout = timeout;
  req.timeout = std::chrono::milliseconds(0);
  const HttpResponse r = http_request(req);
  if (r.status < 200 || r.status > 299) {
    throw Failure("HTTPError", "HTTP " + std::to_string(r.status) + " from " + SCREENSHOT_URL);
  }
  return frame_from_answer(r.body);
}

}  // namespace tavro
