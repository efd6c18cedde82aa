/*
 * Reads, checks and stores the panel's phones: phone FIRST_PHONE is built from the settings and
 * the keep-alive flag, and every other phone from an entry of the flag `phones`. Readers parse the
 * stored list through other_phone and drop entries that could not be driven. Writers start again
 * from the raw stored list, so those entries survive every save. save_phone turns a record into a
 * Phone and checks its UDID and ports against the phones read at its start. It writes only once
 * every check has passed, and it holds phones_mutex from that read to the write, as the other
 * writers of the list do.
 */
#include "settings/phones.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/errors.hpp"
#include "base/rig.hpp"
#include "base/text.hpp"
#include "settings/flags.hpp"

namespace tavro {

namespace {

constexpr const char* kPhones = "phones";
// The highest id handed out so far; last_id still raises it past any larger numeric id found in
// the list.
constexpr const char* kLastId = "phone_last_id";
// A stored port outside this range reads as missing, which drops that entry from the phones; a
// typed one is refused.
constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;

// Serialises the saves and removals of phones (the store serialises only single writes).
std::mutex phones_mutex;

std::string default_name(const std::string& id) {
  return "Phone " + id;
}

// The cast to unsigned char keeps bytes above 0x7F from reaching isxdigit as negative values.
bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Unlike port_member, a bad stored port gives nothing instead of raising, so one hand-edited entry
// cannot stop every read.
std::optional<int> stored_port(const Json& entry, const char* member) {
  auto it = entry.find(member);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t port = it->get<int64_t>();
  if (port < kLowestPort || port > kHighestPort) return std::nullopt;
  return static_cast<int>(port);
}

// An absent or non-text member reads as empty, which other_phone treats as missing.
std::string stored_text(const Json& entry, const char* member) {
  auto it = entry.find(member);
  return it != entry.end() && it->is_string() ? trim(it->get_ref<const std::string&>()) : "";
}

// A stored entry of another phone, or nothing for one the program could not drive (a hand edit
// that lost its UDID or ports): it is left in the file and shown nowhere.
std::optional<Phone> other_phone(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  Phone p;
  p.id = stored_text(entry, "id");
  p.udid = stored_text(entry, "udid");
  const auto wda = stored_port(entry, "wda_port");
  const auto stream = stored_port(entry, "stream_port");
  // An entry claiming FIRST_PHONE's id is skipped here; phone 1 is always built by first_phone
  // instead.
  if (p.id.empty() || p.id == FIRST_PHONE || p.udid.empty() || !wda || !stream) return std::nullopt;
  p.wda_port = *wda;
  p.stream_port = *stream;
  p.name = stored_text(entry, "name");
  if (p.name.empty()) p.name = default_name(p.id);
  // A missing keep_alive reads as off; any other value goes by its JSON truth.
  p.keep_alive = json_truth(entry.value("keep_alive", Json(false)));
  return p;
}

bool is_first(const Json& entry) {
  return entry.is_object() && stored_text(entry, "id") == FIRST_PHONE;
}

// A missing flag, or a stored value that is not an array, reads as an empty list, which leaves
// phone 1 alone.
Json stored_list(const SettingsStore& store) {
  Json list = store.get_flag(kPhones, Json::array());
  return list.is_array() ? list : Json::array();
}

Phone first_phone(const SettingsStore& store, const Json& list) {
  Phone p;
  p.id = FIRST_PHONE;
  // There is no break: when several entries claim phone 1, the last one's name wins, and an empty
  // name falls back to the default.
  for (const Json& entry : list) {
    if (is_first(entry)) p.name = stored_text(entry, "name");
  }
  if (p.name.empty()) p.name = default_name(p.id);
  // The UDID and ports come from the settings and the rig constants, never from the list.
  p.udid = store.load_settings().udid;
  p.wda_port = WDA_PORT;
  p.stream_port = MJPEG_PORT;
  p.keep_alive = read_keep_alive(store);
  return p;
}

std::vector<Phone> phones_in(const SettingsStore& store, const Json& list) {
  std::vector<Phone> phones{first_phone(store, list)};
  for (const Json& entry : list) {
    if (auto p = other_phone(entry)) phones.push_back(std::move(*p));
  }
  return phones;
}

// --- checking a record ---

std::optional<std::string> text_member(const Json& record, const char* member) {
  auto it = record.find(member);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw type_error(std::string(member) + " must be a text, not " + it->type_name());
  }
  return trim(it->get_ref<const std::string&>());
}

// A port out of range is a PhoneRefused in the user's words, not a type error; e.g. 80 is refused,
// while 1024 and 65535 pass.
std::optional<int> port_member(const Json& record, const char* member) {
  auto it = record.find(member);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) {
    throw type_error(std::string(member) + " must be a whole number, not " + it->type_name());
  }
  const int64_t port = it->get<int64_t>();
  if (port < kLowestPort || port > kHighestPort) {
    throw PhoneRefused("Port " + std::to_string(port) + " cannot be used: a phone’s ports are " +
                       std::to_string(kLowestPort) + "–" + std::to_string(kHighestPort) + ".");
  }
  return static_cast<int>(port);
}

