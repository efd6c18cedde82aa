/*
 * Maps a request target to at most one regular file under the page's folder and answers it as a
 * ServerResponse. The target is percent-decoded first, then confined to the folder after symlinks
 * and ".." are resolved. Every failure along the way, from a broken escape to an unreadable file,
 * ends in the same 404.
 */
#include "platform/page_files.hpp"

#include <algorithm>
#include <system_error>

#include "base/files.hpp"

namespace fs = std::filesystem;

namespace tavro {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' needs two hex digits after it: "%2F" becomes '/', while a trailing "%2" or a "%zz" makes
// the whole string undecodable. '+' becomes a blank only in query parts.
std::optional<std::string> percent_decoded(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      const int high = i + 2 < s.size() ? hex_digit(s[i + 1]) : -1;
      const int low = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return out;
}

ServerResponse not_found() {
  return {404, "text/plain; charset=utf-8", {{"Cache-Control", "no-store"}}, "not found"};
}

}  // namespace

std::string page_content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> decoded_path(std::string_view target) {
  // The cut at the first '?' or '#' happens before decoding. An encoded "%3F" therefore stays
  // inside the path as a literal '?'.
  auto path = percent_decoded(target.substr(0, target.find_first_of("?#")), false);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  return path;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // Names are compared after decoding and the first match wins. In "?q=a+b%21&x" the name q
    // gives "a b!", and x, which has no '=', gives an empty string. A name with a broken escape
    // never matches.
    if (percent_decoded(pair.substr(0, eq), true) == std::string(name)) {
      return percent_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> page_file(const fs::path& folder, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") path = "/index.html";
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // A path such as "//etc/passwd" leaves "/etc/passwd" after substr(1). Joining an absolute path
  // replaces root, so the check below rejects it because root is no longer a prefix.
  const fs::path file = fs::weakly_canonical(root / path.substr(1), ec);
  // Compared part by part once links and ".." are resolved: "/page-other" is not inside "/page".
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // A file shorter than root stops the mismatch early and fails too. The folder itself passes the
  // prefix test but is not a regular file.
  if (ec || end != root.end() || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

ServerResponse page_file_response(const fs::path& folder, std::string_view target) {
  const auto path = decoded_path(target);
  const auto file = path ? page_file(folder, *path) : std::nullopt;
  // A failure to read the file also falls through to the 404.
  auto bytes = file ? read_file(file->string()) : std::nullopt;
  if (!bytes) return not_found();
  return {200, page_content_type(*file), {{"Cache-Control", "no-store"}}, std::move(*bytes)};
}

}  // namespace tavro
