// Which forwards a process listing shows, read exactly: with several phones the ports' digits
// appear in each other's command lines ("iproxy 8101 8100" holds 8100, a UDID may hold 8100), so
// only a forward's own local port counts.
#include "health/probes.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(ForwardDetection, AForwardCountsOnlyOnItsLocalPort) {
  struct Case {
    const char* command_line;
    std::vector<int> local_ports;
  } cases[] = {
      {"iproxy 8100 8100", {8100}},
      {"/opt/homebrew/bin/iproxy 8101 8100 -u 00008030-001A2B3C4D5E8100", {8101}},
      {"iproxy -u 00008101-000A1B2C3D4E8100 8102 8100", {8102}},
      {"iproxy --udid 00008101-000A1B2C3D4E8100 -n 9102:9100", {9102}},
      {"iproxy -s 127.0.0.1 8103:8100 9103:9100", {8103, 9103}},
      {"iproxy 8104 8100 00008030-001A2B3C4D5E8100", {8104}},  // the older form's trailing UDID
      // The simulated rig's iproxy is a script: its interpreter comes first.
      {"python3 -u /work/sim/bin/iproxy 8101 8100 -u X", {8101}},
      {"/usr/bin/env python3 /work/sim/bin/iproxy 8100 8100", {8100}},
      // Command lines that merely mention iproxy and the port run no forward.
      {"pgrep -f iproxy.*8100", {}},
      {"grep iproxy 8100", {}},
      {"less /tmp/iproxy-8100.log", {}},
      {"iproxy", {}},
      {"iproxy -u", {}},
      {"iproxy 99999 8100", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iproxy_local_ports(c.command_line), c.local_ports) << c.command_line;
  }
}

TEST(ForwardDetection, AListingOfSeveralPhonesCountsEachPortOnce) {
  const std::string listing =
      "    1 /sbin/launchd\n"
      "  301 /opt/homebrew/bin/iproxy 8101 8100 -u 00008030-001A2B3C4D5E802E\n"
      "  302 /opt/homebrew/bin/iproxy 9101 9100 -u 00008030-001A2B3C4D5E802E\n"
      "  303 pgrep -f iproxy.*8100\n"
      "\n"
      "  304 iproxy 9100 9100\n"
      "badline\n";
  // Phone 2's forwards and another program's 9100; 8100 (in phone 2's command line) is not one.
  EXPECT_EQ(listed_forward_ports(listing), (std::set<int>{8101, 9100, 9101}));
}

}  // namespace
}  // namespace tavro
