// The PWM drive workers: the exact 200-tick window, level scaling, a counter
// reset racing the worker's tick, and the workers' stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "clock.h"
#include "commands.h"
#include "drive.h"
#include "gpio_sim.h"
#include "stop_flag.h"

namespace {

constexpr int kPin = kLeftPwmPin;

// Values written to the pin by the recorded calls.
std::vector<long long> writes_to(int pin) {
  std::vector<long long> values;
  for (const auto& call : gpio_sim_calls())
    if (call.operation == "pwmWrite" && call.args[0] == pin) values.push_back(call.args[1]);
  return values;
}

struct Recording : ::testing::Test {
  void SetUp() override {
    gpio_sim_record(true);
    gpio_sim_clear_calls();
  }
  void TearDown() override { gpio_sim_record(false); }
};

// Runs n ticks of one motor whose counter was just reset, as a command does.
std::vector<long long> run_ticks(std::atomic<int>& count, std::atomic<int>& level, int n) {
  for (int i = 0; i < n; ++i) pwm_tick(count, level, kPin);
  return writes_to(kPin);
}

}  // namespace

using DriveWindow = Recording;

TEST_F(DriveWindow, ExactlyTwoHundredTicksThenZeroAndHeld) {
  std::atomic<int> count{0}, level{100};
  auto writes = run_ticks(count, level, 500);
  ASSERT_EQ(writes.size(), 500u);
  EXPECT_EQ(std::count(writes.begin(), writes.begin() + 200, 900), 200);
  EXPECT_EQ(std::count(writes.begin() + 200, writes.end(), 0), 300);
  EXPECT_EQ(count.load(), kHoldValue);
}

TEST_F(DriveWindow, SecondCommandHundredTicksInDrivesThreeHundredInAll) {
  std::atomic<int> count{0}, level{10};
  run_ticks(count, level, 100);
  count.store(0);
  level.store(20);
  auto writes = run_ticks(count, level, 400);
  std::vector<long long> expected(100, 90);
  expected.insert(expected.end(), 200, 180);
  expected.insert(expected.end(), 200, 0);
  EXPECT_EQ(writes, expected);
}

TEST_F(DriveWindow, NoCommandWritesZeroFromTheFirstTick) {
  std::atomic<int> count{0}, level{0};
  auto writes = run_ticks(count, level, 300);
  EXPECT_EQ(writes, std::vector<long long>(300, 0));
}

TEST(PwmValue, NineTimesTheLevelWithinTheRange) {
  struct Case {
    int level;
    int pwm;
  };
  // 238609295 x 9 is beyond int: compared before any multiply.
  for (Case c : {Case{0, 0},
                 {1, 9},
                 {100, 900},
                 {111, 999},
                 {112, 1000},
                 {-1, 0},
                 {INT_MAX, 1000},
                 {INT_MIN, 0},
                 {238609295, 1000}}) {
    EXPECT_EQ(pwm_value(c.level), c.pwm) << c.level;
  }
}

TEST_F(DriveWindow, CommandLevelIsPrintedAsItArrivedAndWrittenWithinTheRange) {
  gStartMonotonic = monotonic_seconds() - 100;  // long past the quiet period
  struct Case {
    const char* level;  // as the command carries it
    const char* printed;
    long long pwm;
  };
  const Case cases[] = {
      {"-1", "-1", 0},
      {"-2147483648", "-2147483648", 0},
      {"0", "0", 0},
      {"111", "111", 999},
      {"112", "112", 1000},
      {"2147483647", "2147483647", 1000},
      {"1e12", "2147483647", 1000},  // cJSON holds a number beyond int at the largest int
  };
  for (const Case& c : cases) {
    std::string payload =
        std::string(R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":)") + c.level +
        "}]}}}";
    mosquitto_message message{};
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    gpio_sim_clear_calls();
    testing::internal::CaptureStdout();
    on_message(nullptr, nullptr, &message);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("message_type: 3\nmode:1,val:") + c.printed +
                       "\ngLeftPwmPin pin:21 ,gLeftPwm:" + c.printed + "\n")
        << c.level;
    pwm_tick(gLeftPwmCount, gLeftPwm, kLeftPwmPin);
    EXPECT_EQ(writes_to(kLeftPwmPin), std::vector<long long>{c.pwm}) << c.level;
  }
  gLeftPwm.store(0);
  gLeftPwmCount.store(kHoldValue);
}

