// The pilot unit with the GPIO stand-in: it drives through the drive's
// window as a motor command does, refuses what it cannot do, starts only on
// a good fix, ends on a stale or a poor one and to the stick, and acts on a
// lost link.
#include "pilot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "drive.h"
#include "fixes.h"
#include "pilot_state.h"

namespace {

using namespace std::chrono_literals;

const GeoPoint kHere{53.5640, 10.0070};

// The pilot's clock: monotonic seconds.
double now_s_for_test() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Now as a receiver's fix dates it: the pilot checks a request's age by it.
std::string utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.00Z", &utc);
  return text;
}
// What a receiver with a good view of the sky says of its fix.
Position good_fix(const GeoPoint& where) {
  Position position;
  position.time = utc_now();
  position.latitude = where.latitude;
  position.longitude = where.longitude;
  position.quality = "gps";
  position.has_satellites = position.has_hdop = true;
  position.satellites = 12;
  position.hdop = 0.8;
  return position;
}

void fix_at(const GeoPoint& where, double speed = 0, double course = 0) {
  Position position = good_fix(where);
  position.has_speed = position.has_course = true;
  position.speed = speed;
  position.course = course;
  fix_store(position);
}

// A request as the page sends it: with an id of its own and the time now.
void request(const char* text) {
  static int sent_count = 0;
  cJSON* root = cJSON_Parse(text);
  ASSERT_NE(root, nullptr) << text;
  if (cJSON_IsObject(root)) {
    cJSON_AddStringToObject(root, "id", ("t" + std::to_string(++sent_count)).c_str());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    cJSON_AddNumberToObject(root, "sent", static_cast<double>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
  }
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
  // A step that drives sets these counts back to 0, so a count still at kHoldValue afterwards
  // shows that nothing drove.
  gLeftPwmCount.store(kHoldValue);
  gRightPwmCount.store(kHoldValue);
}

struct Pilot : ::testing::Test {
  PilotSettings settings;
  void SetUp() override {
    settings.good_fix_s = 0;  // the tests of the good stretch set their own
    configure();
    windows_over();
  }
  // The settings, with the broker link and the remote up, and a good fix
  // here (the settings' gate starts the good stretch again).
  void configure() {
    pilot_configure(settings);
    pilot_link(true);
    pilot_remote("page", "online");
    fix_at(kHere, 0, 0);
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
    // Had the request started a run, this step would restart the windows and the counts below
    // would read 0.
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
  // Nothing stores a fix here, so the one from SetUp ages past 0.2 s. latest_fix still returns it,
  // with its age, and runs first in the condition because it fills age.
  ASSERT_TRUE(wait_for([&] { return latest_fix(&stale, &age) && age > 0.2; }, [] {}, 5000ms));
  testing::internal::CaptureStderr();
  request(R"({"action":"hold"})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no fix"), std::string::npos);
  EXPECT_EQ(pilot_mode(), NavMode::kOff);
}

TEST_F(Pilot, StepsDriveTheWindowAndTheStickEndsThemAtOnce) {
  GeoPoint target = destination(kHere, 0, 100);
  char text[160];
  // Seven decimals of a degree are about 1 cm, so the rounding moves the target too little to show
  // in the 100 m checked below.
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
  // The step above left both counts at 0. Unless they are moved away, a step that drove again
  // would look the same as one that did nothing.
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
  // No other pilot call lies between the wait and this step, so it is the step that finds the fix
  // too old, ends the run and clears the level.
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
  pilot_remote("page", "offline");
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    fix_at(kHere);
    pilot_step();
    ASSERT_EQ(pilot_mode(), NavMode::kOff) << "a link never up is no lost link";
    std::this_thread::sleep_for(50ms);
  }
  // Not under way (the last drive before the loss, and no under_way_s to
  // count it in): it stays off.
  settings.under_way_s = 0;
  configure();
  carry_out_motor_command(1, 30, false);
  std::this_thread::sleep_for(10ms);
  pilot_remote("page", "online");
  pilot_remote("page", "offline");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(wait_for([] { return pilot_mode() != NavMode::kOff; },
                       [] {
                         fix_at(kHere);
                         pilot_step();
                       },
                       1500ms) == false);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not under way"), std::string::npos);
  settings.under_way_s = 30;
  configure();
  carry_out_motor_command(1, 30, false);  // under way: driven just before
  auto lost = std::chrono::steady_clock::now();
  pilot_remote("page", "offline");  // the remote's will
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

// The state tells a page what the boat does when its link is lost, for every
// action, beside the members it always had.
TEST_F(Pilot, TheStateCarriesTheLinkLossSettings) {
  struct Case {
    LinkLossAction action;
    double link_loss_s;
    double under_way_s;
    const char* word;
  };
  for (const Case& c : {Case{LinkLossAction::kStop, 10, 30, "stop"}, Case{LinkLossAction::kHold, 2.5, 0, "hold"},
                        Case{LinkLossAction::kHome, 3600, 86400, "home"}}) {
    settings.on_link_loss = c.action;
    settings.link_loss_s = c.link_loss_s;
    settings.under_way_s = c.under_way_s;
    configure();
    const std::string text = pilot_state_json();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
    ASSERT_TRUE(root) << text;
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(root.get(), "on_link_loss")), c.word) << text;
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root.get(), "link_loss_s")), c.link_loss_s) << text;
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root.get(), "under_way_s")), c.under_way_s) << text;
    for (const char* member : {"mode", "target", "home", "distance_m", "bearing", "reason", "route"})
      EXPECT_TRUE(cJSON_HasObjectItem(root.get(), member)) << member << " in " << text;
  }
}

