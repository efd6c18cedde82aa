// The flags the program keeps in the settings file, each named and read in one place. The
// readers apply the defaults a missing or odd stored value gets; the writers return what they
// stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/json_value.hpp"
#include "base/wire.hpp"
#include "settings/settings_store.hpp"

namespace tavro {

// The frames per second the live preview offers, and the one it takes when none of them is
// stored; the page offers the same through its vocabulary module.
inline constexpr std::array<int64_t, 3> PREVIEW_RATES{1, 2, 5};
inline constexpr int64_t DEFAULT_PREVIEW_RATE = 2;

// The live preview: on or off, and frames per second (one of PREVIEW_RATES; anything else reads
// as DEFAULT_PREVIEW_RATE).
struct PreviewPrefs {
  bool enabled = false;
  int64_t rate = DEFAULT_PREVIEW_RATE;
};
// The rate as the page may give it: raises for a value that is not an integer, and falls back
// to DEFAULT_PREVIEW_RATE for an integer the page does not offer.
int64_t preview_rate(const Json& value);
PreviewPrefs read_preview_prefs(const SettingsStore& store);
void write_preview_prefs(const SettingsStore& store, const PreviewPrefs& prefs);

// Where the live preview's pictures come from: the phone's screen stream, or screenshots taken
// at the preview's rate. A stored value that names neither reads as the stream.
enum class PreviewSource { stream, screenshots };
inline constexpr std::array<WireName<PreviewSource>, 2> PREVIEW_SOURCES{{
    {PreviewSource::stream, "stream"},
    {PreviewSource::screenshots, "screenshots"},
}};
PreviewSource read_preview_source(const SettingsStore& store);
void write_preview_source(const SettingsStore& store, PreviewSource source);

// Keep the phone link up (off unless the user switched it on).
bool read_keep_alive(const SettingsStore& store);
void write_keep_alive(const SettingsStore& store, bool on);

// Desktop notifications while the panel is out of sight (on unless the user switched them off).
bool read_notifications(const SettingsStore& store);
void write_notifications(const SettingsStore& store, bool on);

// The poster's preferences exactly as stored (an empty object when there are none).
Json read_poster_prefs(const SettingsStore& store);
Json write_poster_prefs(const SettingsStore& store, const Json& prefs);

// The last ad finder run's record, or null.
Json read_last_ad_run(const SettingsStore& store);
Json write_last_ad_run(const SettingsStore& store, const Json& record);

// The user said the phone's ad settings are done (truth of the stored value). Phone 1's mark is
// the flag `ad_settings_done`; another phone's is its id's member of `ad_settings_done_phones`.
bool read_ad_settings_done(const SettingsStore& store);
void write_ad_settings_done(const SettingsStore& store, bool done);
bool read_ad_settings_done(const SettingsStore& store, const std::string& phone);
void write_ad_settings_done(const SettingsStore& store, const std::string& phone, bool done);

// The per-day counts of days that are over, as last stored (null when none), and the next ones.
Json read_daily_counts(const SettingsStore& store);
void write_daily_counts(const SettingsStore& store, const Json& kept);

// The outcome of the last setup check run, a record that nothing reads back: `setup_passed`
// (check id -> passed), then `setup_complete`, as two writes.
void write_setup_outcome(const SettingsStore& store, const Json& passed, bool complete);

}  // namespace tavro
