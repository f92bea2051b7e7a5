// The periodic loop: its times after a step that ran long, and its end.
#include "periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "stop_flag.h"

namespace {

constexpr int64_t kPeriod = 50;

// A clock that only moves when the loop waits (to the time it waits for) or
// when a step says it took long.
int64_t gFakeNow = 0;
int64_t fake_now() { return gFakeNow; }
bool fake_wait_until(int64_t ns, const std::atomic<bool>*) {
  if (ns > gFakeNow) gFakeNow = ns;
  return false;
}
const LoopClock kFakeLoop{fake_now, fake_wait_until};

// The times of the steps when each step takes the time given for it.
std::vector<int64_t> step_times(const std::vector<int64_t>& takes) {
  gFakeNow = 1000;
  std::vector<int64_t> times;
  run_periodic(
      kPeriod,
      [&](int64_t now) {
        times.push_back(now - 1000);
        gFakeNow += takes[times.size() - 1];
        return times.size() < takes.size();
      },
      nullptr, kFakeLoop);
  return times;
}

}  // namespace

TEST(RunPeriodic, StepsOnTheirSlotsWhateverEachStepTakesWithinAPeriod) {
  EXPECT_EQ(step_times({0, 30, kPeriod - 1, 0}), (std::vector<int64_t>{50, 100, 150, 200}));
}

TEST(RunPeriodic, AStallOfSeveralPeriodsIsFollowedByOneStepThenAPeriodOn) {
  // The third step blocks for five periods: one step when it returns, then
  // the next a period after that one, never the four missed in a burst.
  EXPECT_EQ(step_times({0, 0, 5 * kPeriod, 0, 0}), (std::vector<int64_t>{50, 100, 150, 400, 450}));
  // A step that takes a whole period: the next on its own slot, at once.
  EXPECT_EQ(step_times({0, kPeriod, 0, 0}), (std::vector<int64_t>{50, 100, 150, 200}));
  EXPECT_EQ(step_times({0, 2 * kPeriod + 10, 0, 0}), (std::vector<int64_t>{50, 100, 210, 260}));
}

TEST(RunPeriodic, TheStopEndsAWaitAtOnce) {
  // An hour's period: the loop returns only because the stop woke it.
  std::atomic<int> steps{0};
  std::thread loop([&] { run_periodic(3600 * int64_t{1'000'000'000}, [&](int64_t) { return ++steps > 0; }); });
  stop_raise();
  loop.join();
  EXPECT_EQ(steps.load(), 0);
  stop_clear();
}

TEST(RunPeriodic, ItsRunningFlagClearedAndWokenEndsItAtOnce) {
  std::atomic<bool> running{true};
  std::thread loop([&] {
    run_periodic(
        3600 * int64_t{1'000'000'000}, [](int64_t) { return true; }, &running);
  });
  running.store(false);
  stop_wake();
  loop.join();
  EXPECT_FALSE(stop_requested());
}

TEST(StopFlag, AWaitReturnsFalseAtItsTimeAndTrueOnceRaised) {
  EXPECT_FALSE(stop_wait_until(0));
  stop_raise();
  EXPECT_TRUE(stop_requested());
  EXPECT_TRUE(stop_wait_until(INT64_MAX));
  stop_clear();
  EXPECT_FALSE(stop_requested());
}