TEST_F(DriveWindow, ResetRacingTheTickIsNeverLost) {
  // The worker ticks without pause, so the counter keeps going 201 -> 202 -> 201,
  // and every reset lands inside that increment-and-hold. A lost reset shows
  // as a window that never ran.
  constexpr int kWindows = 300;
  std::atomic<int> count{kHoldValue}, level{1};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) pwm_tick(count, level, kPin);
  });
  for (int i = 0; i < kWindows; ++i) {
    count.store(0);
    while (count.load() < kHoldValue) std::this_thread::yield();
  }
  stop.store(true);
  worker.join();

  auto writes = writes_to(kPin);
  std::vector<int> runs;
  int run = 0;
  for (long long value : writes) {
    if (value == 9) {
      ++run;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  ASSERT_EQ(runs.size(), static_cast<size_t>(kWindows));
  for (int length : runs) EXPECT_EQ(length, kDriveWindowTicks);
}

TEST_F(DriveWindow, RealWorkerDrivesOnlyItsOwnPin) {
  stop_clear();
  gRightPwmCount.store(kHoldValue);
  gLeftPwmCount.store(0);
  gLeftPwm.store(50);
  std::thread left([] { left_function(nullptr); });
  std::thread right([] { right_function(nullptr); });
  // Bounded: the window is 200 ticks of at least 1 ms.
  // The right worker too has ticked, so its writes below say something.
  for (int i = 0; i < 2000 && (gLeftPwmCount.load() < kHoldValue || writes_to(kRightPwmPin).empty()); ++i) sleepmsv2(5);
  stop_raise();
  left.join();
  right.join();
  auto left_writes = writes_to(kLeftPwmPin);
  auto right_writes = writes_to(kRightPwmPin);
  EXPECT_EQ(std::count(left_writes.begin(), left_writes.end(), 450), 200);
  ASSERT_FALSE(left_writes.empty());
  EXPECT_EQ(left_writes.back(), 0);
  ASSERT_FALSE(right_writes.empty());
  EXPECT_EQ(std::count(right_writes.begin(), right_writes.end(), 0), static_cast<long>(right_writes.size()));
  gLeftPwm.store(0);
  stop_clear();
}

TEST_F(DriveWindow, StopEndsBothWorkersThenWritesBothPwmPinsZeroAndStartsNothingAfter) {
  setup_pwm_pins();
  ASSERT_EQ(start_workers(), 0);
  testing::internal::CaptureStdout();
  carry_out_motor_command(1, 50);
  carry_out_motor_command(2, 20);
  auto both_driven = [] {
    auto left = writes_to(kLeftPwmPin), right = writes_to(kRightPwmPin);
    return std::count(left.begin(), left.end(), 450) > 0 && std::count(right.begin(), right.end(), 180) > 0;
  };
  // Bounded: the window is 200 ticks of at least 1 ms.
  for (int i = 0; i < 2000 && !both_driven(); ++i) sleepmsv2(5);
  ASSERT_TRUE(both_driven());
  EXPECT_EQ(stop_workers(), WorkersStop::kEnded);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stop_requested());
  // Both workers have ended: the stop's two writes are the last calls, at once.
  auto calls = gpio_sim_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].args, (std::vector<long long>{kLeftPwmPin, 0}));
  EXPECT_EQ(calls.back().args, (std::vector<long long>{kRightPwmPin, 0}));
  EXPECT_EQ(calls.back().operation, "pwmWrite");

  // Once only: no worker starts again; a second stop writes the 0s again.
  EXPECT_EQ(start_workers(), 0);
  EXPECT_EQ(stop_workers(), WorkersStop::kEnded);
  EXPECT_EQ(gpio_sim_calls().size(), calls.size() + 2);
  stop_clear();
}
