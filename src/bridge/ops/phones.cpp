// The list of phones this Mac drives: reading it, saving one phone and removing one.
#include "settings/phones.hpp"

#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "platform/http_server.hpp"

namespace tavro {

namespace {

Json get_phones(Api& api, const Args& args);
Json save_phone(Api& api, const Args& args);
Json remove_phone(Api& api, const Args& args);

}  // namespace

std::span<const Operation> phones_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_phones", 0, 0, get_phones},
      {"save_phone", 1, 1, save_phone},
      {"remove_phone", 1, 1, remove_phone},
  };
  return rows;
}

namespace {

Json get_phones(Api& api, const Args& /*args*/) {
  Json list = Json::array();
  for (const Phone& p : read_phones(api.store())) list.push_back(p.to_json());
  Json r = ok_result();
  r["phones"] = std::move(list);
  return r;
}

Json save_phone(Api& api, const Args& args) {
  const Json& record = args.object(0, "record");
  const Phone saved =
      save_phone(api.store(), record, local_port_taken, [&](const std::string& udid) {
        api.save_settings(Json{{"udid", udid}});
      });
  // The links read their phones from the list: a new phone, or new ports, count at once.
  api.refresh_phones();
  Json r = ok_result();
  r["phone"] = saved.to_json();
  return r;
}

Json remove_phone(Api& api, const Args& args) {
  api.remove_phone(args.text(0, "id"));
  return ok_result();
}

}  // namespace

}  // namespace tavro
