// Supabase: the program's one client of the backend project — its REST interface
// (/rest/v1/) and its Storage interface (/storage/v1/). Every request is built by hand with the
// two key headers; HTTP failures and unreachable hosts become SupabaseError, whose text the
// page shows unchanged. The client holds only the base URL and the key, never changes after
// construction, and may be used from many threads at once. The key is written nowhere.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend_watch.hpp"
#include "base/json_value.hpp"
#include "base/outcome.hpp"
#include "platform/http_client.hpp"

namespace tavro {

// A backend failure; its text is written for the user.
class SupabaseError : public std::runtime_error {
 public:
  explicit SupabaseError(const std::string& text, std::optional<ErrorCode> code = std::nullopt)
      : std::runtime_error(text), code_(code) {}
  // Set where the page acts on the kind of failure (the backend not configured at all).
  std::optional<ErrorCode> code() const { return code_; }

 private:
  std::optional<ErrorCode> code_;
};

inline constexpr std::chrono::milliseconds SUPABASE_TIMEOUT{15000};
inline constexpr const char* AD_SCREENSHOT_BUCKET = "tavro-ad-screenshots";

using Params = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: unreserved bytes stay, a blank becomes "+", every other
// byte %XX with upper-case digits.
std::string form_encode(const Params& params);
// An object name for a request path: like form encoding but "/" stays and a blank is %20.
std::string quote_object_name(std::string_view name);
// The content type for a file name's extension (as written, then in lower case).
std::string guess_mime_type(const std::string& name);
// The total after the last "/" of a Content-Range value; 0 when it is not an integer.
int64_t total_from_content_range(const std::optional<std::string>& value);
// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(const std::string& text, size_t count);

// One request of `Supabase::request`.
struct BackendCall {
  std::string method;
  std::string path;                     // begins with "/"; used unchanged
  Params params;                        // form-encoded into the query when not empty
  std::optional<Json> body;             // sent as JSON
  std::optional<std::string> raw_body;  // sent unchanged (wins over `body`)
  Headers headers;                      // set last, replacing same-named ones
};

struct BackendAnswer {
  Json value;  // null for an empty or blank body
  Headers headers;
};

// One file of a bucket's listing. `created_at` and `size` are the service's own values, passed
// on as it gave them (null when it gave none).
struct ListedFile {
  std::string name;
  Json created_at;
  Json size;
  std::optional<std::string> url;  // signed for an hour; nothing when signing gave none
};

// The ads and codes stored since today's local midnight.
struct TodayCounts {
  int64_t ads = 0;
  int64_t codes = 0;
};

// What deleting a selection of ads did: the rows, and the screenshot objects they named.
struct AdDeletion {
  int64_t deleted = 0;         // ids asked to delete
  int64_t images_deleted = 0;  // objects the service reported removed
  int64_t images_failed = 0;   // objects not reported removed
  int64_t image_count = 0;     // distinct objects the rows named
};

// One question put to the backend to learn whether its address and key work, answered in the
// user's words.
struct ConnectionTest {
  bool answered = false;  // the service answered and accepted the key
  std::string said;       // what happened, for the user to read
};

class Supabase {
 public:
  // Every answer, and every failure to get one, is reported to `watch` when one is given.
  Supabase(std::string url, std::string key, std::chrono::milliseconds timeout = SUPABASE_TIMEOUT,
           std::shared_ptr<BackendWatch> watch = nullptr);

  const std::string& url() const { return url_; }
  const std::string& key() const { return key_; }
  Headers key_headers() const;

  // --- generic ---
  Json request(const BackendCall& call) const { return request_full(call).value; }
  BackendAnswer request_full(const BackendCall& call) const;
  int64_t count(const std::string& table, Params filters) const;
  // Counts the ads once. Never raises: every outcome, an unreachable address included, is said.
  ConnectionTest test_connection() const;

  // --- storage ---
  std::map<std::string, std::string> sign_urls(const std::string& bucket,
                                               const std::vector<std::string>& paths,
                                               int expires = 3600) const;
  // Top-level files, newest first.
  std::vector<ListedFile> list_bucket(const std::string& bucket) const;
  void upload_object(const std::string& bucket, const std::string& name,
                     const std::string& data) const;
  void delete_object(const std::string& bucket, const std::string& name) const;
  std::string download_object(const std::string& bucket, const std::string& path) const;
  std::string object_url(const std::string& bucket, const std::string& path) const;

  // --- ads, codes, counts ---
  // The ads and codes rows, and the config row, are the service's own: they are passed on to the
  // page as the service gives them (the ads with their screenshot paths signed), so a column the
  // tools add reaches the page without a change here.
  TodayCounts counts_today() const;
  // The newest `limit` ads after skipping the newest `offset` (which is sent only when above 0).
  Json get_ads(bool suspicious_only, int limit = 100, int64_t offset = 0) const;
  void resolve_screenshots(Json& rows) const;
  // `ids` are already cleaned (texts, trimmed, none empty, at least one).
  AdDeletion delete_ads(const std::vector<std::string>& ids) const;
  Json get_codes(int limit = 200) const;
  void set_code_used(const std::string& code_id, bool used) const;

  // --- behaviour config ---
  Json get_config() const;
  void save_config(const Json& fields) const;

 private:
  HttpResponse send(HttpRequest request) const;
  std::string path_of(const std::string& request_url) const;
  void report(BackendState state) const;

  std::string url_;
  std::string key_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<BackendWatch> watch_;
};

}  // namespace tavro
