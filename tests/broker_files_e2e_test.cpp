// The broker files boatd ships (boatd-remote's drop-in, the bridge examples)
// pass boatd's largest messages: their message_size_limit against
// kMaxMessageBytes, and a real mosquitto with the drop-in's limit carrying a
// full track and the state of a run home along it from the real binary.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "harness.h"
#include "navigation.h"
#include "pilot.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// A file's message_size_limit: -1 when it sets none (mosquitto's default, 0,
// is no limit but MQTT's own).
long size_limit_of(const std::string& path) {
  long limit = -1;
  std::istringstream lines(kit::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    if (words >> key && key == "message_size_limit" && !(words >> limit)) return -2;  // set, but unread
  }
  return limit;
}

bool passes(long limit) { return limit == -1 || limit == 0 || limit >= static_cast<long>(kMaxMessageBytes); }

// The members of a JSON list, or -1 when text is no object with one.
int list_size(const std::string& text, const char* name) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  const cJSON* list = root ? cJSON_GetObjectItem(root.get(), name) : nullptr;
  return cJSON_IsArray(list) ? cJSON_GetArraySize(list) : -1;
}

}  // namespace

TEST(BrokerFiles, PassBoatdsLargestMessage) {
  const long remote = size_limit_of(BOATD_REMOTE_BROKER_CONF);
  EXPECT_GE(remote, 0) << "boatd-remote's drop-in names its limit";
  EXPECT_TRUE(passes(remote)) << BOATD_REMOTE_BROKER_CONF << ": " << remote << " against " << kMaxMessageBytes;
  size_t examples = 0;
  for (const auto& entry : fs::directory_iterator(BOATD_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".conf") continue;
    ++examples;
    long limit = size_limit_of(entry.path().string());
    EXPECT_TRUE(passes(limit)) << entry.path() << ": " << limit << " against " << kMaxMessageBytes;
  }
  EXPECT_GT(examples, 0u);
}

// A track of 500 points, then a run home back along it: both reach a
// subscriber through mosquitto with the drop-in's own limit.
TEST(BrokerFiles, AFullTrackAndARunHomeAlongItPassTheShippedLimit) {
  const long limit = size_limit_of(BOATD_REMOTE_BROKER_CONF);
  ASSERT_GT(limit, 0);
  Boat boat("msgsize");
  kit::start_broker(boat.broker, "message_size_limit " + std::to_string(limit) + "\n");
  kit::Pty pty = kit::open_pty(boat.dir);
  // max_distance_m: home is where the boat starts, 2.5 km back along the track.
  kit::write_settings(boat.dir, boat.broker, "127.0.0.1", "[gnss]\ninterval = 0\n[pilot]\nmax_distance_m = 20000\ngood_fix_s = 0\n");
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.out() << boat.boatd.err();
  kit::ClientOptions options;
  const std::string track_topic = kit::command_topic() + kTrackSubtopic;
  const std::string pilot_topic = kit::command_topic() + kPilotSubtopic;
  options.topics = {track_topic, pilot_topic};
  kit::Client client(boat.broker, options);

  // A zigzag east, 5 m on and 6 m across each fix: the track takes every
  // point, none on the line of its neighbours, no loop. The pilot takes the
  // latest fix each step (20 a second): at 10 fixes a second it may still miss
  // one on a busy machine, so fixes go on until the track holds 500.
  const GeoPoint start{53.5640, 10.0070};
  constexpr auto kFixGap = std::chrono::milliseconds(100);
  int written = 0;
  GeoPoint last = start;
  std::string track;
  auto write_fixes = [&](int count) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i, ++written) {
      last = destination(destination(start, 90, 5.0 * written), 0, written % 2 == 0 ? 0 : 6);
      write_pty(pty, kit::good_fix_sentences(last.latitude, last.longitude));
      next += kFixGap;
      std::this_thread::sleep_until(next);
    }
  };
  // The track's last point is the last fix written: it has taken all it will.
  auto track_with_last = [&] {
    char east[32];
    std::snprintf(east, sizeof east, "%.5f", last.longitude);
    return kit::wait_for(
        [&] {
          std::vector<std::string> tracks;
          for (const auto& message : client.received())
            if (message.topic == track_topic) tracks.push_back(message.payload);
          if (tracks.empty() || list_size(tracks.back(), "points") < 0) return false;
          track = tracks.back();
          std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(track.c_str()), cJSON_Delete);
          const cJSON* points = cJSON_GetObjectItem(root.get(), "points");
          const cJSON* newest = cJSON_GetArrayItem(points, cJSON_GetArraySize(points) - 1);
          char seen[32];
          std::snprintf(seen, sizeof seen, "%.5f", cJSON_GetNumberValue(cJSON_GetArrayItem(newest, 1)));
          return std::string(seen) == east;
        },
        2 * std::chrono::seconds(static_cast<int>(kTrackPeriodS)) + 5s);
  };
  write_fixes(static_cast<int>(kTrackMaxPoints));
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(track_with_last()) << "no track message ends at the last fix\n" << boat.boatd.err();
    int points = list_size(track, "points");
    if (points >= static_cast<int>(kTrackMaxPoints)) break;
    write_fixes(static_cast<int>(kTrackMaxPoints) - points);
  }
  EXPECT_EQ(list_size(track, "points"), static_cast<int>(kTrackMaxPoints));
  EXPECT_GT(track.size(), 4096u) << "larger than the drop-in's limit before";

  // Home back along it: the state at its start carries the route.
  write_pty(pty, kit::good_fix_sentences(last.latitude, last.longitude));  // fresh, where the boat is
  client.publish(kit::pilot_request(R"("action":"home")"), kit::command_topic());
  std::string state;
  ASSERT_TRUE(kit::wait_for([&] {
    for (const auto& message : client.received())
      if (message.topic == pilot_topic &&
          list_size(message.payload, "route") >= static_cast<int>(kTrackMaxPoints) / 2) {
        state = message.payload;
        return true;
      }
    return false;
  })) << boat.boatd.out()
      << boat.boatd.err();
  EXPECT_GT(state.size(), 4096u);
  EXPECT_EQ(boat.boatd.err(), "");
  kit::close_pty(pty);
}