TEST_F(Pilot, TheSteppingThreadYieldsToTheStick) {
  ASSERT_EQ(pilot_start(settings), 0);
  fix_at(kHere);  // the first fix judged by the started pilot's settings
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

// A fix of poor quality, as receivers report it.
struct PoorFix {
  const char* name;
  void (*change)(Position&);
};
const PoorFix kPoorFixes[] = {
    {"too few satellites", [](Position& p) { p.satellites = 4; }},
    {"HDOP too large", [](Position& p) { p.hdop = 3.5; }},
    {"dead reckoning", [](Position& p) { p.quality = "estimated"; }},
    {"no GGA: nothing known",
     [](Position& p) {
       Position plain;  // its RMC's time, and nothing of a GGA
       plain.time = p.time;
       plain.latitude = p.latitude;
       plain.longitude = p.longitude;
       p = plain;
     }},
};

void poor_fix_at(const GeoPoint& where, const PoorFix& poor) {
  Position position = good_fix(where);
  poor.change(position);
  fix_store(position);
}

TEST_F(Pilot, StartsOnlyOnAFixGoodForGoodFixS) {
  const char* starts[] = {R"({"action":"hold"})", R"({"action":"goto","latitude":53.5645,"longitude":10.007})",
                          R"({"action":"home"})"};
  for (const PoorFix& poor : kPoorFixes) {
    for (const char* start : starts) {
      SCOPED_TRACE(std::string(poor.name) + " " + start);
      poor_fix_at(kHere, poor);
      testing::internal::CaptureStderr();
      request(start);
      pilot_step();
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.rfind("boatd: pilot request refused: fix poor: ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(pilot_mode(), NavMode::kOff);
      EXPECT_EQ(gLeftPwmCount.load(), kHoldValue) << "no drive";
    }
  }
  // What the receiver said, in the line.
  poor_fix_at(kHere, kPoorFixes[0]);
  testing::internal::CaptureStderr();
  request(R"({"action":"hold"})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "boatd: pilot request refused: fix poor: satellites 4, HDOP 0.8, quality gps, good for 0 s of good_fix_s "
            "0 s\n");

  // Good, but not yet for good_fix_s; then long enough.
  settings.good_fix_s = 0.3;
  configure();
  testing::internal::CaptureStderr();
  request(R"({"action":"hold"})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fix poor"), std::string::npos);
  EXPECT_EQ(pilot_mode(), NavMode::kOff);
  Position latest;
  double age = 0, good_s = 0;
  ASSERT_TRUE(wait_for([&] { return latest_fix(&latest, &age, &good_s) && good_s >= settings.good_fix_s; },
                       [] { fix_at(kHere); }, 5000ms));
  request(R"({"action":"hold"})");
  EXPECT_EQ(pilot_mode(), NavMode::kHold);
}

TEST_F(Pilot, AFixThatTurnsPoorEndsTheRun) {
  for (const PoorFix& poor : kPoorFixes) {
    SCOPED_TRACE(poor.name);
    configure();
    request(R"({"action":"hold","latitude":53.5642,"longitude":10.0070})");
    ASSERT_EQ(pilot_mode(), NavMode::kHold);
    pilot_step();
    ASSERT_GT(gLeftPwm.load(), 0) << "22 m outside: it drives";
    poor_fix_at(kHere, poor);
    testing::internal::CaptureStdout();
    pilot_step();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "boatd: pilot ended: fix poor\n");
    EXPECT_EQ(pilot_mode(), NavMode::kOff);
    EXPECT_EQ(gLeftPwm.load(), 0);
    EXPECT_EQ(gRightPwm.load(), 0);
    EXPECT_NE(pilot_state_json().find(R"("reason":"fix poor")"), std::string::npos);
  }
}

