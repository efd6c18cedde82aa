/*
 * Stores, names and moves the images of the reference sets, each set being a storage bucket. Names
 * are reduced to ASCII letters, digits, ".", "_" and "-" before an upload. A move copies the
 * object between buckets through the backend and only then deletes the original.
 */
#include "backend/reference_sets.hpp"

#include <cctype>
#include <ctime>
#include <string_view>

#include "base/base64.hpp"

namespace tavro {

std::string safe_reference_name(const std::string& filename) {
  std::string out;
  for (size_t i = 0; i < filename.size();) {
    const auto c = static_cast<unsigned char>(filename[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-' ? static_cast<char>(c)
                                                                             : '_');
      ++i;
      continue;
    }
    // A byte of 0x80 or above starts a multi-byte character. It gives one "_", and the
    // continuation bytes (10xxxxxx) after it are skipped, so "é" (two bytes) becomes a single "_".
    out.push_back('_');
    ++i;
    while (i < filename.size() && (static_cast<unsigned char>(filename[i]) & 0xc0U) == 0x80) ++i;
  }
  // The time in seconds is used only when every byte was dropped, which happens only for an empty
  // filename.
  if (out.empty()) out = "ref_" + std::to_string(std::time(nullptr)) + ".png";
  return out;
}

void upload_reference(const Supabase& sb, const std::string& bucket, const std::string& filename,
                      const std::string& b64) {
  // A data URI such as "data:image/png;base64,AAAA" keeps only what follows its first comma; plain
  // Base64 has no comma and is decoded whole.
  const size_t comma = b64.find(',');
  const std::string payload = base64_decode(
      comma == std::string::npos ? std::string_view(b64) : std::string_view(b64).substr(comma + 1));
  sb.upload_object(bucket, safe_reference_name(filename), payload);
}

Outcome move_reference(const std::function<std::shared_ptr<const Supabase>()>& client,
                       const std::string& from, const std::string& to, const std::string& name) {
  if (from == to) return Outcome::refused("Already in that set.");
  const auto sb = client();
  if (sb->list_bucket(to).size() >= REFERENCE_SET_LIMIT) {
    return Outcome::refused("That set is full (5). Delete one there first.");
  }
  // The upload comes before the delete, so if the download or upload throws, the original stays in
  // its set.
  sb->upload_object(to, name, sb->download_object(from, name));
  sb->delete_object(from, name);
  return Outcome::done();
}

}  // namespace tavro
