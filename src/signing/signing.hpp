// The signing inspection: which code-signing identities the Mac holds and which provisioning
// profile most likely signs WebDriverAgent, how long it has left, and how it was chosen.
//
// Nothing is configured or cached: every inspection lists the identities with `security
// find-identity` and decodes every profile file with `security cms -D`. With automatic signing
// on a personal team WebDriverAgent is signed by the team's wildcard profile, so the choice
// falls back from a profile naming WebDriverAgentRunner to a wildcard one to the newest valid
// one, and a discovery log (echoed to standard output with "[signing] ") says why.
//
// The parsers, the selection and the grading are pure functions of their inputs; only
// `find_identities`, `read_profile` and `get_signing_status` run commands.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/wire.hpp"

namespace tavro {

// Lower-case text whose presence in a profile's name or application id marks WebDriverAgent's.
inline constexpr const char* WDA_MATCH = "webdriveragentrunner";
// Time limit of each `security` command.
inline constexpr std::chrono::seconds CMD_TIMEOUT{5};
// A profile with more than this many days left is "ok"; with fewer, "warn".
inline constexpr int GREEN_DAYS = 7;

using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// PROFILE_DIRS: where profiles live under `home` (older Xcode first, then newer), in scan order.
std::vector<std::string> profile_dirs(const std::string& home);

// One readable provisioning profile.
struct Profile {
  std::string path;
  std::string name;    // Name
  std::string team;    // TeamName, else the first TeamIdentifier
  std::string app_id;  // Entitlements › application-identifier
  std::optional<UtcTime> expiration;
  std::optional<UtcTime> creation;
  bool is_wildcard = false;  // app id "….*", or a name ending in ": *"
  bool matches_wda = false;  // WDA_MATCH in the lower-cased "{name} {app_id}"
};

// --- pure parts -------------------------------------------------------------------------------

// Identity names in `security find-identity` output: the quoted name after each fingerprint,
// or, in a listing without fingerprints, every double-quoted text. Duplicates stay.
std::vector<std::string> parse_identities(std::string_view listing);

// The profile record of a decoded profile (an XML or binary property list) found at `path`.
// Nothing when `decoded` is empty or not a property list, or when the key the team is read
// from (TeamName, else TeamIdentifier and its first entry) holds another kind. A property list
// of another unexpected shape (not a dictionary; Name, Entitlements or its
// application-identifier of another kind) raises a TypeError naming the file.
std::optional<Profile> parse_profile(std::string_view decoded, const std::string& path);

// A text as the discovery log writes names and teams: in single quotes (double quotes when it
// holds a single quote and no double quote), with backslash escapes for the quote, backslash,
// tab, line feed, carriage return and every other character that is not printable.
std::string quoted_literal(std::string_view text);

// "2026-03-04T18:00:00+00:00", with ".ffffff" after the seconds when they have a fraction.
std::string expiry_iso(UtcTime t);
// "2026-03-04"
std::string utc_date(UtcTime t);

// The discovery log: every line is kept and echoed to standard output with "[signing] ".
class DiscoveryLog {
 public:
  void add(std::string line);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

struct Selection {
  const Profile* profile = nullptr;  // points into the list given to `select_profile`
  std::string matched_by;            // "name", "wildcard" or "fallback"
  std::optional<std::string> note;   // why a weaker tier was used; none for "name"
};

// The profile that most likely signs WebDriverAgent, by the three tiers: one that names
// WebDriverAgentRunner (latest expiry, valid or not), else a wildcard one (the valid ones, or
// all when none is; most recently issued), else the most recently issued valid one. Among
// equal keys the one listed first wins. Nothing when no tier has a candidate.
std::optional<Selection> select_profile(const std::vector<Profile>& profiles, UtcTime now,
                                        DiscoveryLog& log);

// How the chosen profile stands; `none` when no profile was chosen.
enum class ProfileState { ok, warn, expired, none };
inline constexpr std::array<WireName<ProfileState>, 4> PROFILE_STATES{{
    {ProfileState::ok, "ok"},
    {ProfileState::warn, "warn"},
    {ProfileState::expired, "expired"},
    {ProfileState::none, "none"},
}};

struct Grade {
  ProfileState state;
  std::optional<int64_t> days_remaining;  // truncated toward zero; none without an expiry
};
Grade grade_profile(const Profile& profile, UtcTime now);

// "  found [WDA-match] name='…' app-id=… exp=2026-03-04 (valid)"
std::string found_line(const Profile& profile, UtcTime now);

// --- what runs commands ------------------------------------------------------------------------

struct IdentityListing {
  bool ok = false;  // the listing ran (its exit status is not looked at)
  std::vector<std::string> names;
};
// `security find-identity -v -p codesigning`. Output that is not UTF-8 raises ValueError.
IdentityListing find_identities();

// `security cms -D -i path`, then `parse_profile`; nothing when the command cannot start,
// times out, fails or prints nothing.
std::optional<Profile> read_profile(const std::string& path);

// The profile that signs WebDriverAgent, as the inspection chose and graded it.
struct ChosenProfile {
  Profile profile;
  Grade grade;
  std::string matched_by;
  std::optional<std::string> note;
};

struct SigningStatus {
  std::vector<std::string> identities;
  bool identities_ok = false;  // the listing ran and named at least one identity
  std::vector<std::string> profile_dirs;
  size_t profile_count = 0;
  std::optional<ChosenProfile> chosen;
  std::vector<std::string> discovery_log;

  ProfileState state() const { return chosen ? chosen->grade.state : ProfileState::none; }
};

// Lists the identities, reads every profile of `dirs` (in order), chooses and grades the one
// that signs WebDriverAgent, and keeps the discovery log.
SigningStatus get_signing_status(const std::vector<std::string>& dirs);

}  // namespace tavro
