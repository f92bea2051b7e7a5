// The heartbeat's JSON object, and the latest fix's age it reports.
#include "heartbeat.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>

#include "board.h"
#include "fixes.h"

namespace {

// The first tick count past the window: at kDriveWindowTicks itself the level is still reported,
// one tick later it is 0.
constexpr int kAfterWindow = kDriveWindowTicks + 1;

struct JsonCase {
  const char* name;
  // In order: count, uptime, the fix's age if there is one, then ticks since the command and level
  // for left and right.
  HeartbeatState state;
  const char* json;
};

// Numbers sit at edges: 4294967.25 is exact in binary, so one decimal is a tie, expected to go to
// the even digit, 4294967.2. The count 4294967296 is 2^32, which 32 bits would cut to 0.
const JsonCase kJsonCases[] = {
    {"no fix yet: no fix_age_s",
     {1, 0.04, std::nullopt, {kAfterWindow, 0}, {kAfterWindow, 0}},
     R"({"count":1,"uptime_s":0.0,"left":0,"right":0})"},
    {"a fix: its age with one decimal",
     {7, 12.34, 2.06, {kAfterWindow, 0}, {kAfterWindow, 0}},
     R"({"count":7,"uptime_s":12.3,"fix_age_s":2.1,"left":0,"right":0})"},
    {"a fresh fix",
     {8, 3600, 0.0, {kAfterWindow, 0}, {kAfterWindow, 0}},
     R"({"count":8,"uptime_s":3600.0,"fix_age_s":0.0,"left":0,"right":0})"},
    {"just commanded: the level before the first tick",
     {2, 5.5, std::nullopt, {0, 50}, {kAfterWindow, 0}},
     R"({"count":2,"uptime_s":5.5,"left":50,"right":0})"},
    {"inside the window, both motors",
     {3, 6, std::nullopt, {1, 50}, {kDriveWindowTicks - 1, 100}},
     R"({"count":3,"uptime_s":6.0,"left":50,"right":100})"},
    {"the window's last tick",
     {4, 6, std::nullopt, {kDriveWindowTicks, 30}, {kDriveWindowTicks, 70}},
     R"({"count":4,"uptime_s":6.0,"left":30,"right":70})"},
    {"after the window: 0, whatever level is left",
     {5, 7, std::nullopt, {kAfterWindow, 50}, {kAfterWindow, 100}},
     R"({"count":5,"uptime_s":7.0,"left":0,"right":0})"},
    {"a level the drive writes as 0",
     {6, 7, std::nullopt, {10, -20}, {10, 0}},
     R"({"count":6,"uptime_s":7.0,"left":0,"right":0})"},
    {"counts past 32 bits",
     {4'294'967'296ULL, 4294967.25, std::nullopt, {kAfterWindow, 0}, {kAfterWindow, 0}},
     R"({"count":4294967296,"uptime_s":4294967.2,"left":0,"right":0})"},
};

TEST(heartbeat_json, TableOfCases) {
  for (const JsonCase& c : kJsonCases) {
    std::string json = heartbeat_json(c.state);
    // Compares the whole text, so member order and spacing count too.
    EXPECT_EQ(json, c.json) << c.name;
    // And it is JSON that a page's parser takes.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> parsed(cJSON_Parse(json.c_str()), cJSON_Delete);
    EXPECT_TRUE(cJSON_IsObject(parsed.get())) << c.name;
  }
}

// The stored fix outlives the call, so the first check holds only while nothing in this process
// has stored one.
TEST(latest_fix, NoneBeforeTheFirstThenTheLatestWithItsAge) {
  Position fix;
  double age_s = -1;
  EXPECT_FALSE(latest_fix(&fix, &age_s));

  Position first;
  first.latitude = 44.0688;
  first.longitude = -121.314;
  fix_store(first);
  // Differs from the first in latitude alone, so that check tells which of the two came back.
  Position second = first;
  second.latitude = 44.0690;
  fix_store(second);
  ASSERT_TRUE(latest_fix(&fix, &age_s));
  EXPECT_EQ(fix.latitude, second.latitude);
  EXPECT_EQ(fix.longitude, second.longitude);
  EXPECT_GE(age_s, 0);
  // Its age grows with the monotonic clock.
  double later_s = age_s;
  while (later_s <= age_s) ASSERT_TRUE(latest_fix(&fix, &later_s));
}

}  // namespace
