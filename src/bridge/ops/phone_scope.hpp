// Phone-scoped calls: the phone a call names, as an optional trailing argument or as the member
// `phone` of a launcher's options (absent or null: phone 1), and the refusal in words of an id
// that names no phone.
#pragma once

#include <string>

#include "bridge/args.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"

namespace tavro {

// The phone named by the optional argument at `i`: phone 1 when it is absent or null.
inline std::string phone_at(const Args& args, size_t i) {
  if (i >= args.size()) return FIRST_PHONE;
  return args.optional_text(i, "phone").value_or(FIRST_PHONE);
}

// `act(phone)` with phone `id` as its link reaches it now; an unknown id is refused ("There is
// no phone 7.", PhoneRefused, which the bridge answers in those words) before anything happens.
template <typename Act>
Json for_phone(Api& api, const std::string& id, Act act) {
  return act(api.link(id).phone());
}

}  // namespace tavro
