// A small HTTP(S) client on libcurl. TLS peers are verified against the CA bundle that
// start-up puts in SSL_CERT_FILE / SSL_CERT_DIR. Transport failures raise; any answer, whatever
// its status, is returned.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace tavro {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};  // the whole exchange; 0 for no limit
  // When set, the exchange fails once nothing has arrived for this long (a limit on each
  // wait rather than on the whole).
  std::chrono::milliseconds idle_timeout{0};
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names in lower case, in arrival order
  std::string body;
  // The first header of that (lower-case) name, or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

// Raised when no answer came: refused, unresolvable, TLS failure, timeout. Its text is the
// transport's own reason.
class TransportError : public Failure {
 public:
  TransportError(const std::string& text, bool timed_out)
      : Failure(timed_out ? "TimeoutError" : "ConnectionError", text), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

HttpResponse http_request(const HttpRequest& request);

}  // namespace tavro
