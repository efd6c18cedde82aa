// The two reference sets of images the tools compare screens against, each a storage bucket of
// at most REFERENCE_SET_LIMIT files.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/supabase_client.hpp"
#include "base/outcome.hpp"

namespace tavro {

inline constexpr size_t REFERENCE_SET_LIMIT = 5;

// The name a file is stored under: every character but ASCII letters, digits, ".", "_" and "-"
// becomes one "_" (a multi-byte character one "_" in all); an empty result becomes
// "ref_{seconds}.png".
std::string safe_reference_name(const std::string& filename);

// Stores the image `b64` (Base64, or a data URI) in `bucket` under the safe form of `filename`.
void upload_reference(const Supabase& sb, const std::string& bucket, const std::string& filename,
                      const std::string& b64);

// Moves `name` from one set to the other through the backend itself (nothing is uploaded again
// from this computer); refused when both sets are one (before the backend is asked for) or the
// target set is full.
Outcome move_reference(const std::function<std::shared_ptr<const Supabase>()>& client,
                       const std::string& from, const std::string& to, const std::string& name);

}  // namespace tavro
