// The list of phones (settings/phones.cpp) and its operations (bridge/ops/phones.cpp): phone 1 is
// the settings' phone, new phones get free ports, refusals store nothing, ids are never reused.
#include "settings/phones.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "bridge/operations.hpp"
#include "core/api.hpp"
#include "platform/http_server.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// A UDID in the short shape: eight hexadecimal digits, a dash and sixteen more.
constexpr const char* kNew = "00008030-001A2B3C4D5E802E";
// A UDID in the long shape of forty hexadecimal digits, in mixed case.
constexpr const char* kOld = "0123456789abcdef0123456789ABCDEF01234567";

// Members are built in the order written, so home exists before PATH points at it and the settings
// path is set before the Api is built from it; putting api first would build it from a string not
// yet made.
class PhonesTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv path{"PATH", home.path()};  // no phone tools: nothing here needs them
  std::string settings = home / ".tavro_control.json";
  Api api{settings, home.path(), {}, {0}};

  // Wraps the arguments in a JSON array, as the bridge takes them, and returns only the
  // operation's result.
  Json call(const std::string& name, std::vector<Json> args = {}) {
    return call_operation(api, name, Json(std::move(args))).result;
  }
  // Saves a phone that must be accepted and returns the record as stored, with its id and ports.
  Json add(Json record) {
    const Json r = call("save_phone", {std::move(record)});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["phone"];
  }
};

TEST_F(PhonesTest, PhoneOneIsTheSettingsPhoneAndNewPhonesGetAPortPairEach) {
  const Json first = call("get_phones");
  ASSERT_EQ(first["phones"].size(), 1U);
  // Phone 1 comes from the settings alone: its UDID is the setting's and its ports are 8100 and
  // 9100.
  EXPECT_EQ(first["phones"][0], (Json{{"id", "1"},
                                      {"name", "Phone 1"},
                                      {"udid", api.settings()->udid},
                                      {"wda_port", 8100},
                                      {"stream_port", 9100},
                                      {"keep_alive", false}}));

  // The ports chosen skip what listens on this machine, so only their pairing is certain here
  // (the choice itself is tested with a listener of the test's own below).
  const Json second = add({{"name", " Bench left "}, {"udid", kNew}});
  EXPECT_EQ(second["id"], "2");
  EXPECT_EQ(second["name"], "Bench left");
  EXPECT_EQ(second["udid"], kNew);
  EXPECT_EQ(second["keep_alive"], false);
  // n is the pair's offset from phone 1, so the stream port must be 9100 + n; a phone given 8102
  // must have 9102.
  const int n = second["wda_port"].get<int>() - 8100;
  EXPECT_GE(n, 1);
  EXPECT_EQ(second["stream_port"], 9100 + n);
  const Json third = add({{"udid", kOld}});
  EXPECT_EQ(third["id"], "3");
  EXPECT_EQ(third["name"], "Phone 3") << "a phone without a name is named by its id";
  // The third pair lies above the second, and its two ports are still 1000 apart.
  EXPECT_GT(third["wda_port"].get<int>(), 8100 + n);
  EXPECT_EQ(third["stream_port"].get<int>() - third["wda_port"].get<int>(), 1000);

  // Phone 1's UDID is the setting; its name is kept in the list. A refused save changes neither.
  EXPECT_EQ(call("save_phone", {Json{{"id", "1"}, {"name", "Desk"}, {"udid", kOld}}})["error"],
            "That UDID is already Phone 3’s.");
  // The refused save above, whose UDID is phone 3's, left phone 1's name as it was.
  EXPECT_EQ(call("get_phones")["phones"][0]["name"], "Phone 1");
  add({{"id", "1"}, {"name", "Desk"}});
  // A save of phone 1 with only a UDID writes the settings' UDID, which the Api and the bootstrap
  // both show afterwards.
  add({{"id", "1"}, {"udid", "00008110-00AAAAAAAAAAAAAA"}});
  EXPECT_EQ(api.settings()->udid, "00008110-00AAAAAAAAAAAAAA");
  EXPECT_EQ(call("get_bootstrap")["settings"]["udid"], "00008110-00AAAAAAAAAAAAAA");
  const Json phones = call("get_phones")["phones"];
  ASSERT_EQ(phones.size(), 3U);
  EXPECT_EQ(phones[0]["name"], "Desk") << "a save without a name keeps it";
  EXPECT_EQ(phones[0]["udid"], "00008110-00AAAAAAAAAAAAAA");
}