TEST_F(Pilot, ALostLinkHoldsOnlyOnceTheFixIsGood) {
  settings.link_loss_s = 1;
  settings.on_link_loss = LinkLossAction::kHold;
  configure();
  carry_out_motor_command(1, 30, false);  // under way: driven just before
  auto lost = std::chrono::steady_clock::now();
  pilot_remote("page", "offline");  // the remote's will
  // Past link_loss_s on poor fixes: it waits.
  while (std::chrono::steady_clock::now() - lost < 1500ms) {
    poor_fix_at(kHere, kPoorFixes[0]);
    pilot_step();
    ASSERT_EQ(pilot_mode(), NavMode::kOff) << "no hold on a poor fix";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_for([] { return pilot_mode() == NavMode::kHold; },
                       [] {
                         fix_at(kHere);
                         pilot_step();
                       },
                       5000ms));
}

// A scratch directory for a state file, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pilot-XXXXXX").string();
    path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The state's home (has is false for null) and its route, from pilot_state_json().
struct State {
  bool has_home = false;
  GeoPoint home;
  std::vector<GeoPoint> route;
};
State state_now() {
  State state;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(pilot_state_json().c_str()), cJSON_Delete);
  const cJSON* home = cJSON_GetObjectItem(root.get(), "home");
  if (cJSON_IsObject(home)) {
    state.has_home = true;
    state.home = {cJSON_GetNumberValue(cJSON_GetObjectItem(home, "latitude")),
                  cJSON_GetNumberValue(cJSON_GetObjectItem(home, "longitude"))};
  }
  const cJSON* point = nullptr;
  cJSON_ArrayForEach(point, cJSON_GetObjectItem(root.get(), "route")) {
    state.route.push_back(
        {cJSON_GetNumberValue(cJSON_GetArrayItem(point, 0)), cJSON_GetNumberValue(cJSON_GetArrayItem(point, 1))});
  }
  return state;
}

std::string read_whole(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string point_request(const char* action, const GeoPoint& point) {
  char text[160];
  std::snprintf(text, sizeof text, R"({"action":"%s","latitude":%.7f,"longitude":%.7f})", action, point.latitude,
                point.longitude);
  return text;
}

// Out along an L from kHere and home again: the state gives the way back
// round the corner, not the straight line across it, and nothing once off.
TEST_F(Pilot, TheRouteHomeIsMeasuredAlongTheTrack) {
  const GeoPoint corner = destination(kHere, 0, 8);
  const GeoPoint out_there = destination(corner, 90, 8);
  for (const GeoPoint& at : {kHere, corner, out_there}) {
    Position last;
    double age = 0;
    ASSERT_TRUE(wait_for([&] { return !latest_fix(&last, &age) || age > 0.002; }, [] {}, 1000ms));
    fix_at(at);
    pilot_step();
  }
  request(R"({"action":"home"})");
  ASSERT_EQ(pilot_mode(), NavMode::kHome);
  auto numbers = [] {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(pilot_state_json().c_str()), cJSON_Delete);
    const cJSON* route = cJSON_GetObjectItem(root.get(), "route_m");
    const cJSON* straight = cJSON_GetObjectItem(root.get(), "distance_m");
    return std::pair{cJSON_IsNumber(route) ? route->valuedouble : -1.0,
                     cJSON_IsNumber(straight) ? straight->valuedouble : -1.0};
  };
  for (const char* when : {"at the start", "after a step"}) {
    auto [route, straight] = numbers();
    EXPECT_NEAR(route, 16, 0.15) << when << ": " << pilot_state_json();
    EXPECT_NEAR(straight, 8 * std::sqrt(2.0), 0.15) << when;
    pilot_step();
  }
  request(R"({"action":"stop"})");
  EXPECT_NE(pilot_state_json().find(R"("route_m":null)"), std::string::npos) << pilot_state_json();
}

