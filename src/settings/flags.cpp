/*
 * Typed readers and writers for single flags in the settings store, each tying one key to a value
 * and a default. Readers turn stored JSON into the type the caller expects and fall back to the
 * default when the value is absent or unusable. Writers store the value as given. The ad-settings
 * mark keeps phone 1 under a flag of its own and every other phone in one shared object. That
 * object is changed under a mutex, so concurrent marks do not overwrite each other.
 */
#include "settings/flags.hpp"

#include <algorithm>
#include <mutex>

#include "base/rig.hpp"

namespace tavro {

namespace {

// The store's key names. Renaming one leaves values already stored under the old name unread.
constexpr const char* kPreviewEnabled = "preview_enabled";
constexpr const char* kPreviewRate = "preview_rate";
constexpr const char* kPreviewSource = "preview_source";
constexpr const char* kKeepAlive = "keep_alive";
constexpr const char* kNotifications = "notifications";
constexpr const char* kPosterPrefs = "poster_prefs";
constexpr const char* kLastAdRun = "last_ad_run";
constexpr const char* kAdSettingsDone = "ad_settings_done";
constexpr const char* kAdSettingsDonePhones = "ad_settings_done_phones";
constexpr const char* kSetupPassed = "setup_passed";
constexpr const char* kSetupComplete = "setup_complete";
constexpr const char* kDailyCounts = "daily_counts";

}  // namespace

int64_t preview_rate(const Json& value) {
  const int64_t rate = json_integer(value);
  // A stored value whose integer reading is not among PREVIEW_RATES falls back to
  // DEFAULT_PREVIEW_RATE, so callers only ever see an offered rate.
  const bool offered =
      std::find(PREVIEW_RATES.begin(), PREVIEW_RATES.end(), rate) != PREVIEW_RATES.end();
  return offered ? rate : DEFAULT_PREVIEW_RATE;
}

PreviewPrefs read_preview_prefs(const SettingsStore& store) {
  return {json_truth(store.get_flag(kPreviewEnabled, false)),
          preview_rate(store.get_flag(kPreviewRate, DEFAULT_PREVIEW_RATE))};
}

void write_preview_prefs(const SettingsStore& store, const PreviewPrefs& prefs) {
  store.set_flag(kPreviewEnabled, prefs.enabled);
  store.set_flag(kPreviewRate, prefs.rate);
}

PreviewSource read_preview_source(const SettingsStore& store) {
  const Json stored = store.get_flag(kPreviewSource, Json(nullptr));
  // A value that is not a text, or a name not in PREVIEW_SOURCES, reads as stream.
  if (!stored.is_string()) return PreviewSource::stream;
  return from_wire(PREVIEW_SOURCES, stored.get<std::string>()).value_or(PreviewSource::stream);
}

void write_preview_source(const SettingsStore& store, PreviewSource source) {
  store.set_flag(kPreviewSource, std::string(wire_text(PREVIEW_SOURCES, source)));
}

bool read_keep_alive(const SettingsStore& store) {
  return json_truth(store.get_flag(kKeepAlive, false));
}

void write_keep_alive(const SettingsStore& store, bool on) {
  store.set_flag(kKeepAlive, on);
}

bool read_notifications(const SettingsStore& store) {
  // Notifications default to on when never set, unlike the keep-alive switch.
  return json_truth(store.get_flag(kNotifications, true));
}

void write_notifications(const SettingsStore& store, bool on) {
  store.set_flag(kNotifications, on);
}

Json read_poster_prefs(const SettingsStore& store) {
  // Returned as stored; effective_poster_prefs is where the defaults are filled in.
  return store.get_flag(kPosterPrefs, Json::object());
}

Json write_poster_prefs(const SettingsStore& store, const Json& prefs) {
  return store.set_flag(kPosterPrefs, prefs);
}

Json read_last_ad_run(const SettingsStore& store) {
  // Null when no ad run has been recorded.
  return store.get_flag(kLastAdRun, nullptr);
}

Json write_last_ad_run(const SettingsStore& store, const Json& record) {
  return store.set_flag(kLastAdRun, record);
}

bool read_ad_settings_done(const SettingsStore& store) {
  return json_truth(store.get_flag(kAdSettingsDone, false));
}

void write_ad_settings_done(const SettingsStore& store, bool done) {
  store.set_flag(kAdSettingsDone, done);
}

bool read_ad_settings_done(const SettingsStore& store, const std::string& phone) {
  // Phone 1 reads the single flag. Other phones are looked up in the per-phone object, where a
  // missing phone or a stored value that is not an object reads as not done.
  if (phone == FIRST_PHONE) return read_ad_settings_done(store);
  const Json marks = store.get_flag(kAdSettingsDonePhones, Json::object());
  return marks.is_object() && json_truth(marks.value(phone, Json(false)));
}

void write_ad_settings_done(const SettingsStore& store, const std::string& phone, bool done) {
  if (phone == FIRST_PHONE) return write_ad_settings_done(store, done);
  // One mark changes; the read and the write are one step, so two phones marked at once both
  // keep their marks.
  static std::mutex marks_mutex;
  std::lock_guard<std::mutex> lock(marks_mutex);
  Json marks = store.get_flag(kAdSettingsDonePhones, Json::object());
  // A stored value that is not an object is replaced, which drops whatever it held.
  if (!marks.is_object()) marks = Json::object();
  marks[phone] = done;
  store.set_flag(kAdSettingsDonePhones, marks);
}

Json read_daily_counts(const SettingsStore& store) {
  return store.get_flag(kDailyCounts, nullptr);
}

void write_daily_counts(const SettingsStore& store, const Json& kept) {
  store.set_flag(kDailyCounts, kept);
}

void write_setup_outcome(const SettingsStore& store, const Json& passed, bool complete) {
  // Two separate store calls: passed is stored as given, while complete is a plain boolean.
  store.set_flag(kSetupPassed, passed);
  store.set_flag(kSetupComplete, complete);
}

}  // namespace tavro
