// The simulated rig's three phones (sim/scenarios/three_phones.json) with short builds, the
// first the settings' phone and the other two listed through the operations as the page lists
// them. The test builds `api` itself (its timings differ), then calls list_other_two.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/operations.hpp"
#include "core/api.hpp"
#include "support/sim_rig.hpp"

namespace tavro::testing {

class ThreePhonesRig : public SimRig {
 public:
  std::unique_ptr<Api> api;
  std::string two, three;  // the ids the list gave

  // Writes the scenario and returns it: the first two phones launch and serve after 0.3 s, the
  // third's launch fails after 0.3 s, as it always does.
  Json use_three_phones() const {
    Json scn = Json::parse(stock_scenario("three_phones"));
    scn["wda"]["delay"] = 0.3;
    scn["devices"][2]["wda"]["delay"] = 0.3;
    use_scenario(scn.dump());
    return scn;
  }

  void list_other_two(const Json& scn) {
    two = save(scn["devices"][1]);
    three = save(scn["devices"][2]);
  }

  Json call(const std::string& name, std::vector<Json> args = {}) {
    return call_operation(*api, name, Json(std::move(args))).result;
  }

 private:
  std::string save(const Json& device) {
    const Json saved =
        call("save_phone", {Json{{"name", device["name"]}, {"udid", device["udid"]}}});
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved["phone"]["id"].get<std::string>();
  }
};

}  // namespace tavro::testing
