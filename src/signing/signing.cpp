/*
 * Inspects code signing on the Mac: lists identities with security find-identity, decodes each
 * .mobileprovision with security cms -D and parses it through libplist into a Profile, then picks
 * the profile most likely to sign WebDriverAgent and grades its expiry. get_signing_status drives
 * the path: scan the folders in order, read each file, log a found line per profile, select,
 * grade, and copy the DiscoveryLog into the status. The Selection points into the local profiles
 * vector, so the chosen Profile is copied into ChosenProfile before that vector goes away.
 * quoted_literal, utc_date and expiry_iso format the values the log shows.
 */
#include "signing/signing.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace tavro {

// The MobileDevice folder comes first; get_signing_status scans in this order, and that listing
// order is what breaks ties in select_profile.
std::vector<std::string> profile_dirs(const std::string& home) {
  return {home + "/Library/MobileDevice/Provisioning Profiles",
          home + "/Library/Developer/Xcode/UserData/Provisioning Profiles"};
}

// --- identities ---------------------------------------------------------------------------------

std::vector<std::string> parse_identities(std::string_view listing) {
  // "  1) 4A1B…67 "Apple Development: Jo (ABCDE12345)"": the name follows the fingerprint.
  static const Regex after_fingerprint(R"re(\)\s+[0-9A-F]+\s+"([^"]+)")re");
  // Used only when the fingerprint pattern finds nothing; it then takes every double-quoted text
  // in the listing.
  static const Regex any_quoted(R"re("([^"]+)")re");
  const std::string text = repair_utf8(listing);
  std::vector<std::string> names = after_fingerprint.find_all(text, 1);
  if (names.empty()) names = any_quoted.find_all(text, 1);
  return names;
}

IdentityListing find_identities() {
  CommandResult r;
  try {
    r = run_command_bytes({"security", "find-identity", "-v", "-p", "codesigning"}, CMD_TIMEOUT,
                          std::nullopt, OutputMode::stdout_only);
  } catch (const Failure&) {
    return {};  // not startable: the listing failed
  }
  // A timeout yields ok=false like a command that cannot start; a nonzero exit status still counts
  // as a listing that ran.
  if (r.timed_out()) return {};
  // Checked on the raw bytes, so invalid UTF-8 throws here instead of being passed through
  // repair_utf8 inside parse_identities.
  if (!is_valid_utf8(r.output)) {
    throw value_error("security find-identity printed output that is not UTF-8");
  }
  return {true, parse_identities(r.output)};
}

// --- profiles -----------------------------------------------------------------------------------

namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// Every shape problem becomes a type_error Failure whose text names the file, so the one malformed
// profile can be found.
Failure shape_error(const std::string& path, const std::string& what) {
  return type_error("provisioning profile " + path + ": " + what);
}

// Copies the library's C string into a std::string and frees the C copy; a null value gives "".
std::string string_of(plist_t node) {
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value != nullptr ? value : "";
  std::free(value);
  return out;
}

// The text under `key`: "" when absent; TypeError when it holds another kind.
std::string text_item(plist_t dict, const char* key, const std::string& path) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr) return "";
  if (plist_get_node_type(node) != PLIST_STRING) {
    throw shape_error(path, std::string(key) + " is not a text");
  }
  return string_of(node);
}

// Property-list dates count seconds from this day.
constexpr std::chrono::sys_days PLIST_EPOCH{std::chrono::year{2001} / 1 / 1};

// A date of another kind is treated as absent instead of raising, unlike text_item.
std::optional<UtcTime> date_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  int32_t sec = 0;
  int32_t usec = 0;
  // 2.7 deprecates this reader for one that counts whole seconds from 1970 and drops the
  // fraction of a second, which a profile's dates may carry; the old one still reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  plist_get_date_val(node, &sec, &usec);
#pragma GCC diagnostic pop
  // sec and usec count from PLIST_EPOCH; for example sec=0, usec=500000 gives 2001-01-01
  // 00:00:00.5 UTC.
  return UtcTime(PLIST_EPOCH) + std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// A profile's property list, in the two forms Apple writes: XML or binary. Since 2.3 the library
// also reads JSON and OpenStep text, which no profile is, so those stay unreadable.
plist_t parse_xml_or_binary(std::string_view bytes) {
  plist_t parsed = nullptr;
#if TAVRO_PLIST_VERSION >= 20300
  // With 2.3 or later the detected format is checked, and any other format is freed and rejected
  // like a parse failure.
  plist_format_t format = PLIST_FORMAT_NONE;
  const plist_err_t err =
      plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed, &format);
  if (err != PLIST_ERR_SUCCESS || (format != PLIST_FORMAT_XML && format != PLIST_FORMAT_BINARY)) {
    if (parsed != nullptr) plist_free(parsed);
    return nullptr;
  }
#else
  // Before 2.3 the call reports no format, so whatever it parses is returned.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
#endif
  return parsed;
}

// The team's name: TeamName, else the first TeamIdentifier, else "". Nothing when the one that
// decides holds the wrong kind: such a profile is unreadable, and skipped like any other, rather
// than failing the whole inspection for the profiles beside it.
std::optional<std::string> team_of(plist_t dict) {
  // A TeamName of the wrong kind rejects the profile; an empty TeamName falls through to
  // TeamIdentifier.
  if (plist_t name = plist_dict_get_item(dict, "TeamName")) {
    if (plist_get_node_type(name) != PLIST_STRING) return std::nullopt;
    if (std::string team = string_of(name); !team.empty()) return team;
  }
  plist_t ids = plist_dict_get_item(dict, "TeamIdentifier");
  // A missing TeamIdentifier, like an empty array below, gives an empty team, not a rejection.
  if (ids == nullptr) return "";
  if (plist_get_node_type(ids) != PLIST_ARRAY) return std::nullopt;
  if (plist_array_get_size(ids) == 0) return "";
  plist_t first = plist_array_get_item(ids, 0);
  if (plist_get_node_type(first) != PLIST_STRING) return std::nullopt;
  return string_of(first);
}

// Missing Entitlements gives ""; Entitlements of another kind throws, as does a non-text
// application-identifier through text_item.
std::string application_identifier(plist_t dict, const std::string& path) {
  plist_t entitlements = plist_dict_get_item(dict, "Entitlements");
  if (entitlements == nullptr) return "";
  if (plist_get_node_type(entitlements) != PLIST_DICT) {
    throw shape_error(path, "Entitlements is not a dictionary");
  }
  return text_item(entitlements, "application-identifier", path);
}

// A suffix longer than s never matches, which also keeps the substr start in range.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Profile> parse_profile(std::string_view decoded, const std::string& path) {
  // The cap follows from the uint32_t length plist_from_memory takes; empty or larger input is
  // treated as unreadable.
  if (decoded.empty() || decoded.size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t parsed = parse_xml_or_binary(decoded);
  if (parsed == nullptr) return std::nullopt;
  // Owned from here, so both the early return for a bad team and any throw below free the tree.
  const PlistPtr root(parsed, &plist_free);
  // Parsed but not a dictionary throws instead of returning nothing; read_profile and
  // get_signing_status do not catch it, so it ends the inspection.
  if (plist_get_node_type(parsed) != PLIST_DICT) throw shape_error(path, "not a dictionary");

  Profile p;
  p.path = path;
  p.name = text_item(parsed, "Name", path);
  const auto team = team_of(parsed);
  if (!team) return std::nullopt;
  p.team = *team;
  p.app_id = application_identifier(parsed, path);
  p.expiration = date_item(parsed, "ExpirationDate");
  p.creation = date_item(parsed, "CreationDate");
  // For example app_id ABCDE12345.* or the name "iOS Team Provisioning Profile: *" after trimming
  // marks a wildcard.
  p.is_wildcard = ends_with(p.app_id, ".*") || ends_with(trim(p.name), ": *");
  // The space keeps the end of the name and the start of the app id from forming a match together;
  // app id ABCDE12345.com.example.WebDriverAgentRunner.xctrunner matches once lower-cased.
  p.matches_wda = ascii_lower(p.name + " " + p.app_id).find(WDA_MATCH) != std::string::npos;
  return p;
}

std::optional<Profile> read_profile(const std::string& path) {
  CommandResult r;
  try {
    r = run_command_bytes({"security", "cms", "-D", "-i", path}, CMD_TIMEOUT, std::nullopt,
                          OutputMode::stdout_only);
  } catch (const Failure&) {
    return std::nullopt;
  }
  // A nonzero exit or empty output gives nothing, so parse_profile never receives an empty text
  // from here.
  if (r.timed_out() || *r.status != 0 || r.output.empty()) return std::nullopt;
  return parse_profile(r.output, path);
}

// --- texts --------------------------------------------------------------------------------------

namespace {

// Decodes one code point of valid UTF-8 at `pos` and moves past it.
char32_t next_code_point(std::string_view s, size_t& pos) {
  // Expects valid UTF-8: the lead byte sets the number of continuation bytes (none below 0x80, one
  // below 0xE0, two below 0xF0, else three), and its payload is masked with 0x3F shifted right by
  // that number. For é = C3 A9: extra 1, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos += extra + 1;
  return cp;
}

// Printable as Python counts it: everything but the Unicode "Other" and "Separator" categories,
// except the ASCII space.
bool printable(char32_t cp, std::string_view encoded) {
  // ASCII is decided without the regex: 0x20 through 0x7E are printable, control bytes and DEL are
  // not.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  static const Regex other_or_separator(R"([\p{C}\p{Z}])");
  // Other code points are matched on their UTF-8 bytes against categories C and Z, so a no-break
  // space (U+00A0, Zs) gets escaped.
  return !other_or_separator.search(encoded).has_value();
}

std::string hex_escape(char32_t cp) {
  char buf[16];
  if (cp < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  return buf;
}

}  // namespace

std::string quoted_literal(std::string_view raw) {
  const std::string text = repair_utf8(raw);
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  // Single quotes unless the text holds a single quote and no double quote: it's gives "it's",
  // while a text with both kinds keeps single quotes and escapes each single quote.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    const std::string_view encoded(text.data() + start, pos - start);
    // Only the chosen quote and the backslash get a backslash before them; the other quote kind
    // passes through unchanged.
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += encoded;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!printable(cp, encoded)) {
      out += hex_escape(cp);
    } else {
      out += encoded;
    }
  }
  out += quote;
  return out;
}