const Phone* phone_with_port(const std::vector<Phone>& phones, int port,
                             const std::string& not_id) {
  for (const Phone& p : phones) {
    // Either port of a phone matches, so a candidate WDA port equal to another phone's stream port
    // counts as taken; an empty `not_id` checks every phone.
    if (p.id != not_id && (p.wda_port == port || p.stream_port == port)) return &p;
  }
  return nullptr;
}

void refuse_taken_port(const std::vector<Phone>& phones, int port, const std::string& id) {
  if (const Phone* other = phone_with_port(phones, port, id)) {
    throw PhoneRefused("Port " + std::to_string(port) + " is already " + other->name +
                       "’s — choose another.");
  }
}

void refuse_taken_udid(const std::vector<Phone>& phones, const std::string& udid,
                       const std::string& id) {
  for (const Phone& p : phones) {
    // ASCII case is folded, so the same UDID in upper and in lower case counts as one UDID.
    if (p.id != id && ascii_lower(p.udid) == ascii_lower(udid)) {
      throw PhoneRefused("That UDID is already " + p.name + "’s.");
    }
  }
}

// The first pair (8100 + n, 9100 + n) from n = 1 that no phone has and nothing listens on.
std::pair<int, int> next_free_ports(const std::vector<Phone>& phones, const PortTaken& taken) {
  // Both ports move together with n. E.g. if one phone holds WDA_PORT + 1 and taken() reports
  // MJPEG_PORT + 2, then n = 1 and n = 2 are skipped and n = 3 is returned. The loop stops before
  // the stream port would pass 65535.
  for (int n = 1; MJPEG_PORT + n <= kHighestPort; ++n) {
    const int wda = WDA_PORT + n;
    const int stream = MJPEG_PORT + n;
    if (phone_with_port(phones, wda, "") || phone_with_port(phones, stream, "")) continue;
    // Listening ports are probed only for pairs no phone has, so taken() runs as little as
    // possible.
    if (taken(wda) || taken(stream)) continue;
    return {wda, stream};
  }
  throw PhoneRefused("No free pair of ports is left for another phone — type two ports.");
}

int64_t last_id(const SettingsStore& store, const std::vector<Phone>& phones) {
  // A missing or non-integer counter reads as 1.
  const Json stored = store.get_flag(kLastId, 1);
  int64_t last = stored.is_number_integer() ? stored.get<int64_t>() : 1;
  // Ids above the counter (a hand edit) still count, so no id is given twice.
  for (const Phone& p : phones) {
    // The 17-digit limit keeps std::stoll within int64 range, and ids with other characters are
    // ignored. E.g. counter 3 with phones 1, 2 and 7 gives 7, so the next id is 8.
    if (!p.id.empty() && std::all_of(p.id.begin(), p.id.end(), ::isdigit) && p.id.size() < 18) {
      last = std::max<int64_t>(last, std::stoll(p.id));
    }
  }
  return last;
}