TEST_F(PhonesTest, RefusalsSayWhyAndStoreNothing) {
  // Two holds 8101 and 9101, which the port cases below run into; the file is read after this save
  // so every refusal can be checked against it.
  add({{"name", "Two"}, {"udid", kNew}, {"wda_port", 8101}, {"stream_port", 9101}});
  const std::string before = slurp(settings);
  // An error of nullptr checks only that the message says "is not a UDID", since those messages
  // quote the text refused.
  struct Case {
    Json record;
    const char* error;
  } cases[] = {
      {{{"udid", "00008030-001A2B3C4D5E802"}},
       "“00008030-001A2B3C4D5E802” is not a UDID: a phone’s UDID is 8 hexadecimal digits, a dash "
       "and 16 more, or 40 hexadecimal digits."},
      {{{"udid", "000080300-01A2B3C4D5E802E"}}, nullptr},        // the dash in the wrong place
      {{{"udid", "00008030-001A2B3C4D5E802G"}}, nullptr},        // not hexadecimal
      {{{"udid", std::string(kOld).substr(1) + "g"}}, nullptr},  // 40, not hexadecimal
      {{{"udid", ""}}, "Type the phone’s UDID."},
      {{{"name", "No UDID"}}, "Type the phone’s UDID."},
      {{{"udid", "00008030-001A2B3C4D5E802e"}}, "That UDID is already Two’s."},
      {{{"udid", kOld}, {"wda_port", 8101}, {"stream_port", 9200}},
       "Port 8101 is already Two’s — choose another."},
      {{{"udid", kOld}, {"wda_port", 9200}, {"stream_port", 9100}},
       "Port 9100 is already Phone 1’s — choose another."},
      {{{"udid", kOld}, {"wda_port", 80}, {"stream_port", 9200}},
       "Port 80 cannot be used: a phone’s ports are 1024–65535."},
      {{{"udid", kOld}, {"wda_port", 9300}, {"stream_port", 65536}},
       "Port 65536 cannot be used: a phone’s ports are 1024–65535."},
      {{{"udid", kOld}, {"wda_port", 9300}, {"stream_port", 9300}},
       "The WebDriverAgent port and the stream port must differ."},
      {{{"udid", kOld}, {"wda_port", 9300}},
       "Type both ports of the new phone, or neither to have them chosen."},
      {{{"id", "1"}, {"wda_port", 8101}},
       "Phone 1 keeps ports 8100 and 9100: the rig’s tools "
       "reach it there."},
      {{{"id", "2"}, {"stream_port", 8101}},
       "The WebDriverAgent port and the stream port must differ."},
      {{{"id", "7"}, {"udid", kOld}}, "There is no phone 7."},
  };
  // The cases show UDIDs compared in any case ("802e" is Two's "802E"), ports kept to 1024–65535,
  // a new phone given both ports or neither, and phone 1's ports fixed.
  for (const Case& c : cases) {
    const Json r = call("save_phone", {c.record});
    EXPECT_EQ(r["ok"], false) << c.record.dump();
    if (c.error) {
      EXPECT_EQ(r["error"], c.error) << c.record.dump();
    } else {
      EXPECT_NE(r["error"].get<std::string>().find("is not a UDID"), std::string::npos)
          << c.record.dump();
    }
  }
  // Values of the wrong JSON type are refused with a message that starts with "TypeError: "; rfind
  // at position 0 tests only the start.
  for (const Json& wrong :
       {Json("x"), Json{{"udid", 5}}, Json{{"udid", kOld}, {"wda_port", "9"}}}) {
    const Json r = call("save_phone", {wrong});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("TypeError: ", 0), 0U) << r.dump();
  }
  // The file is compared byte for byte with the copy read after Two was saved.
  EXPECT_EQ(slurp(settings), before) << "no refusal wrote anything";

  // A phone's own ports are no conflict with itself.
  EXPECT_EQ(add({{"id", "2"}, {"name", "Two"}, {"wda_port", 8101}, {"stream_port", 9101}})["id"],
            "2");
}

