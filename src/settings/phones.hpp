// The phones this Mac drives. Phone "1" is the phone the settings name: its UDID is the `udid`
// setting, its ports on this Mac are the rig's (8100 and 9100) and its keep-alive is the
// `keep_alive` flag; it always exists and cannot be removed. Every other phone is an entry of
// the flag `phones`, which also keeps phone 1's name. Ids are texts of increasing numbers and
// are never given twice, so a log line naming a removed phone never names a new one.
//
// Saving checks a record whole before anything is written, so a refusal stores nothing; the
// refusals are in the user's words (PhoneRefused).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "base/rig.hpp"
#include "settings/settings_store.hpp"

namespace tavro {

struct Phone {
  std::string id;
  std::string name;
  std::string udid;
  int wda_port = 0;     // this Mac's end of the forward to WebDriverAgent (the phone's 8100)
  int stream_port = 0;  // this Mac's end of the forward to its screen stream (the phone's 9100)
  bool keep_alive = false;
  Json to_json() const;
};

// A save or a removal the user has to change; what() says why in their words.
class PhoneRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every phone, phone 1 first, then the others in the order they were added.
std::vector<Phone> read_phones(const SettingsStore& store);
// The phone with `id`; PhoneRefused when there is none.
Phone find_phone(const SettingsStore& store, const std::string& id);

// Whether something on this Mac already listens on a port, for choosing a new phone's ports.
using PortTaken = std::function<bool(int port)>;

// Stores `record` — {id?, name, udid, wda_port?, stream_port?} — and returns the phone as
// stored. Without an id it is a new phone, which gets the next free pair of ports (8101/9101,
// 8102/9102, … skipping those of other phones and those `taken` reports) unless the record
// names its own. Phone 1's UDID is written to the `udid` setting through `save_udid`. Raises
// PhoneRefused for a UDID of neither form, a UDID or port another phone has, a port outside
// 1024–65535 or equal to the phone's other port, a change of phone 1's ports, an unknown id;
// TypeError for members of the wrong type.
Phone save_phone(const SettingsStore& store, const Json& record, const PortTaken& taken,
                 const std::function<void(const std::string& udid)>& save_udid);

// Stores a phone's keep-alive switch: phone 1's is the `keep_alive` flag, another's its entry's
// `keep_alive`. PhoneRefused for an unknown id.
void save_phone_keep_alive(const SettingsStore& store, const std::string& id, bool on);

// Removes a phone other than phone 1; PhoneRefused for phone 1 or an unknown id.
void remove_phone(const SettingsStore& store, const std::string& id);

// Whether `udid` has one of the two forms phones have: 8 hexadecimal digits, "-", 16 more (25
// characters, newer phones), or 40 hexadecimal digits (older ones).
bool udid_well_formed(const std::string& udid);

}  // namespace tavro
