/*
 * Implements the Supabase client. Every REST and Storage call is built into an HttpRequest
 * carrying the key headers and passed through send, which sets the timeouts and reports each
 * outcome to the optional BackendWatch. request_full then requires a 2xx status and parses the
 * body as JSON. Counts come from the Content-Range total of a counted one-item read, not from
 * fetched rows. Ad reads swap stored screenshot paths for signed links. Deleting ads first rereads
 * their stored paths page by page, removes those objects, then deletes the rows.
 */
#include "backend/supabase_client.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "backend/daily_counts.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"

namespace tavro {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~';
}

// Each byte outside the kept set becomes %XX from its high and low nibble: with blank_as_plus
// false a blank gives "%20", and "é" (C3 A9) gives "%C3%A9".
std::string percent_encode(std::string_view text, bool keep_slash, bool blank_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else if (blank_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4U], hex[c & 0xfU]};
    }
  }
  return out;
}

bool same_header(const std::string& a, const std::string& b) {
  return ascii_lower(a) == ascii_lower(b);
}

// Every header whose name matches without regard to case is removed before appending, so a
// caller's "content-type" replaces the default "Content-Type" instead of both being sent.
void set_header(Headers& headers, const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return same_header(h.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

// The body as text: invalid bytes become U+FFFD.
Json parse_answer(const std::string& body) {
  const std::string text = repair_utf8(body);
  // A blank body, as with Prefer: return=minimal, gives null instead of a parse error.
  if (trim(text).empty()) return nullptr;
  return Json::parse(text);  // a 2xx answer that is not JSON fails as itself
}

// A storage path as the ads keep it: text, not empty, not already a link.
bool is_path(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Values starting with "http" are treated as links already, so they are neither signed nor
  // deleted as objects.
  return !s.empty() && s.rfind("http", 0) != 0;
}

std::string without_leading_slashes(const std::string& s) {
  // "//shots/a.png" becomes "shots/a.png"; a value made only of slashes becomes empty.
  const size_t first = s.find_first_not_of('/');
  return first == std::string::npos ? "" : s.substr(first);
}

// Every storage path on the rows, each once, in order of first appearance.
std::vector<std::string> screenshot_paths(const Json& rows) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  const auto add = [&](const Json& v) {
    if (!is_path(v)) return;
    std::string p = without_leading_slashes(v.get<std::string>());
    // set::insert reports whether the path is new, so only the first occurrence is kept and the
    // order is preserved.
    if (seen.insert(p).second) paths.push_back(std::move(p));
  };
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    if (row.contains("screenshot_url")) add(row["screenshot_url"]);
    if (row.contains("screenshot_urls") && row["screenshot_urls"].is_array()) {
      for (const auto& v : row["screenshot_urls"]) add(v);
    }
  }
  return paths;
}

Json list_or_empty(Json v) {
  // Any non-array answer, such as null or an object, becomes an empty array, so callers can loop
  // over the result without checks.
  return v.is_array() ? std::move(v) : Json::array();
}

}  // namespace

std::string form_encode(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += percent_encode(name, false, true) + "=" + percent_encode(value, false, true);
  }
  return out;
}

std::string quote_object_name(std::string_view name) {
  return percent_encode(name, true, false);
}

