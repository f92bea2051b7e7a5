// The pilot unit with the GPIO stand-in: it drives through the drive's
// window as a motor command does, refuses what it cannot do, ends on a stale
// fix and to the stick, and acts on a lost link.
#include "pilot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drive.h"
#include "fixes.h"

namespace {

using namespace std::chrono_literals;

const GeoPoint kHere{53.5640, 10.0070};

void fix_at(const GeoPoint& where, double speed = 0, double course = 0) {
  Position position;
  position.latitude = where.latitude;
  position.longitude = where.longitude;
  position.has_speed = position.has_course = true;
  position.speed = speed;
  position.course = course;
  fix_store(position);
}

void request(const char* text) {
  cJSON* root = cJSON_Parse(text);
  ASSERT_NE(root, nullptr) << text;
  pilot_request(root);
  cJSON_Delete(root);
}

// Waits up to limit for done(), calling each in between.
template <typename Done, typename Each>
bool wait_for(Done done, Each each, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    each();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Both windows run out, as when nothing drove for a while.
void windows_over() {
  gLeftPwmCount.store(kHoldValue);
  gRightPwmCount.store(kHoldValue);
}

struct Pilot : ::testing::Test {
  PilotSettings settings;
  void SetUp() override {
    configure();
    fix_at(kHere, 0, 0);
    windows_over();
  }
  // The settings, with the broker link and the remote up.
  void configure() {
    pilot_configure(settings);
    pilot_link(true);
    pilot_remote(true);
  }
  void TearDown() override {
    request(R"({"action":"stop"})");
    gLeftPwm.store(0);
    gRightPwm.store(0);
  }
};

TEST_F(Pilot, RefusesWithOneLineAndDrivesNothing) {
  struct Case {
    const char* request;
    bool line;  // refused with a line; a request of the wrong shape is dropped silently
  } cases[] = {
      {R"({"action":"sail"})", true},
      {R"({"action":"goto"})", true},
      {R"({"action":"goto","latitude":53.57})", true},
      {R"({"action":"goto","latitude":91,"longitude":10})", true},
      {R"({"action":"goto","latitude":53.5,"longitude":181})", true},
      {R"({"action":"goto","latitude":1e400,"longitude":10})", true},
      {R"({"action":"goto","latitude":"53.5","longitude":10})", true},
      {R"({"action":"goto","latitude":53.7,"longitude":10.007})", true},  // 15 km: beyond max_distance_m
      {R"({"action":"hold","latitude":-91,"longitude":10})", true},
      {R"({"action":5})", false},
      {R"({"go":"home"})", false},
      {R"(["home"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testing::internal::CaptureStderr();
    request(c.request);
    pilot_step();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pilot_mode(), NavMode::kOff);
    EXPECT_EQ(gLeftPwmCount.load(), kHoldValue) << "no drive";
    EXPECT_EQ(gRightPwmCount.load(), kHoldValue);
    if (c.line) {
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.rfind("boatd: pilot request refused: ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // Without a fix younger than fix_timeout nothing starts that needs one.
  settings.fix_timeout = 0.2;
  configure();
  Position stale;
  double age = 0;
  ASSERT_TRUE(wait_for([&] { return latest_fix(&stale, &age) && age > 0.2; }, [] {}, 5000ms));
  testing::internal::CaptureStderr();
  request(R"({"action":"hold"})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no fix"), std::string::npos);
  EXPECT_EQ(pilot_mode(), NavMode::kOff);
}

TEST_F(Pilot, StepsDriveTheWindowAndTheStickEndsThemAtOnce) {
  GeoPoint target = destination(kHere, 0, 100);
  char text[160];
  std::snprintf(text, sizeof text, R"({"action":"goto","latitude":%.7f,"longitude":%.7f})", target.latitude,
                target.longitude);
  request(text);
  ASSERT_EQ(pilot_mode(), NavMode::kGoto);
  pilot_step();
  EXPECT_EQ(gLeftPwmCount.load(), 0) << "each step restarts the window, as a motor command";
  EXPECT_EQ(gRightPwmCount.load(), 0);
  EXPECT_GT(gLeftPwm.load(), 0);
  EXPECT_EQ(gLeftPwm.load(), gRightPwm.load()) << "no heading yet: straight ahead";
  std::string state = pilot_state_json();
  EXPECT_NE(state.find(R"("mode":"goto")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("distance_m":100)"), std::string::npos) << state;

  pilot_yield_to_stick();
  EXPECT_EQ(pilot_mode(), NavMode::kOff);
  EXPECT_EQ(gLeftPwm.load(), 0) << "the pilot's levels are gone before the stick's come";
  EXPECT_EQ(gRightPwm.load(), 0);
  EXPECT_NE(pilot_state_json().find(R"("reason":"stick")"), std::string::npos);
  windows_over();
  pilot_step();
  EXPECT_EQ(gLeftPwmCount.load(), kHoldValue) << "an ended pilot drives nothing more";
}

// A fix 800 m off, a moment after the last: the pilot's position stays where
// the boat is, and a hold "here" holds there, not at the wild fix.
TEST_F(Pilot, AFixTheBoatCannotHaveMadeNeitherSteersNorStartsARun) {
  GeoPoint target = destination(kHere, 0, 100);
  char text[160];
  std::snprintf(text, sizeof text, R"({"action":"goto","latitude":%.7f,"longitude":%.7f})", target.latitude,
                target.longitude);
  request(text);
  pilot_step();
  testing::internal::CaptureStderr();
  std::this_thread::sleep_for(10ms);  // a fix within a millisecond of the last is that one again
  fix_at(destination(kHere, 90, 800));
  pilot_step();
  std::string state = pilot_state_json();
  EXPECT_NE(state.find(R"("distance_m":100)"), std::string::npos) << state;
  request(R"({"action":"hold"})");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boatd: fix left out: 800 m from the last one in "), std::string::npos) << err;
  state = pilot_state_json();
  EXPECT_NE(state.find(R"("mode":"hold","target":{"latitude":53.564,"longitude":10.007})"), std::string::npos) << state;
}

TEST_F(Pilot, AStaleFixEndsTheRun) {
  settings.fix_timeout = 0.2;
  configure();
  request(R"({"action":"hold","latitude":53.5642,"longitude":10.0070})");
  ASSERT_EQ(pilot_mode(), NavMode::kHold);
  pilot_step();
  EXPECT_EQ(gLeftPwmCount.load(), 0) << "22 m outside: it drives";
  Position fix;
  double age = 0;
  ASSERT_TRUE(wait_for([&] { return latest_fix(&fix, &age) && age > settings.fix_timeout; }, [] {}, 5000ms));
  pilot_step();
  EXPECT_EQ(pilot_mode(), NavMode::kOff);
  EXPECT_EQ(gLeftPwm.load(), 0);
  EXPECT_NE(pilot_state_json().find(R"("reason":"fix lost")"), std::string::npos);
}

TEST_F(Pilot, ALostLinkActsOnceAfterLinkLossS) {
  settings.link_loss_s = 1;
  settings.on_link_loss = LinkLossAction::kHold;
  // Never up: a broker not reached yet, a remote's retained "offline" from before.
  pilot_configure(settings);
  pilot_link(false);
  pilot_remote(false);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    fix_at(kHere);
    pilot_step();
    ASSERT_EQ(pilot_mode(), NavMode::kOff) << "a link never up is no lost link";
    std::this_thread::sleep_for(50ms);
  }
  configure();
  auto lost = std::chrono::steady_clock::now();
  pilot_remote(false);  // the remote's will: offline
  ASSERT_TRUE(wait_for([] { return pilot_mode() == NavMode::kHold; },
                       [] {
                         fix_at(kHere);
                         pilot_step();
                       },
                       10000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 1s);
  request(R"({"action":"stop"})");
  pilot_step();
  EXPECT_EQ(pilot_mode(), NavMode::kOff) << "once per loss";

  // The broker link lost, with stop: a run ends.
  settings.on_link_loss = LinkLossAction::kStop;
  configure();
  request(R"({"action":"hold"})");
  ASSERT_EQ(pilot_mode(), NavMode::kHold);
  pilot_link(false);
  ASSERT_TRUE(wait_for([] { return pilot_mode() == NavMode::kOff; },
                       [] {
                         fix_at(kHere);
                         pilot_step();
                       },
                       10000ms));
  EXPECT_NE(pilot_state_json().find(R"("reason":"link lost")"), std::string::npos);
}

TEST_F(Pilot, TheSteppingThreadYieldsToTheStick) {
  ASSERT_EQ(pilot_start(settings), 0);
  request(R"({"action":"hold","latitude":53.5642,"longitude":10.0070})");
  ASSERT_TRUE(wait_for([] { return gLeftPwmCount.load() == 0; }, [] { fix_at(kHere); }, 5000ms)) << "stepping";
  pilot_yield_to_stick();
  EXPECT_EQ(pilot_mode(), NavMode::kOff);
  // A stick command right after: no step overtakes it.
  carry_out_motor_command(1, 30);
  EXPECT_EQ(gLeftPwm.load(), 30);
  pilot_stop();
  EXPECT_EQ(gLeftPwm.load(), 30) << "a stopped pilot writes nothing";
}

}  // namespace