Json entry_of(const Phone& p) {
  return Json{{"id", p.id},
              {"name", p.name},
              {"udid", p.udid},
              {"wda_port", p.wda_port},
              {"stream_port", p.stream_port},
              {"keep_alive", p.keep_alive}};
}

// `list` with the entry of `id` replaced by `entry` (or appended when it has none).
Json with_entry(Json list, const std::string& id, Json entry) {
  // Only the first entry with that id is replaced.
  for (Json& e : list) {
    if (e.is_object() && stored_text(e, "id") == id) {
      e = std::move(entry);
      return list;
    }
  }
  list.push_back(std::move(entry));
  return list;
}

Phone save_first(const SettingsStore& store, Phone phone, const Json& record,
                 const std::vector<Phone>& phones, const std::optional<std::string>& name,
                 const std::function<void(const std::string&)>& save_udid) {
  const auto wda = port_member(record, "wda_port");
  const auto stream = port_member(record, "stream_port");
  // Phone 1's ports may be restated but never changed; a record that leaves them out passes.
  if ((wda && *wda != WDA_PORT) || (stream && *stream != MJPEG_PORT)) {
    throw PhoneRefused("Phone 1 keeps ports " + std::to_string(WDA_PORT) + " and " +
                       std::to_string(MJPEG_PORT) + ": the rig’s tools reach it there.");
  }
  // A name given blank resets to the default; no name at all leaves the stored one.
  if (name) phone.name = name->empty() ? default_name(phone.id) : *name;
  refuse_taken_udid(phones, phone.udid, phone.id);
  // Phone 1's entry is rewritten with its id and name alone, so any other members it held are
  // dropped. Its UDID goes out through save_udid only after the list is written.
  store.set_flag(kPhones, with_entry(stored_list(store), phone.id,
                                     Json{{"id", phone.id}, {"name", phone.name}}));
  save_udid(phone.udid);
  return phone;
}

}  // namespace

Json Phone::to_json() const {
  return entry_of(*this);
}

bool udid_well_formed(const std::string& udid) {
  // E.g. 40 hex digits pass; 25 characters pass only with the dash at index 8 and hex digits
  // everywhere else; any other length fails.
  if (udid.size() == 40) return std::all_of(udid.begin(), udid.end(), is_hex);
  if (udid.size() != 25 || udid[8] != '-') return false;
  for (size_t i = 0; i < udid.size(); ++i) {
    if (i != 8 && !is_hex(udid[i])) return false;
  }
  return true;
}

std::vector<Phone> read_phones(const SettingsStore& store) {
  return phones_in(store, stored_list(store));
}

Phone find_phone(const SettingsStore& store, const std::string& id) {
  for (Phone& p : read_phones(store)) {
    if (p.id == id) return std::move(p);
  }
  throw PhoneRefused("There is no phone " + id + ".");
}

