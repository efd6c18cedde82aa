#include "supervision/preview.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/errors.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"

namespace tavro {

namespace {

constexpr std::string_view PNG_PREFIX = "data:image/png;base64,";

// The answer with the characters of every text that JSON carries as it is (json_verbatim: a
// screenshot's Base64) cut out, leaving "" in their place. Such a text is valid wherever a
// text may stand, so a parse of what is left accepts, refuses and reads the rest exactly as a
// parse of the whole would, without walking megabytes of Base64 one character at a time.
struct Skeleton {
  std::string json;
  // The texts cut out, each with its number among the document's texts (keys counted too).
  std::vector<std::pair<size_t, std::string_view>> cut;
};

// Where the text whose characters start at `from` closes, or npos.
size_t text_end(std::string_view body, size_t from) {
  size_t quote = body.find('"', from);
  while (quote != std::string_view::npos) {
    const size_t escape = body.substr(0, quote).find('\\', from);
    if (escape == std::string_view::npos) return quote;
    from = escape + 2;  // the escaped character, a quote perhaps, ends nothing
    if (from > quote) quote = body.find('"', from);
  }
  return std::string_view::npos;
}

Skeleton skeleton_of(std::string_view body) {
  Skeleton s;
  size_t done = 0;
  for (size_t texts = 0;; ++texts) {
    const size_t open = body.find('"', done);
    const size_t close = open == std::string_view::npos ? open : text_end(body, open + 1);
    if (close == std::string_view::npos) break;  // the parse finds what is wrong
    const std::string_view inside = body.substr(open + 1, close - open - 1);
    if (json_verbatim(inside)) {
      s.json.append(body.substr(done, open + 1 - done)).push_back('"');
      s.cut.emplace_back(texts, inside);
    } else {
      s.json.append(body.substr(done, close + 1 - done));
    }
    done = close + 1;
  }
  s.json.append(body.substr(done));
  return s;
}

// Reads a skeleton as a parse into a tree would, keeping nothing but the top level's `value`
// and only a view of it when it was cut out. Like the tree, a later `value` replaces an
// earlier one.
class TopLevelValue {
 public:
  enum class Found { nothing, text, other };
  Found found = Found::nothing;
  std::string_view text;  // into the skeleton's body, or into `kept_`
  bool object = false;

  explicit TopLevelValue(const Skeleton& skeleton) : cut_(skeleton.cut) {}

  bool start_object(size_t /*size*/) { return open(true); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    const std::string_view real = next_text(name);
    at_value_ = depth_ == 1 && object && real == "value";
    return true;
  }
  bool string(std::string& s) {
    const bool was_cut = next_cut_ < cut_.size() && cut_[next_cut_].first == texts_;
    const std::string_view real = next_text(s);
    if (take(Found::text)) {
      if (!was_cut) kept_ = std::move(s);
      text = was_cut ? real : std::string_view(kept_);
    }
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
  // The text the document really holds at the parser's next text.
  std::string_view next_text(const std::string& parsed) {
    const size_t number = texts_++;
    if (next_cut_ < cut_.size() && cut_[next_cut_].first == number) return cut_[next_cut_++].second;
    return parsed;
  }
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
    return true;
  }

  const std::vector<std::pair<size_t, std::string_view>>& cut_;
  size_t next_cut_ = 0;
  size_t texts_ = 0;
  int depth_ = 0;
  bool at_value_ = false;
  std::string kept_;
};

}  // namespace

std::string frame_from_answer(const std::string& body) {
  const Skeleton skeleton = skeleton_of(body);
  TopLevelValue answer(skeleton);
  // A parse succeeds only on well-formed UTF-8, so the text is checked only to word a failure.
  if (!Json::sax_parse(skeleton.json, &answer)) {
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

std::string capture_wda_screenshot(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.connect_timeout = timeout;
  req.idle_timeout = timeout;
  req.timeout = std::chrono::milliseconds(0);
  const HttpResponse r = http_request(req);
  if (r.status < 200 || r.status > 299) {
    throw Failure("HTTPError", "HTTP " + std::to_string(r.status) + " from " + url);
  }
  return frame_from_answer(r.body);
}

std::string capture_wda_png(const std::string& url, std::chrono::milliseconds timeout) {
  const std::string frame = capture_wda_screenshot(url, timeout);
  return base64_decode(std::string_view(frame).substr(PNG_PREFIX.size()));
}

}  // namespace tavro
