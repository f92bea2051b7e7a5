// How boatd ends: a stop that meets a worker hung in its PWM write still sets
// both PWM pins to 0 and ends at once; a boat that can never have a broker
// ends with status 1 before it touches a pin.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "board.h"
#include "drive.h"
#include "harness.h"
#include "kit/figures.h"

using namespace harness;

namespace {

// The service's stop timeout (TimeoutStopSec): past it systemd ends boatd by
// SIGKILL, which is what a stop that waits on the hung worker comes to.
constexpr auto kServiceStopTimeout = std::chrono::seconds(10);
// Driving writes of the stalled motor before its worker hangs in the next one.
constexpr int kDrivingWritesBeforeStall = 50;

double ms_between(long long from_ns, long long to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

class StopDuringStall : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(StopDuringStall, BothPwmPinsAtZeroFromTheStopAndBoatdGoneAtOnce) {
  const int stalled = GetParam();
  const int other = stalled == kLeftPwmPin ? kRightPwmPin : kLeftPwmPin;
  const int mode = stalled == kLeftPwmPin ? 1 : 2;  // forward
  constexpr int kLevel = 50;
  const long long driving = kLevel * kLevelScale;
  Boat boat("stopstall");
  boat.start(
      {"GPIO_SIM_STALL=" + std::to_string(stalled) + ":" + std::to_string(kDrivingWritesBeforeStall) + ":driving"});
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();

  // A phone holding the control: the motor drives until its worker hangs in
  // a write of the driving value, which the stand-in traces and never returns.
  kit::Client phone(boat.broker);
  auto hung = [&] {
    auto writes = kit::values_of(kit::pwm_writes_of(boat.trace(), stalled));
    return std::count(writes.begin(), writes.end(), driving) > kDrivingWritesBeforeStall;
  };
  ASSERT_TRUE(kit::wait_for(
      [&] {
        if (!hung()) phone.publish(kit::motor_command(mode, kLevel));
        return hung();
      },
      30s))
      << boat.boatd.out() << boat.boatd.err();

  const long long sigterm_ns = kit::now_ns();
  const int status = kit::stop_boatd(boat.boatd, SIGTERM, kServiceStopTimeout);
  const long long gone_ns = kit::now_ns();
  ASSERT_NE(status, -1) << "still running when the service would have killed it\n" << boat.boatd.err();
  // A worker that did not end is a failure for the service manager to show.
  EXPECT_EQ(status, 1) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), "boatd: the " + std::string(stalled == kLeftPwmPin ? "left" : "right") +
                                           " motor's worker did not end within " + std::to_string(kWorkerStopWaitMs) +
                                           " ms: its PWM pin " + std::to_string(stalled) + " set to 0 without it\n"),
            1u)
      << boat.boatd.err();

  // The hung call (the driving write after kDrivingWritesBeforeStall of them)
  // is followed by the stop's 0s only, after the signal. The other motor
  // ends at 0 too.
  auto trace = boat.trace();
  auto stalled_writes = kit::values_of(kit::pwm_writes_of(trace, stalled));
  size_t hung_at = stalled_writes.size();
  int driving_seen = 0;
  for (size_t i = 0; i < stalled_writes.size() && hung_at == stalled_writes.size(); ++i)
    if (stalled_writes[i] == driving && ++driving_seen == kDrivingWritesBeforeStall + 1) hung_at = i;
  ASSERT_LT(hung_at, stalled_writes.size());
  std::vector<long long> after_hung(stalled_writes.begin() + static_cast<long>(hung_at) + 1, stalled_writes.end());
  ASSERT_FALSE(after_hung.empty()) << "no write after the hung one";
  EXPECT_EQ(after_hung, std::vector<long long>(after_hung.size(), 0));
  auto other_writes = kit::values_of(kit::pwm_writes_of(trace, other));
  ASSERT_FALSE(other_writes.empty());
  EXPECT_EQ(other_writes.back(), 0);
  long long zero_ns = 0;
  for (const auto& line : trace)
    if (line.operation == "pwmWrite" && line.args.at(0) == stalled) zero_ns = line.ns;
  EXPECT_GT(zero_ns, sigterm_ns);
  kit::figure("stop.stall_pin_" + std::to_string(stalled) + ".sigterm_to_zero", ms_between(sigterm_ns, zero_ns), "ms");
  kit::figure("stop.stall_pin_" + std::to_string(stalled) + ".sigterm_to_exit", ms_between(sigterm_ns, gone_ns), "ms");
}

INSTANTIATE_TEST_SUITE_P(Stop, StopDuringStall, ::testing::Values(kLeftPwmPin, kRightPwmPin),
                         [](const auto& info) { return "pin" + std::to_string(info.param); });

TEST(Stop, WithoutABrokerEverItEndsWithStatusOneBeforeTouchingAPin) {
  struct Case {
    const char* name;
    const char* settings;  // null: no settings file
    const char* line = nullptr;  // what its one line says, beyond the file's name
  };
  const Case cases[] = {
      {"no settings file", nullptr},
      {"a settings file that is refused", "[broker]\nport = 1883\n"},
      {"pilot settings that contradict each other",
       "[broker]\nhost = 127.0.0.1\n[pilot]\nmin_level = 100\ncruise_level = 50\n",
       ": min_level must not be above cruise_level\n"},
  };
  for (const Case& c : cases) {
    std::string dir = kit::scratch_dir("nobroker");
    if (c.settings != nullptr) kit::write_file(dir + "/boatd.conf", c.settings);
    kit::Boatd boatd = kit::start_boatd(boatd_e2e(), dir);
    EXPECT_EQ(kit::stop_boatd(boatd, 0), 1) << c.name;
    std::string err = boatd.err();
    EXPECT_EQ(count_of(err, "\n"), 1u) << c.name << ": " << err;
    EXPECT_TRUE(contains(err, "boatd.conf")) << c.name << ": " << err;
    if (c.line != nullptr) {
      EXPECT_TRUE(contains(err, c.line)) << c.name << ": " << err;
    }
    EXPECT_EQ(boatd.out(), "") << c.name;
    EXPECT_EQ(boatd.trace(), "") << c.name << ": no GPIO call";
  }
}
