#include "backend/daily_counts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "base/time.hpp"

namespace tavro {

namespace {

std::string utc_stamp(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return buf;
}

// The stored counts of `date` for this backend, when they are whole.
const Json* kept_day(const Json& kept, const std::string& backend, const std::string& date) {
  if (!kept.is_object() || kept.value("backend", Json()) != backend) return nullptr;
  const auto days = kept.find("days");
  if (days == kept.end() || !days->is_object()) return nullptr;
  const auto day = days->find(date);
  if (day == days->end() || !day->is_object()) return nullptr;
  for (const char* key : {"ads", "codes"}) {
    const auto n = day->find(key);
    if (n == day->end() || !n->is_number_integer()) return nullptr;
  }
  return &*day;
}

struct CountJob {
  size_t day;
  bool ads;  // the day's ads, else its codes
};

// Runs the jobs on up to `parallel` threads and answers their counts, job by job; each thread
// writes only the slots of the jobs it took. The first failure is raised once all threads ended.
std::vector<int64_t> run_counts(const Supabase& sb, const std::vector<LocalDay>& days,
                                const std::vector<CountJob>& jobs, int parallel) {
  std::vector<int64_t> counts(jobs.size(), 0);
  std::atomic<size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      const CountJob& job = jobs[i];
      const std::string column = job.ads ? "found_at" : "captured_at";
      try {
        counts[i] = sb.count(
            job.ads ? "tavro_ads" : "tavro_codes",
            {{column, "gte." + days[job.day].start_utc}, {column, "lt." + days[job.day].end_utc}});
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t count = std::min<size_t>(static_cast<size_t>(std::max(parallel, 1)), jobs.size());
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
  return counts;
}

}  // namespace

std::vector<LocalDay> local_days(int days, std::time_t now) {
  std::vector<LocalDay> out;
  for (int offset = 1 - days; offset <= 0; ++offset) {
    LocalDay day;
    day.start_utc = utc_stamp(local_midnight(now, offset, &day.date));
    day.end_utc = utc_stamp(local_midnight(now, offset + 1));
    out.push_back(std::move(day));
  }
  return out;
}

DailyCounts count_daily(const Supabase& sb, int days, const Json& kept, std::time_t now,
                        int parallel) {
  const std::vector<LocalDay> window = local_days(days, now);
  DailyCounts result{{}, {{"backend", sb.url()}, {"days", Json::object()}}};
  std::vector<CountJob> jobs;
  for (size_t i = 0; i < window.size(); ++i) {
    const bool today = i + 1 == window.size();
    const Json* stored = today ? nullptr : kept_day(kept, sb.url(), window[i].date);
    DayCount& day = result.days.emplace_back(DayCount{window[i].date});
    if (stored) {
      day.ads = stored->at("ads").get<int64_t>();
      day.codes = stored->at("codes").get<int64_t>();
      continue;
    }
    jobs.push_back({i, true});
    jobs.push_back({i, false});
  }
  const std::vector<int64_t> fresh = run_counts(sb, window, jobs, parallel);
  for (size_t j = 0; j < jobs.size(); ++j) {
    DayCount& day = result.days[jobs[j].day];
    (jobs[j].ads ? day.ads : day.codes) = fresh[j];
  }
  for (size_t i = 0; i + 1 < result.days.size(); ++i) {
    const DayCount& day = result.days[i];
    result.kept["days"][day.date] = {{"ads", day.ads}, {"codes", day.codes}};
  }
  return result;
}

}  // namespace tavro