std::string utc_date(UtcTime t) {
  // Floored to whole days, so a time just before midnight stays on its own date.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string expiry_iso(UtcTime t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  // What remains after the day; with microsecond input the fraction lands in subseconds.
  const std::chrono::hh_mm_ss clock{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d", utc_date(t).c_str(),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = buf;
  // Printed only when nonzero, always six digits: 500000 microseconds gives .500000.
  if (const auto micros = clock.subseconds().count(); micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(micros));
    out += buf;
  }
  return out + "+00:00";
}

// --- the discovery log and the choice ------------------------------------------------------------

void DiscoveryLog::add(std::string line) {
  // Echoed before the move, since line is moved from in the next step.
  print_line("[signing] " + line);
  lines_.push_back(std::move(line));
}

namespace {

// A profile without an expiration is never valid, and one that expires exactly at now is already
// invalid.
bool valid_at(const Profile& p, UtcTime now) {
  return p.expiration.has_value() && *p.expiration > now;
}

// An absent date sorts below every present one.
using SortKey = std::optional<UtcTime>;

SortKey expiry_key(const Profile& p) {
  return p.expiration;
}

SortKey issue_key(const Profile& p) {
  // Falls back to the expiry, so a profile without a creation date still ranks by when it expires.
  return p.creation ? p.creation : p.expiration;
}

// The candidate with the greatest key; the first listed among equals.
const Profile* greatest(const std::vector<const Profile*>& candidates,
                        SortKey (*key)(const Profile&)) {
  const Profile* best = nullptr;
  for (const Profile* p : candidates) {
    // The strict > keeps the earlier candidate on ties, and an empty optional compares below any
    // date, so a dated profile beats an undated one.
    if (best == nullptr || key(*p) > key(*best)) best = p;
  }
  return best;
}

template <typename Keep>
std::vector<const Profile*> candidates(const std::vector<Profile>& profiles, Keep keep) {
  std::vector<const Profile*> out;
  for (const Profile& p : profiles) {
    // Pointers into profiles stay valid only while that vector is unchanged.
    if (keep(p)) out.push_back(&p);
  }
  return out;
}

}  // namespace

