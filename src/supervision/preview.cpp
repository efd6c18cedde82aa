#include "supervision/preview.hpp"

#include "base/errors.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"

namespace tavro {

std::string frame_from_answer(const std::string& body) {
  if (!is_valid_utf8(body)) throw value_error("the screenshot answer is not UTF-8 text");
  const Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded()) throw value_error("the screenshot answer is not JSON");
  if (!answer.is_object() || !answer.contains("value")) {
    throw value_error("the screenshot answer has no value");
  }
  const Json& value = answer["value"];
  if (!value.is_string()) throw type_error("the screenshot value is not a text");
  return "data:image/png;base64," + value.get<std::string>();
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
