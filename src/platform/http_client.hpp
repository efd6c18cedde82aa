// A small HTTP(S) client on libcurl. TLS peers are verified against the CA bundle that
// start-up puts in SSL_CERT_FILE / SSL_CERT_DIR. Transport failures raise; any answer, whatever
// its status, is returned.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// Raised when no answer came. Its text is the transport's own reason.
class TransportError : public Failure {
 public:
  enum class Stage {
    unreachable,  // nothing was sent: no name, refused, TLS refused, or connecting timed out
    broken,       // sent, then the connection dropped or the answer was malformed
    timed_out,    // sent, then a wait for the answer ran past its limit
    bad_address,  // the address itself cannot be used
  };
  TransportError(const std::string& text, Stage stage)
      : Failure(kind_of(stage), text), stage_(stage) {}
  Stage stage() const { return stage_; }
  bool timed_out() const { return stage_ == Stage::timed_out; }

 private:
  static const char* kind_of(Stage stage) {
    switch (stage) {
      case Stage::timed_out:
        return "TimeoutError";
      case Stage::bad_address:
        return "ValueError";
      default:
        return "ConnectionError";
    }
  }
  Stage stage_;
};

HttpResponse http_request(const HttpRequest& request);

// The same exchange with the body handed over as it arrives instead of kept: `on_head` sees the
// status and headers first and answers whether the body is wanted (false ends the exchange
// there, quietly); `on_chunk` then gets the body in pieces of at most `chunk_size` bytes, so
// memory stays flat whatever the size. A failure raised by either callback ends the transfer
// and is raised again here. Returns the status and headers (its body stays empty).
struct HttpStream {
  std::function<bool(const HttpResponse& head)> on_head;
  std::function<void(std::string_view chunk)> on_chunk;
  size_t chunk_size = 65536;
};
HttpResponse http_stream(const HttpRequest& request, const HttpStream& stream);

// The status of a GET to `url`, known as soon as the response's head has arrived; the body is
// never read (a stream that never ends answers at once). Nothing when no answer came within
// `limit`, or on any transport failure.
std::optional<long> http_status(const std::string& url, std::chrono::milliseconds limit);

}  // namespace tavro