std::string guess_mime_type(const std::string& name) {
  static const std::map<std::string, std::string> table = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"},   {".heic", "image/heic"},
      {".heif", "image/heif"},     {".bmp", "image/bmp"},     {".tif", "image/tiff"},
      {".tiff", "image/tiff"},     {".svg", "image/svg+xml"}, {".json", "application/json"},
      {".txt", "text/plain"},      {".csv", "text/csv"},      {".zip", "application/zip"},
      {".pdf", "application/pdf"}, {".mp4", "video/mp4"},     {".mov", "video/quicktime"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot counts only when it comes after the last slash: "a.b/file" has no extension and gets
  // application/octet-stream.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = name.substr(dot);
  // The extension is tried as written, then in lower case, so ".PNG" still maps to image/png.
  for (const std::string& candidate : {ext, ascii_lower(ext)}) {
    if (auto it = table.find(candidate); it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

int64_t total_from_content_range(const std::optional<std::string>& value) {
  const std::string v = value.value_or("");
  const size_t slash = v.rfind('/');
  try {
    return json_integer(Json(slash == std::string::npos ? v : v.substr(slash + 1)));
  } catch (const Failure&) {
    return 0;
  }
}

std::string first_characters(const std::string& text, size_t count) {
  size_t i = 0;
  // Each step takes one lead byte plus the continuation bytes after it, so i always stops on a
  // character boundary. With count 2, "héllo" gives "hé" (3 bytes).
  for (size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0U) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Trailing slashes are removed from the URL so that url_ + "/rest/v1/..." never doubles a slash
// and path_of can cut the base off by its length.
Supabase::Supabase(std::string url, std::string key, std::chrono::milliseconds timeout,
                   std::shared_ptr<BackendWatch> watch)
    : url_(std::move(url)), key_(std::move(key)), timeout_(timeout), watch_(std::move(watch)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

Headers Supabase::key_headers() const {
  return {{"apikey", key_}, {"Authorization", "Bearer " + key_}};
}

HttpResponse Supabase::send(HttpRequest request) const {
  // Both the connect wait and the idle wait use the client's timeout, which is 15 s by default.
  request.connect_timeout = timeout_;
  request.idle_timeout = timeout_;
  request.timeout = std::chrono::milliseconds(0);
  try {
    HttpResponse r = http_request(request);
    // Any status that arrives is reported, classified by backend_state_of from the status and the
    // request path without its query.
    report(backend_state_of(r.status, path_of(request.url)));
    return r;
  } catch (const TransportError& e) {
    // Only an unreachable host becomes a SupabaseError with a user-facing prefix; every other
    // TransportError is rethrown unchanged.
    const bool unreachable = e.stage() == TransportError::Stage::unreachable;
    report(unreachable ? BackendState::unreachable : BackendState::error);
    if (unreachable) throw SupabaseError(std::string("Can't reach Supabase: ") + e.what());
    throw;
  }
}

std::string Supabase::path_of(const std::string& request_url) const {
  std::string path = request_url.substr(std::min(url_.size(), request_url.size()));
  return path.substr(0, path.find('?'));
}

void Supabase::report(BackendState state) const {
  if (watch_) watch_->record(state);
}

BackendAnswer Supabase::request_full(const BackendCall& call) const {
  HttpRequest req;
  req.method = call.method;
  req.url = url_ + call.path;
  // The params become a form-encoded query: {"id","eq.7"} gives "?id=eq.7".
  if (!call.params.empty()) req.url += "?" + form_encode(call.params);
  req.headers = key_headers();
  // raw_body takes precedence: when both are set, body is ignored and no JSON Content-Type is
  // added.
  if (call.raw_body) {
    req.body = *call.raw_body;
  } else if (call.body) {
    req.body = json_text(*call.body);
    set_header(req.headers, "Content-Type", "application/json");
  }
  // The caller's headers are applied last, so they can override the key headers or the JSON
  // Content-Type.
  for (const auto& [name, value] : call.headers) set_header(req.headers, name, value);

  HttpResponse r = send(std::move(req));
  // On a non-2xx status, the error carries the status, the path and at most 300 characters of the
  // body, with invalid UTF-8 replaced so the page can show the text.
  if (r.status < 200 || r.status > 299) {
    throw SupabaseError("HTTP " + std::to_string(r.status) + " on " + call.path + ": " +
                        first_characters(repair_utf8(r.body), 300));
  }
  return {parse_answer(r.body), std::move(r.headers)};
}

namespace {

// The total of a counted read (Prefer: count=exact), from its Content-Range header.
int64_t counted_total(const Headers& headers) {
  // The first Content-Range header found is used, matched without regard to case; with none the
  // total is 0.
  for (const auto& [name, value] : headers) {
    if (same_header(name, "content-range")) return total_from_content_range(value);
  }
  return total_from_content_range(std::nullopt);
}

}  // namespace

int64_t Supabase::count(const std::string& table, Params filters) const {
  // Selecting only id with Range 0-0 returns at most one row. Prefer: count=exact makes the
  // service put the full total after the "/" of Content-Range, as in "0-0/1234".
  filters.emplace_back("select", "id");
  const BackendAnswer a =
      request_full({"GET",
                    "/rest/v1/" + table,
                    filters,
                    std::nullopt,
                    std::nullopt,
                    {{"Prefer", "count=exact"}, {"Range", "0-0"}, {"Range-Unit", "items"}}});
  return counted_total(a.headers);
}

ConnectionTest Supabase::test_connection() const {
  HttpRequest req;
  // This is the same counted one-row read as count(), but built by hand so that a non-2xx status
  // is turned into advice here instead of being thrown.
  req.url = url_ + "/rest/v1/tavro_ads?select=id";
  req.headers = key_headers();
  set_header(req.headers, "Prefer", "count=exact");
  set_header(req.headers, "Range", "0-0");
  HttpResponse r;
  try {
    r = send(std::move(req));
  } catch (const SupabaseError& e) {
    std::string reason = e.what();
    const std::string said_by_send = "Can't reach Supabase: ";
    if (reason.rfind(said_by_send, 0) == 0) reason.erase(0, said_by_send.size());
    return {false, "The backend could not be reached at " + url_ + " (" + reason + ")."};
  } catch (const TransportError& e) {
    return {false, "The backend at " + url_ + " did not answer in full (" + e.what() + ")."};
  }
  const std::string code = "(HTTP " + std::to_string(r.status) + ")";
  if (r.status >= 200 && r.status <= 299) {
    const int64_t ads = counted_total(r.headers);
    return {true, "The backend answered and accepted the key: " + std::to_string(ads) +
                      (ads == 1 ? " ad" : " ads") + " stored."};
  }
  // 401 and 403 mean the key was refused; 404 means the service answered but has no ads table at
  // that path.
  if (r.status == 401 || r.status == 403) {
    return {false, "The backend refused the key " + code +
                       ". Check TAVRO_SUPABASE_KEY: it must be the project's service key."};
  }
  if (r.status == 404) {
    return {false, "The backend answered, but holds no ads table " + code +
                       ". Check TAVRO_SUPABASE_URL names the rig's project."};
  }
  return {false, "The backend answered with an error " + code + ": " +
                     first_characters(repair_utf8(r.body), 200)};
}

std::map<std::string, std::string> Supabase::sign_urls(const std::string& bucket,
                                                       const std::vector<std::string>& paths,
                                                       int expires) const {
  Json body = Json::object();
  // The answer has one item per path. Only items with a non-empty signedURL are kept, keyed by
  // their path. signedURL is relative and is joined onto url_ + "/storage/v1".
  body["expiresIn"] = expires;
  body["paths"] = paths;
  const Json answer =
      list_or_empty(request({"POST", "/storage/v1/object/sign/" + bucket, {}, body}));
  std::map<std::string, std::string> signed_urls;
  for (const auto& item : answer) {
    if (!item.is_object()) continue;
    const Json signed_url = item.value("signedURL", Json(nullptr));
    if (!signed_url.is_string() || signed_url.get_ref<const std::string&>().empty()) continue;
    const Json path = item.value("path", Json(""));
    signed_urls[path.is_string() ? path.get<std::string>() : json_text(path)] =
        url_ + "/storage/v1" + signed_url.get<std::string>();
  }
  return signed_urls;
}

std::vector<ListedFile> Supabase::list_bucket(const std::string& bucket) const {
  Json body = Json::object();
  body["prefix"] = "";
  // At most 200 entries are asked for, from the bucket's top level, newest first.
  body["limit"] = 200;
  body["sortBy"] = {{"column", "created_at"}, {"order", "desc"}};
  const Json entries =
      list_or_empty(request({"POST", "/storage/v1/object/list/" + bucket, {}, body}));
  std::vector<const Json*> files;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    // Entries without a truthy id are skipped. files and names stay aligned by index for the loop
    // below, and the pointers refer into entries, which lives until return.
    if (e.is_object() && json_truth(e.value("id", Json(nullptr)))) {
      files.push_back(&e);
      names.push_back(e.value("name", std::string()));
    }
  }
  std::vector<ListedFile> out;
  // An empty listing sends no signing request.
  if (files.empty()) return out;
  const auto signed_urls = sign_urls(bucket, names);
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& e = *files[i];
    const Json& meta = e.contains("metadata") ? e["metadata"] : Json(nullptr);
    ListedFile f{names[i],
                 e.value("created_at", Json(nullptr)),
                 meta.is_object() ? meta.value("size", Json(nullptr)) : Json(nullptr),
                 {}};
    // A file that the signing answer left out keeps url empty instead of failing the whole
    // listing.
    if (const auto it = signed_urls.find(names[i]); it != signed_urls.end()) f.url = it->second;
    out.push_back(std::move(f));
  }
  return out;
}

std::string Supabase::object_url(const std::string& bucket, const std::string& path) const {
  // The object name is quoted with "/" kept, so a nested name stays a nested path.
  return url_ + "/storage/v1/object/" + bucket + "/" + quote_object_name(path);
}

void Supabase::upload_object(const std::string& bucket, const std::string& name,
                             const std::string& data) const {
  BackendCall call{"POST", "/storage/v1/object/" + bucket + "/" + quote_object_name(name)};
  call.raw_body = data;
  // x-upsert: true lets the upload replace an object of the same name; the Content-Type comes from
  // the name's extension.
  call.headers = {{"Content-Type", guess_mime_type(name)}, {"x-upsert", "true"}};
  request(call);
}

void Supabase::delete_object(const std::string& bucket, const std::string& name) const {
  request({"DELETE", "/storage/v1/object/" + bucket + "/" + quote_object_name(name)});
}

std::string Supabase::download_object(const std::string& bucket, const std::string& path) const {
  HttpRequest req;
  // The raw bytes are returned unparsed, which is why this call goes through send directly rather
  // than request_full; an error names only the status and the path.
  req.url = object_url(bucket, path);
  req.headers = key_headers();
  HttpResponse r = send(std::move(req));
  if (r.status < 200 || r.status > 299) {
    throw SupabaseError("HTTP " + std::to_string(r.status) + " downloading " + path);
  }
  return std::move(r.body);
}

TodayCounts Supabase::counts_today() const {
  // Today is the last of the local calendar days, counted from its local midnight.
  const std::string since = "gte." + local_days(1, std::time(nullptr)).front().start_utc;
  TodayCounts today;
  today.ads = count("tavro_ads", {{"found_at", since}});
  today.codes = count("tavro_codes", {{"captured_at", since}});
  return today;
}

Json Supabase::get_ads(bool suspicious_only, int limit, int64_t offset) const {
  // With suspicious_only, limit 100 and offset 200, the query is
  // select=*&order=found_at.desc&limit=100&suspicious=eq.true&offset=200.
  Params params = {{"select", "*"}, {"order", "found_at.desc"}, {"limit", std::to_string(limit)}};
  if (suspicious_only) params.emplace_back("suspicious", "eq.true");
  if (offset > 0) params.emplace_back("offset", std::to_string(offset));
  Json rows = list_or_empty(request({"GET", "/rest/v1/tavro_ads", params}));
  resolve_screenshots(rows);
  return rows;
}

void Supabase::resolve_screenshots(Json& rows) const {
  const auto paths = screenshot_paths(rows);
  // With no stored paths, no signing request is sent.
  if (paths.empty()) return;
  std::map<std::string, std::string> signed_urls;
  try {
    // Links are signed for the default 3600 s.
    signed_urls = sign_urls(AD_SCREENSHOT_BUCKET, paths);
  } catch (const SupabaseError&) {
    return;  // the table is still worth showing, with bare paths
  }
  const auto resolve = [&](Json& v) {
    if (!is_path(v)) return;
    // The lookup uses the same slash-stripped form that was signed, so "/a.png" gets the link
    // signed for "a.png"; values the service did not sign keep their path.
    const auto it = signed_urls.find(without_leading_slashes(v.get<std::string>()));
    if (it != signed_urls.end()) v = it->second;
  };
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    if (row.contains("screenshot_url")) resolve(row["screenshot_url"]);
    if (row.contains("screenshot_urls") && row["screenshot_urls"].is_array()) {
      for (auto& v : row["screenshot_urls"]) resolve(v);
    }
  }
}

AdDeletion Supabase::delete_ads(const std::vector<std::string>& ids) const {
  std::string filter = "in.(";
  std::set<std::string> distinct;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string id = ids[i];
    // Double quotes are removed and each id is wrapped in quotes, so an id containing a comma or a
    // parenthesis stays one value: ids a and b give in.("a","b").
    id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
    filter += (i == 0 ? "\"" : ",\"") + id + "\"";
    distinct.insert(id);
  }
  filter += ")";
  // The stored values, not the signed links the page holds. Read page by page: the service
  // returns at most its row limit per request, and an ad read past it would keep its images.
  Json rows = Json::array();
  // Each page starts at the number of rows read so far, and ordering by id keeps the pages from
  // overlapping. With 1,500 ids and a 1,000-row limit, the first page gives 1,000, the second
  // gives 500 from offset 1000, and 1,500 ≥ 1,500 stops the loop.
  for (;;) {
    const Json page = list_or_empty(request({"GET",
                                             "/rest/v1/tavro_ads",
                                             {{"select", "id,screenshot_url,screenshot_urls"},
                                              {"id", filter},
                                              {"order", "id.asc"},
                                              {"offset", std::to_string(rows.size())}}}));
    if (page.empty()) break;
    rows.insert(rows.end(), page.begin(), page.end());
    // The rows matching the filter cannot outnumber the distinct ids, so reaching that count ends
    // the reads without an extra empty request.
    if (rows.size() >= distinct.size()) break;  // no more can match
  }
  const auto paths = screenshot_paths(rows);
  int64_t images_deleted = 0;
  int64_t images_failed = 0;
  if (!paths.empty()) {
    Json body = Json::object();
    // One storage DELETE removes every path as a prefix. The answer lists the objects removed, and
    // each path not counted there is failed, never below 0.
    body["prefixes"] = paths;
    try {
      const Json removed =
          request({"DELETE", std::string("/storage/v1/object/") + AD_SCREENSHOT_BUCKET, {}, body});
      images_deleted = removed.is_array() ? static_cast<int64_t>(removed.size()) : 0;
      images_failed = std::max<int64_t>(0, static_cast<int64_t>(paths.size()) - images_deleted);
    } catch (const SupabaseError&) {
      // If the storage request fails, every image counts as failed, and the rows are still deleted
      // below.
      images_failed = static_cast<int64_t>(paths.size());
    }
  }
  BackendCall remove_rows{"DELETE", "/rest/v1/tavro_ads", {{"id", filter}}};
  // return=minimal asks for no body, so the answer parses to null.
  remove_rows.headers = {{"Prefer", "return=minimal"}};
  request(remove_rows);

  // deleted is the number of ids asked for, not a count of rows the service confirmed.
  return {static_cast<int64_t>(ids.size()), images_deleted, images_failed,
          static_cast<int64_t>(paths.size())};
}

Json Supabase::get_codes(int limit) const {
  return list_or_empty(request(
      {"GET",
       "/rest/v1/tavro_codes",
       {{"select", "*"}, {"order", "captured_at.desc"}, {"limit", std::to_string(limit)}}}));
}

void Supabase::set_code_used(const std::string& code_id, bool used) const {
  // The filter eq.<code_id> targets that one code; only the used column is sent.
  BackendCall call{"PATCH", "/rest/v1/tavro_codes", {{"id", "eq." + code_id}}};
  call.body = Json{{"used", used}};
  call.headers = {{"Prefer", "return=minimal"}};
  request(call);
}

Json Supabase::get_config() const {
  // The config is the single row with id 1; the result is null when no row is returned.
  const Json rows = request({"GET", "/rest/v1/tavro_config", {{"select", "*"}, {"id", "eq.1"}}});
  return rows.is_array() && !rows.empty() ? rows[0] : Json(nullptr);
}

void Supabase::save_config(const Json& fields) const {
  Json body = fields;
  // id is forced to 1. With resolution=merge-duplicates the POST becomes an upsert on that key, so
  // the fields update the one config row or create it.
  body["id"] = 1;
  BackendCall call{"POST", "/rest/v1/tavro_config", {}, body};
  call.headers = {{"Prefer", "resolution=merge-duplicates,return=minimal"}};
  request(call);
}

}  // namespace tavro