std::optional<Selection> select_profile(const std::vector<Profile>& profiles, UtcTime now,
                                        DiscoveryLog& log) {
  const auto named = candidates(profiles, [](const Profile& p) { return p.matches_wda; });
  // WDA-named profiles win even when expired, ranked by latest expiry.
  if (!named.empty()) return Selection{greatest(named, expiry_key), "name", std::nullopt};

  auto wildcards =
      candidates(profiles, [&](const Profile& p) { return p.is_wildcard && valid_at(p, now); });
  // Only when no wildcard is valid are expired wildcards taken, so an expired wildcard can still
  // be chosen and then graded expired.
  if (wildcards.empty()) {
    wildcards = candidates(profiles, [](const Profile& p) { return p.is_wildcard; });
  }
  if (!wildcards.empty()) {
    log.add("no WDA-named profile; falling back to wildcard");
    const Profile* chosen = greatest(wildcards, issue_key);
    return Selection{chosen, "wildcard",
                     "No WebDriverAgentRunner-specific profile found \u2014 using the team "
                     "wildcard profile (" +
                         chosen->app_id + "), which signs WebDriverAgent."};
  }

  const auto valid = candidates(profiles, [&](const Profile& p) { return valid_at(p, now); });
  if (!valid.empty()) {
    log.add("no WDA/wildcard profile; falling back to newest valid profile");
    return Selection{greatest(valid, issue_key), "fallback",
                     "No WebDriverAgent or wildcard profile found \u2014 showing the most "
                     "recently-issued valid profile as a best guess. If WebDriverAgent is "
                     "running, this is likely the one signing it."};
  }
  return std::nullopt;
}