// Works on the SettingsStore directly, with the port check and phone 1's UDID writer passed in, so
// the ports in use are the test's own set.
TEST(Phones, NewPortsSkipThoseInUseAndIdsAreNeverGivenTwice) {
  TempDir home;
  SettingsStore store(home / "settings.json", home.path());
  const std::set<int> in_use{8101, 9102};
  const auto taken = [&](int port) { return in_use.count(port) > 0; };
  // Fails the test if any save here reaches phone 1's UDID.
  const auto no_udid = [](const std::string&) { FAIL() << "phone 1 is not saved here"; };
  const Phone a = save_phone(store, {{"udid", kNew}}, taken, no_udid);
  // Trace: offset 1 gives 8101, which is taken; offset 2 gives 9102, which is taken; offset 3
  // gives 8103 and 9103, both free.
  EXPECT_EQ(std::make_pair(a.wda_port, a.stream_port), std::make_pair(8103, 9103))
      << "8101 and 9102 are taken, so the pairs of 1 and 2 are skipped";
  const Phone b = save_phone(store, {{"udid", kOld}}, taken, no_udid);
  EXPECT_EQ(b.id, "3");
  // Offset 4 is the next pair, so b's WebDriverAgent port is 8104.
  EXPECT_EQ(b.wda_port, 8104);

  remove_phone(store, "3");
  const Phone c = save_phone(store, {{"udid", kOld}}, taken, no_udid);
  EXPECT_EQ(c.id, "4") << "the removed phone's id is not given again";
  EXPECT_EQ(c.wda_port, 8104) << "its ports are free again";
  // Phone 1 cannot be removed, nor can a phone already removed.
  EXPECT_THROW(remove_phone(store, "1"), PhoneRefused);
  EXPECT_THROW(remove_phone(store, "3"), PhoneRefused);

  // Saves at once each get their own id and ports.
  std::vector<std::thread> savers;
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<Phone> saved(4);
  for (int i = 0; i < 4; ++i) {
    savers.emplace_back([&, i] {
      // Each UDID is eight digits, a dash and sixteen more, ending in 10 to 13, so all four are
      // valid and distinct.
      const std::string udid = "00008030-00000000000000" + std::to_string(10 + i);
      saved[i] = save_phone(store, {{"udid", udid}}, taken, no_udid);
    });
  }
  for (auto& t : savers) t.join();
  std::set<std::string> ids;
  std::set<int> ports;
  for (const Phone& p : saved) {
    ids.insert(p.id);
    ports.insert(p.wda_port);
  }
  EXPECT_EQ(ids.size(), 4U);
  EXPECT_EQ(ports.size(), 4U);
  // Seven phones: 1, 2 and 4 from above, and the four saved at once.
  EXPECT_EQ(read_phones(store).size(), 7U);
}

TEST(Phones, AHandEditedListShowsOnlyThePhonesItCanDrive) {
  TempDir home;
  const std::string file = home / "settings.json";
  // What a hand edit can leave: an entry that is no object, phone 1 with ports of its own, a
  // phone without its stream port, and one that is whole.
  const Json list =
      Json::array({"not an object",
                   {{"id", "1"}, {"name", "Desk"}, {"udid", "ignored"}, {"wda_port", 1}},
                   {{"id", "2"}, {"udid", kNew}, {"wda_port", 8101}},
                   {{"id", "5"},
                    {"udid", kOld},
                    {"wda_port", 8105},
                    {"stream_port", 9105},
                    {"keep_alive", true}}});
  // The list is written before the store is opened, so it is read from the file as a hand edit
  // would leave it.
  write_text(file, Json{{"phones", list}}.dump());
  SettingsStore store(file, home.path());
  const std::vector<Phone> phones = read_phones(store);
  // Only phone 1 and phone 5 remain: the text entry and phone 2, which lacks its stream port, are
  // dropped.
  ASSERT_EQ(phones.size(), 2U);
  EXPECT_EQ(phones[0].name, "Desk");
  EXPECT_EQ(phones[0].udid, store.load_settings().udid) << "phone 1's UDID is the setting";
  // Phone 1's port stays 8100 whatever its entry says.
  EXPECT_EQ(phones[0].wda_port, 8100);
  EXPECT_EQ(phones[1].id, "5");
  EXPECT_EQ(phones[1].name, "Phone 5");
  EXPECT_TRUE(phones[1].keep_alive);
  // No port is taken and the UDID writer does nothing, since the new phone is not phone 1.
  const Phone next = save_phone(
      store, {{"udid", "00008030-001A2B3C4D5E8FFF"}}, [](int) { return false; },
      [](const std::string&) {});
  EXPECT_EQ(next.id, "6") << "ids in the file count, even past the stored counter";
}

TEST(Phones, APortSomeoneListensOnIsTaken) {
  // Binds a listener on the loopback address with port 0, so the system picks a free port, then
  // getsockname reads back which one it chose.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // ntohs turns the port from network order into the plain number that local_port_taken takes.
  EXPECT_TRUE(local_port_taken(ntohs(addr.sin_port)));
  ::close(fd);
}

}  // namespace
}  // namespace tavro
