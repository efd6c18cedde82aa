#include "platform/activity.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace tavro {
namespace {

TEST(ActivityHold, CountsTheLiveHoldsNestedAndOnManyThreads) {
  ASSERT_TRUE(testing::eventually([] { return activity_holds() == 0; }))
      << "a hold of an earlier test is still alive";
  {
    ActivityHold outer;
    EXPECT_EQ(activity_holds(), 1);
    {
      ActivityHold inner;
      EXPECT_EQ(activity_holds(), 2);
    }
    EXPECT_EQ(activity_holds(), 1) << "the inner hold's end leaves the outer one";
  }
  EXPECT_EQ(activity_holds(), 0);

  // Every thread holds one at the same time, then lets go.
  constexpr int kThreads = 8;
  std::latch holding(kThreads);
  std::latch release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ActivityHold hold;
      holding.count_down();
      release.wait();
    });
  }
  holding.wait();
  EXPECT_EQ(activity_holds(), kThreads);
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(activity_holds(), 0);

  // Holds taken and dropped at once on many threads, so that the first and the last hold keep
  // changing hands: the count ends where it started (ThreadSanitizer sees the rest).
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 50000; ++n) {
        ActivityHold hold;
        if (n % 3 == 0) {
          ActivityHold nested;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(activity_holds(), 0);
}

}  // namespace
}  // namespace tavro