Grade grade_profile(const Profile& profile, UtcTime now) {
  // Without an expiry the profile grades expired and carries no day count.
  if (!profile.expiration) return {ProfileState::expired, std::nullopt};
  // Counted in fractional days: 36 hours left gives 1.5, so warn with days_remaining 1; 8 days
  // gives ok; 12 hours past gives -0.5, expired with days_remaining 0.
  const double days = std::chrono::duration<double>(*profile.expiration - now).count() / 86400.0;
  const ProfileState state = days <= 0           ? ProfileState::expired
                             : days > GREEN_DAYS ? ProfileState::ok
                                                 : ProfileState::warn;
  return {state, static_cast<int64_t>(days)};  // the cast truncates toward zero
}

std::string found_line(const Profile& p, UtcTime now) {
  // A profile that both matches WDA and is a wildcard is tagged WDA-match.
  const char* tag = p.matches_wda ? "WDA-match" : p.is_wildcard ? "wildcard" : "other";
  return std::string("  found [") + tag + "] name=" + quoted_literal(p.name) +
         " app-id=" + p.app_id + " exp=" + (p.expiration ? utc_date(*p.expiration) : "no-expiry") +
         " (" + (valid_at(p, now) ? "valid" : "EXPIRED") + ")";
}

// --- the inspection -----------------------------------------------------------------------------

namespace {

// The profile files directly in `dir`, in the order the file system lists them.
std::vector<fs::path> profile_files(const std::string& dir) {
  std::vector<fs::path> files;
  // The throwing form of directory_iterator; get_signing_status checks is_directory first.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Hidden entries are skipped even when they end in .mobileprovision.
    if (!starts_with(name, ".") && ends_with(name, ".mobileprovision")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

}  // namespace

SigningStatus get_signing_status(const std::vector<std::string>& dirs) {
  DiscoveryLog log;
  // Identities are listed before any profile is read; a ValueError from find_identities ends the
  // whole inspection.
  const IdentityListing identities = find_identities();

  std::vector<Profile> profiles;
  for (const std::string& dir : dirs) {
    std::error_code ec;
    // A missing folder is logged and skipped instead of failing the inspection.
    if (!fs::is_directory(dir, ec)) {
      log.add("dir not present: " + dir);
      continue;
    }
    const auto files = profile_files(dir);
    log.add("scanning " + std::to_string(files.size()) + " profile(s) in " + dir);
    for (const fs::path& file : files) {
      // Profiles that read_profile rejects are logged and skipped; a TypeError from parse_profile
      // is not caught here.
      if (auto p = read_profile(file.string())) {
        profiles.push_back(std::move(*p));
      } else {
        log.add("  unreadable, skipped: " + file.filename().string());
      }
    }
  }

  // Taken once and floored to UtcTime's precision, so the found lines, the selection and the grade
  // all judge against the same instant.
  const UtcTime now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  for (const Profile& p : profiles) log.add(found_line(p, now));

  SigningStatus status;
  status.identities = identities.names;
  // Needs both a listing that ran and at least one name.
  status.identities_ok = identities.ok && !identities.names.empty();
  status.profile_dirs = dirs;
  status.profile_count = profiles.size();

  const auto chosen = select_profile(profiles, now, log);
  if (!chosen) {
    log.add("no usable profile found");
    // The log is copied at both exits, so a status without a choice still shows why.
    status.discovery_log = log.lines();
    return status;
  }
  // Still a pointer into profiles, alive here; ChosenProfile below copies the Profile so the
  // status does not point into this local vector.
  const Profile& p = *chosen->profile;
  const Grade grade = grade_profile(p, now);
  log.add("selected via " + chosen->matched_by + ": team=" + quoted_literal(p.team) + " name=" +
          quoted_literal(p.name) + " state=" + std::string(wire_text(PROFILE_STATES, grade.state)));
  status.chosen = ChosenProfile{p, grade, chosen->matched_by, chosen->note};
  status.discovery_log = log.lines();
  return status;
}

}  // namespace tavro