// Out along an L from kHere (first start: home), then boatd stopped and
// started again out there: home and the track come back from the file, and
// the run home goes back round the corner to the dock, not to where the boat
// is now.
TEST_F(Pilot, HomeAndTheTrackSurviveARestart) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  settings.state_file = dir.path + "/pilot.state";
  configure();
  // Legs short enough to be fixes the boat can make a moment apart.
  const GeoPoint corner = destination(kHere, 0, 8);
  const GeoPoint out_there = destination(corner, 90, 8);
  for (const GeoPoint& at : {kHere, corner, out_there}) {
    // A fix a moment after the one before, as fixes come.
    Position last;
    double age = 0;
    ASSERT_TRUE(wait_for([&] { return !latest_fix(&last, &age) || age > 0.002; }, [] {}, 1000ms));
    fix_at(at);
    pilot_step();
  }
  pilot_stop();  // boatd's orderly stop writes what changed
  ASSERT_TRUE(std::filesystem::exists(settings.state_file));

  testing::internal::CaptureStdout();
  configure();  // the restart
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "boatd: pilot state from " + settings.state_file + ": home 53.564000,10.007000, 3 track points\n");
  fix_at(out_there);
  pilot_step();
  State state = state_now();
  ASSERT_TRUE(state.has_home) << "not the first fix after the restart";
  EXPECT_NEAR(distance_m(state.home, kHere), 0, 0.01);
  request(R"({"action":"home"})");
  ASSERT_EQ(pilot_mode(), NavMode::kHome);
  state = state_now();
  ASSERT_EQ(state.route.size(), 2u) << pilot_state_json();
  EXPECT_NEAR(distance_m(state.route[0], corner), 0, 0.01) << "back along the track";
  EXPECT_NEAR(distance_m(state.route[1], kHere), 0, 0.01);
  pilot_configure(PilotSettings{});  // the writer done before the directory goes
}

// Home is written at the next step after set_home, even just after a write
// of the track: a crash a moment later must not lose it.
TEST_F(Pilot, SetHomeIsWrittenAtOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  settings.state_file = dir.path + "/pilot.state";
  configure();
  fix_at(kHere);
  pilot_step();  // the first fix of a first start: home and the track, written
  const GeoPoint dock = destination(kHere, 90, 30);
  request(point_request("set_home", dock).c_str());
  pilot_step();
  auto home_in_file = [&] {
    PilotMemory memory;
    std::string why;
    return decode_pilot_state(read_whole(settings.state_file), state_clock(now_s_for_test()), &memory, &why) &&
           memory.has_home && distance_m(memory.home, dock) < 0.01;
  };
  // A write takes milliseconds; the track's period is 5 s.
  EXPECT_TRUE(wait_for(
      home_in_file, [] {}, 2000ms));
  pilot_configure(PilotSettings{});  // the writer done before the directory goes
}

