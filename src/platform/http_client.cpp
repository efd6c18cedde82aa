#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace tavro {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after a 100 Continue, say) starts over
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = ascii_lower(line.substr(0, colon));
    size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    headers->emplace_back(std::move(name), line.substr(start));
  }
  return size * count;
}

// Where a streamed body goes: the caller's callbacks, with the head handed over once, before
// the first piece. A failure inside a callback is kept and raised after libcurl returns, since
// it must not unwind through C code.
struct StreamSink {
  CURL* handle;
  const HttpStream* stream;
  HttpResponse* head;
  bool head_seen = false;
  bool declined = false;
  std::exception_ptr failure;

  bool deliver_head() {
    head_seen = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head->status);
    declined = stream->on_head && !stream->on_head(*head);
    return !declined;
  }
};

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  try {
    if (!sink->head_seen && !sink->deliver_head()) return 0;
    if (sink->stream->on_chunk) sink->stream->on_chunk(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;
  }
}

// Aborts the transfer when no byte has moved for the request's idle limit.
struct IdleWatch {
  CURL* handle;
  std::chrono::milliseconds limit;
  curl_off_t last_total = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  bool expired = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* watch = static_cast<IdleWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Connecting has its own limit; the idle clock starts once the request is on its way.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(watch->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0) {
    watch->last_change = now;
    return 0;
  }
  if (dlnow + ulnow != watch->last_total) {
    watch->last_total = dlnow + ulnow;
    watch->last_change = now;
    return 0;
  }
  if (now - watch->last_change > watch->limit) {
    watch->expired = true;
    return 1;
  }
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void apply_tls_bundle(CURL* curl) {
  if (const char* file = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
}

// Only http and https, for the request and any redirect. libcurl 7.85 took the option by names;
// the macOS SDK's older libcurl knows only the bit mask, and a library older than the headers we
// built against answers "unknown option" at run time. A restriction that does not take refuses
// the request, so it can never silently switch off.
void restrict_to_web_schemes(CURL* c) {
#if LIBCURL_VERSION_NUM >= 0x075500
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) {
    return;
  }
#endif
  // The bit mask, deprecated since 7.85 but the only form an older library knows.
  const long web = CURLPROTO_HTTP | CURLPROTO_HTTPS;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool limited = curl_easy_setopt(c, CURLOPT_PROTOCOLS, web) == CURLE_OK &&
                       curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, web) == CURLE_OK;
#pragma GCC diagnostic pop
  if (limited) return;
  throw TransportError(
      "this HTTP library cannot be limited to http:// and https://; nothing was sent",
      TransportError::Stage::broken);
}

// Whether the request got out before the failure decides how callers report it.
TransportError::Stage stage_of(CURL* c, CURLcode rc) {
  using Stage = TransportError::Stage;
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Stage::bad_address;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Stage::unreachable;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      return pretransfer == 0 ? Stage::unreachable : Stage::timed_out;
    }
    default:
      return Stage::broken;
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

namespace {

// Runs one exchange; the body goes to `sink` when given, else into the response.
HttpResponse perform(const HttpRequest& request, const HttpStream* stream) {
  // Only the two web schemes: the library would otherwise guess one for an address without a
  // scheme, or speak another protocol, and send the request's headers (keys among them) there.
  const std::string scheme = ascii_lower(request.url.substr(0, request.url.find("://") + 3));
  if (scheme != "http://" && scheme != "https://") {
    throw TransportError("only http:// and https:// addresses are used, not " + request.url,
                         TransportError::Stage::bad_address);
  }
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw TransportError("cannot create an HTTP handle", TransportError::Stage::broken);
  CURL* c = curl.get();
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  restrict_to_web_schemes(c);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl would otherwise add "Expect: 100-continue" to large bodies and wait for it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // send the path we were given, ".." and all
  StreamSink sink{c, stream, &response};
  if (stream != nullptr) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(stream->chunk_size));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_tls_bundle(c);
  IdleWatch watch{c, request.idle_timeout};
  if (request.idle_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (sink.declined) return response;
  if (watch.expired) {
    throw TransportError("no data for " + std::to_string(request.idle_timeout.count()) + " ms",
                         TransportError::Stage::timed_out);
  }
  if (rc != CURLE_OK) {
    std::string reason = error[0] != '\0' ? error : curl_easy_strerror(rc);
    throw TransportError(reason, stage_of(c, rc));
  }
  if (stream != nullptr && !sink.head_seen) {
    sink.deliver_head();  // an answer without a body
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  }
  return response;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
  return perform(request, nullptr);
}

HttpResponse http_stream(const HttpRequest& request, const HttpStream& stream) {
  return perform(request, &stream);
}

namespace {

struct HeadWatch {
  CURL* handle;
  std::optional<long> status;
};

// Ends the transfer at the blank line after a final (non-1xx) response head.
size_t on_head_line(char* data, size_t size, size_t count, void* user) {
  auto* watch = static_cast<HeadWatch*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      watch->status = code;
      return 0;  // abort: the body is not wanted
    }
  }
  return size * count;
}

size_t refuse_body(char*, size_t, size_t, void*) {
  return 0;
}

}  // namespace

std::optional<long> http_status(const std::string& url, std::chrono::milliseconds limit) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  HeadWatch watch{c, std::nullopt};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_head_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &watch);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, refuse_body);
  apply_tls_bundle(c);
  const CURLcode rc = curl_easy_perform(c);
  if (watch.status) return watch.status;
  if (rc != CURLE_OK) return std::nullopt;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace tavro
