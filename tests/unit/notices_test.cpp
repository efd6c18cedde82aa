#include "bridge/notices.hpp"

#include <gtest/gtest.h>

#include "runs/tool_output.hpp"

namespace tavro {
namespace {

JobsSnapshot idle() {
  return JobsSnapshot{};
}

JobsSnapshot running(const char* name, double started) {
  JobsSnapshot j;
  j.tool_running = true;
  j.tool_name = name;
  j.tool_started_at = started;
  return j;
}

JobsSnapshot ended(const char* name, double started, int exit, bool stopped = false,
                   const char* upload_line = nullptr) {
  JobsSnapshot j = running(name, started);
  j.tool_running = false;
  j.tool_finished_at = started + 60;
  j.tool_exit_code = exit;
  j.tool_stopped = stopped;
  auto output = std::make_shared<ToolOutput>(name);
  if (upload_line != nullptr) output->see(upload_line);
  j.tool_output = output;
  return j;
}

// A launch's state as the slots show it.
JobsSnapshot wda(WdaState state, uint64_t launch, const char* error = nullptr) {
  JobsSnapshot j;
  j.wda_state = state;
  j.wda_launch = launch;
  if (error != nullptr) j.wda_error = error;
  return j;
}

KeepAliveSnapshot watch(bool on, std::optional<GiveUpReason> given_up = std::nullopt,
                        const char* detail = nullptr) {
  KeepAliveSnapshot k;
  k.on = on;
  k.given_up = given_up;
  if (detail != nullptr) k.given_up_detail = detail;
  return k;
}

struct Look {
  JobsSnapshot jobs;
  KeepAliveSnapshot keep_alive;
  std::vector<NoticeText> told;
};

struct Story {
  const char* what;
  std::vector<Look> looks;
};

TEST(Notices, EachMomentIsToldOnceAndOnlyWhenItHappensAfterTheFirstLook) {
  const char* upload = "[backend] upload failed \u2014 /rest/v1/tavro_ads refused: HTTP 400";
  const std::vector<Story> stories = {
      {"a run seen going that finishes",
       {{running("ad_finder", 100), watch(false), {}},
        {ended("ad_finder", 100, 0),
         watch(false),
         {{"Ad finder finished", "The run ended by itself."}}},
        {ended("ad_finder", 100, 0), watch(false), {}}}},
      {"a run that started and failed between two looks",
       {{idle(), watch(false), {}},
        {ended("code_grabber", 200, 2),
         watch(false),
         {{"Code grabber failed", "It exited with code 2. The live log has its last lines."}}}}},
      {"a run ended by a signal nobody here sent, then one that lost its upload",
       {{running("poster", 300), watch(false), {}},
        {ended("poster", 300, -9),
         watch(false),
         {{"Poster ended", "Ended by signal 9 \u2014 not from this panel."}}},
        {ended("ad_finder", 400, 0, false, upload),
         watch(false),
         {{"Ad finder finished, upload failed", upload}}}}},
      {"a run the user stopped, and a run still finishing (its end not yet read)",
       {{running("ad_finder", 500), watch(false), {}},
        {ended("ad_finder", 500, -2, true), watch(false), {}},
        {[] {
           JobsSnapshot j = ended("poster", 600, 0);
           j.tool_finished_at.reset();
           return j;
         }(),
         watch(false),
         {}}}},
      {"what was already so at the first look is not news",
       {{ended("ad_finder", 100, 1), watch(true, GiveUpReason::signing, "signing lapsed"), {}},
        {ended("ad_finder", 100, 1), watch(true, GiveUpReason::signing, "signing lapsed"), {}}}},
      {"a failed launch, told again only for a new launch that fails",
       {{wda(WdaState::starting, 1), watch(false), {}},
        {wda(WdaState::failed, 1, "iPhone not connected"),
         watch(false),
         {{"WebDriverAgent did not start", "iPhone not connected"}}},
        {wda(WdaState::failed, 1, "iPhone not connected"), watch(false), {}},
        {wda(WdaState::failed, 2, "signing failed"),
         watch(false),
         {{"WebDriverAgent did not start", "signing failed"}}}}},
      {"while keep-alive tries again a failed launch is not told; its giving up is",
       {{wda(WdaState::ready, 1), watch(true), {}},
        {wda(WdaState::failed, 2, "iPhone not connected"), watch(true), {}},
        {wda(WdaState::failed, 2, "iPhone not connected"),
         watch(true, GiveUpReason::no_device, "No phone \u2014 plug it in."),
         {{"Keep-alive stopped trying", "No phone \u2014 plug it in."}}},
        {wda(WdaState::failed, 2, "iPhone not connected"),
         watch(true, GiveUpReason::no_device, "No phone \u2014 plug it in."),
         {}}}},
  };
  for (const Story& story : stories) {
    NoticeLook seen;
    for (size_t i = 0; i < story.looks.size(); ++i) {
      const Look& look = story.looks[i];
      EXPECT_EQ(notices_since(seen, look.jobs, look.keep_alive), look.told)
          << story.what << ", look " << i + 1;
    }
  }
}

TEST(Notices, TheJournalNumbersKeepsAndHandsOnEachNotice) {
  std::mutex m;
  JobsSnapshot now = running("ad_finder", 100);
  std::condition_variable changed;
  std::vector<Notice> heard;
  int looks = 0;
  Notices notices(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        ++looks;
        changed.notify_all();
        return now;
      },
      [] { return KeepAliveSnapshot{}; }, [] { return true; }, std::chrono::milliseconds(5));
  notices.set_listener([&](const Notice& n) {
    std::lock_guard<std::mutex> lock(m);
    heard.push_back(n);
    changed.notify_all();
  });
  auto tell = [&](JobsSnapshot next, size_t count) {
    std::unique_lock<std::mutex> lock(m);
    now = std::move(next);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() == count; }));
  };
  {
    // The first look only learns what is so.
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return looks > 0; }));
  }
  tell(ended("ad_finder", 100, 0), 1);
  tell(ended("poster", 200, 3), 2);
  EXPECT_EQ(notices.last(), 2U);
  const std::vector<Notice> after_first = notices.since(1);
  ASSERT_EQ(after_first.size(), 1U);
  EXPECT_EQ(after_first[0].seq, 2U);
  EXPECT_EQ(after_first[0].words.title, "Poster failed");
  EXPECT_EQ(notices.since(0).size(), 2U);
  EXPECT_TRUE(notices.since(2).empty());
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(heard[0].seq, 1U);
  EXPECT_EQ(heard[0].words.title, "Ad finder finished");
}

}  // namespace
}  // namespace tavro