Phone save_phone(const SettingsStore& store, const Json& record, const PortTaken& taken,
                 const std::function<void(const std::string& udid)>& save_udid) {
  // From the read of the list to its write: two saves at once would give one id twice.
  const std::lock_guard<std::mutex> lock(phones_mutex);
  if (!record.is_object()) {
    throw type_error(std::string("a phone must be an object, not ") + record.type_name());
  }
  // Every check below compares against this list, read under the lock, so it cannot go stale
  // before the write.
  const std::vector<Phone> phones = read_phones(store);
  const auto id = text_member(record, "id");
  const auto name = text_member(record, "name");
  const auto udid = text_member(record, "udid");
  Phone phone;
  // A blank id counts as none, and the record becomes a new phone with the next id. A known id
  // starts from its stored phone; an unknown one raises PhoneRefused.
  if (id && !id->empty()) {
    phone = find_phone(store, *id);
  } else {
    phone.id = std::to_string(last_id(store, phones) + 1);
  }
  if (udid) phone.udid = *udid;
  // A phone's UDID is checked when one is given: renaming phone 1 keeps whatever the settings
  // hold, as Settings stores it.
  if (phone.udid.empty()) throw PhoneRefused("Type the phone’s UDID.");
  if (udid && !udid_well_formed(phone.udid)) {
    throw PhoneRefused("“" + phone.udid +
                       "” is not a UDID: a phone’s UDID is 8 hexadecimal digits, a dash and 16 "
                       "more, or 40 hexadecimal digits.");
  }
  // Phone 1 leaves here, before the port handling that applies to the other phones.
  if (phone.id == FIRST_PHONE) return save_first(store, phone, record, phones, name, save_udid);

  // Stored phones always have a WDA port of at least 1024, so zero means the phone was built for
  // this record.
  const bool is_new = phone.wda_port == 0;
  if (name) phone.name = *name;
  if (phone.name.empty()) phone.name = default_name(phone.id);
  const auto wda = port_member(record, "wda_port");
  const auto stream = port_member(record, "stream_port");
  // Ports are chosen only for a new phone that names neither. E.g. a new phone with only wda_port
  // 8200 keeps stream port 0 and is refused below, while an existing phone may change one port
  // alone.
  if (is_new && !wda && !stream) {
    std::tie(phone.wda_port, phone.stream_port) = next_free_ports(phones, taken);
  } else {
    if (wda) phone.wda_port = *wda;
    if (stream) phone.stream_port = *stream;
    if (phone.wda_port == 0 || phone.stream_port == 0) {
      throw PhoneRefused("Type both ports of the new phone, or neither to have them chosen.");
    }
  }
  if (phone.wda_port == phone.stream_port) {
    throw PhoneRefused("The WebDriverAgent port and the stream port must differ.");
  }
  // Every refusal comes before the write below, so a refused save stores nothing.
  refuse_taken_udid(phones, phone.udid, phone.id);
  refuse_taken_port(phones, phone.wda_port, phone.id);
  refuse_taken_port(phones, phone.stream_port, phone.id);

  // The list is read raw again, so entries read_phones skipped stay in the file.
  store.set_flag(kPhones, with_entry(stored_list(store), phone.id, entry_of(phone)));
  // Only a new phone advances the counter, so ids already given stay used.
  if (is_new) store.set_flag(kLastId, std::stoll(phone.id));
  return phone;
}

void save_phone_keep_alive(const SettingsStore& store, const std::string& id, bool on) {
  // Phone 1's switch is its own flag and does not touch the list, so no list lock is taken.
  if (id == FIRST_PHONE) {
    write_keep_alive(store, on);
    return;
  }
  const std::lock_guard<std::mutex> lock(phones_mutex);
  // Called only to raise PhoneRefused for an unknown id; the phone it returns is not used.
  find_phone(store, id);
  // The entry keeps whatever else it holds; only the switch changes.
  Json list = stored_list(store);
  for (Json& e : list) {
    // There is no break, so every entry with that id gets the switch.
    if (e.is_object() && stored_text(e, "id") == id) e["keep_alive"] = on;
  }
  store.set_flag(kPhones, list);
}

void remove_phone(const SettingsStore& store, const std::string& id) {
  const std::lock_guard<std::mutex> lock(phones_mutex);
  // Phone 1 is refused before the lookup, so the message gives this reason and not a missing
  // phone.
  if (id == FIRST_PHONE) {
    throw PhoneRefused("Phone 1 cannot be removed: it is the phone the settings name.");
  }
  find_phone(store, id);
  // Rebuilt from the raw list: entries the readers skip are kept, and every entry with this id is
  // left out.
  Json kept = Json::array();
  for (Json& e : stored_list(store)) {
    if (!(e.is_object() && stored_text(e, "id") == id)) kept.push_back(std::move(e));
  }
  store.set_flag(kPhones, kept);
}

}  // namespace tavro