// Only a first start (no state file at all) takes the first fix as home;
// after a restart without a known home, or with a damaged file, home must be
// set first.
TEST_F(Pilot, WhereNoHomeIsKnownARunHomeIsRefused) {
  const GeoPoint out_there = destination(kHere, 45, 300);
  PilotMemory no_home;
  no_home.track.points = {{kHere, now_s_for_test()}};
  struct Case {
    const char* what;
    std::string file;  // empty: none
    bool home_is_first_fix;
    const char* line;
  } cases[] = {
      {"a first start", "", true, ""},
      {"a restart, no home in the file", encode_pilot_state(no_home, state_clock(now_s_for_test())), false,
       "boatd: pilot request refused: no home known; set one with set_home\n"},
      {"a restart, the file damaged", R"({"version":1,"home":[53.)", false,
       "boatd: pilot request refused: no home known; set one with set_home\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    settings.state_file = dir.path + "/pilot.state";
    if (!c.file.empty()) {
      ASSERT_TRUE(write_file_atomically(settings.state_file, c.file));
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    configure();
    fix_at(out_there);
    pilot_step();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state_now().has_home, c.home_is_first_fix);
    testing::internal::CaptureStderr();
    request(R"({"action":"home"})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // A first start is home already: the run home arrives at once, as before.
    EXPECT_EQ(pilot_mode(), c.home_is_first_fix ? NavMode::kHome : NavMode::kOff);
    request(R"({"action":"stop"})");
    // set_home, and home goes.
    request(point_request("set_home", kHere).c_str());
    request(R"({"action":"home"})");
    EXPECT_EQ(pilot_mode(), NavMode::kHome);
    request(R"({"action":"stop"})");
    pilot_configure(PilotSettings{});  // the writer done before the directory goes
  }
}

// During a run home, set_home is refused and the run and the state keep the
// home they go to; during another run, or after the run home, it is taken.
TEST_F(Pilot, SetHomeDuringARunHomeIsRefused) {
  const GeoPoint dock = destination(kHere, 0, 50);
  const GeoPoint other = destination(kHere, 180, 50);
  request(point_request("set_home", dock).c_str());
  request(R"({"action":"home"})");
  ASSERT_EQ(pilot_mode(), NavMode::kHome);
  testing::internal::CaptureStderr();
  request(point_request("set_home", other).c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "boatd: pilot request refused: a run home is under way; stop it before set_home\n");
  pilot_step();
  State state = state_now();
  EXPECT_NEAR(distance_m(state.home, dock), 0, 0.01);
  ASSERT_FALSE(state.route.empty());
  EXPECT_NEAR(distance_m(state.route.back(), dock), 0, 0.01);
  EXPECT_EQ(pilot_mode(), NavMode::kHome) << "the run goes on";

  request(point_request("goto", destination(kHere, 90, 50)).c_str());
  ASSERT_EQ(pilot_mode(), NavMode::kGoto);
  request(point_request("set_home", other).c_str());
  EXPECT_NEAR(distance_m(state_now().home, other), 0, 0.01) << "during a goto";
  request(R"({"action":"home"})");
  EXPECT_NEAR(distance_m(state_now().route.back(), other), 0, 0.01);
}

}  // namespace

// The largest messages boatd sends, a full track and the state of a run home
// along it, stay within kMaxMessageBytes, the bound its broker files are
// checked against; far south and west, where each coordinate prints longest.
TEST_F(Pilot, AFullTrackAndTheRouteHomeAlongItStayWithinTheMessageBound) {
  settings.max_distance_m = 20000;
  configure();
  const GeoPoint start{-60.123456789, -179.123456789};
  constexpr double kStepM = 5, kZigM = 6;  // a zigzag: no point on the line of its neighbours, no loop
  GeoPoint last;
  for (size_t i = 0; i < kTrackMaxPoints; ++i) {
    last = destination(destination(start, 90, kStepM * static_cast<double>(i)), 0, i % 2 == 0 ? 0 : kZigM);
    // Each fix received a moment after the one before, as fixes come.
    auto before = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - before < 2ms) {
    }
    fix_at(last);
    pilot_step();
  }
  std::string track = pilot_track_json();
  cJSON* parsed = cJSON_Parse(track.c_str());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(parsed, "points")), static_cast<int>(kTrackMaxPoints));
  cJSON_Delete(parsed);
  EXPECT_LE(track.size(), kMaxTrackBytes);

  char text[160];
  std::snprintf(text, sizeof text, R"({"action":"set_home","latitude":%.9f,"longitude":%.9f})", last.latitude,
                last.longitude);
  request(text);
  request(R"({"action":"home"})");
  ASSERT_EQ(pilot_mode(), NavMode::kHome);
  std::string state = pilot_state_json();
  parsed = cJSON_Parse(state.c_str());
  ASSERT_NE(parsed, nullptr);
  EXPECT_GE(cJSON_GetArraySize(cJSON_GetObjectItem(parsed, "route")), static_cast<int>(kTrackMaxPoints) - 1);
  cJSON_Delete(parsed);
  EXPECT_LE(state.size(), kMaxStateBytes);
  EXPECT_LE(std::max(track.size(), state.size()), kMaxMessageBytes);
}
