// Release download and verification: a 200 MB archive from the backend stand-in, streamed to
// disk by the updater's download and hashed by its SHA-256, beside `curl -o` and `sha256sum` of
// the same object in the same run; and how much the process's memory grows meanwhile.
// Prints figures; asserts nothing about speed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backend/supabase_client.hpp"
#include "platform/process.hpp"
#include "support/backend_standin.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Decimal megabytes (200,000,000 bytes), so dividing by 1e6 in the printed figures gives back 200
// MB.
constexpr uint64_t kSize = 200ULL * 1000 * 1000;
// The loop below runs kRounds + 1 times, but round 0 is left out, so each median is taken over 3
// timings.
constexpr int kRounds = 3;
const std::string kName = "bench/release-200MB.zip";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A /proc/self/status figure in KiB (VmRSS, VmHWM), 0 when unknown.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix test includes the colon, so only the exact field matches. stol skips the spaces
    // and stops at " kB": "VmRSS:   10240 kB" gives 10240.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts the peak-RSS count afresh (Linux 4.0 and later); false when the system cannot.
bool reset_peak() {
  // Writing "5" to clear_refs resets the process's VmHWM to its current RSS. The result is the
  // stream's state after the flush, so it is false if the open or the write failed.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Random bytes, so nothing on the way can compress them.
void write_random(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  // The fixed seed gives the same bytes on every run. Each block is 131,072 words (1,048,576
  // bytes), so 190 full blocks are written, then a final 770,560 bytes cut to reach kSize.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t written = 0; written < kSize;) {
    for (auto& word : block) word = rng();
    const size_t n = std::min<uint64_t>(block.size() * 8, kSize - written);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

std::string must_run(const std::vector<std::string>& argv) {
  // A failing step ends the whole bench, so no figure is ever printed from a missing upload or
  // download.
  const auto r = tavro::run_command(argv, std::chrono::minutes(5));
  if (r.status != 0) {
    std::printf("%s failed: %s\n", argv[0].c_str(), r.output.c_str());
    std::exit(1);
  }
  return r.output;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // This takes the upper middle element; with 3 timings it is index 1.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = std::string(TAVRO_BENCH_DIR) + "/update-bench";
  fs::create_directories(dir);
  const std::string source = dir + "/source.bin";
  const std::string ours = dir + "/ours.zip";
  const std::string theirs = dir + "/curl.zip";

  tavro::testing::BackendStandIn standin;
  const std::string url = standin.url() + "/storage/v1/object/tavro-control-releases/" + kName;
  const std::vector<std::string> key = {"-H", "apikey: " + standin.key(), "-H",
                                        "Authorization: Bearer " + standin.key()};
  write_random(source);
  // -f turns an HTTP error into a non-zero status, which must_run stops on. x-upsert lets the
  // object be written again on a rerun.
  std::vector<std::string> upload = {"curl",
                                     "-sS",
                                     "-f",
                                     "-X",
                                     "POST",
                                     "--data-binary",
                                     "@" + source,
                                     "-H",
                                     "Content-Type: application/zip",
                                     "-H",
                                     "x-upsert: true"};
  upload.insert(upload.end(), key.begin(), key.end());
  upload.push_back(url);
  must_run(upload);
  fs::remove(source);

  const tavro::Supabase sb(standin.url(), standin.key());
  std::vector<double> our_times;
  std::vector<double> their_times;
  long growth_kib = 0;
  // This is probed once. It decides whether growth is measured by the peak (VmHWM) or by the RSS
  // left after the hash, and the RSS figure misses buffers that were freed before it.
  const bool peak_resets = reset_peak();
  std::string our_hash;
  std::string their_hash;
  std::printf("download and verify %.0f MB from the backend stand-in, %d rounds each\n",
              kSize / 1e6, kRounds);
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms the stand-in and the cache
    {
      const long before = status_kib("VmRSS");
      if (peak_resets) reset_peak();
      const auto start = Clock::now();
      tavro::download_release(sb, kName, ours, std::chrono::seconds(30),
                              tavro::RELEASE_DOWNLOAD_LIMIT, [](uint64_t, uint64_t) {});
      // The hash is taken inside the timed span, so the figure covers both download and verify, as
      // curl plus sha256sum does.
      our_hash = tavro::sha256_file(ours);
      const double secs = seconds_since(start);
      const long grew = (peak_resets ? status_kib("VmHWM") : status_kib("VmRSS")) - before;
      if (round > 0) {
        our_times.push_back(secs);
        growth_kib = std::max(growth_kib, grew);
      }
      fs::remove(ours);
    }
    {
      const auto start = Clock::now();
      std::vector<std::string> get = {"curl", "-sS", "-f", "-o", theirs};
      get.insert(get.end(), key.begin(), key.end());
      get.push_back(url);
      must_run(get);
      // sha256sum prints the 64 hex digits and then the file name, so only the digest is kept.
      their_hash = must_run({"sha256sum", theirs}).substr(0, 64);
      if (round > 0) their_times.push_back(seconds_since(start));
      fs::remove(theirs);
    }
  }
  fs::remove_all(dir);

  const double ours_s = median(our_times);
  const double theirs_s = median(their_times);
  std::printf("  updater (stream to disk + SHA-256):  %.3f s  %.0f MB/s\n", ours_s,
              kSize / 1e6 / ours_s);
  std::printf("  curl -o + sha256sum:                 %.3f s  %.0f MB/s\n", theirs_s,
              kSize / 1e6 / theirs_s);
  // Time ratio, peer over ours: curl at 2.0 s against ours at 2.5 s prints 80 %.
  std::printf("  speed against the peer: %.0f %% (goal: at least 80 %%)\n",
              100.0 * theirs_s / ours_s);
  std::printf("  memory growth during a download and verify: %.1f MB (%s; goal: under 5 MB)\n",
              growth_kib / 1024.0, peak_resets ? "peak RSS, reset before each" : "RSS after");
  std::printf("  same checksum from both: %s\n", our_hash == their_hash ? "yes" : "NO");
  // The exit status depends only on the last round's checksums agreeing, never on speed.
  return our_hash == their_hash ? 0 : 1;
}
