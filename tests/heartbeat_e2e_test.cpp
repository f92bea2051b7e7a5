// boatd's heartbeat on TOPIC/heartbeat, seen by a subscriber of a real
// mosquitto broker: once a second with its count rising by one, the level a
// motor is driven at while a command's window runs and 0 after it, and
// nothing while boatd is stopped.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <stdexcept>

#include "board.h"
#include "harness.h"

using namespace harness;

namespace {

const std::string kHeartbeatTopic = std::string(kDefaultTopic) + kHeartbeatSubtopic;
const std::string kMarkerTopic = "test/marker";
// Commands at the page's pace while a control is held.
constexpr auto kCommandPeriod = 50ms;
// Several periods, however busy the machine.
constexpr auto kBeatsWithin = 20s;

struct Beat {
  long long count = -1;
  double uptime_s = -1;
  bool has_fix_age = false;
  double fix_age_s = -1;
  int left = -1, right = -1;
};

Beat parse_beat(const std::string& payload) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(payload.c_str()), cJSON_Delete);
  if (!cJSON_IsObject(root.get())) throw std::runtime_error("heartbeat not a JSON object: " + payload);
  auto number = [&](const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), name);
    if (!cJSON_IsNumber(item)) throw std::runtime_error(std::string("heartbeat without ") + name + ": " + payload);
    return item->valuedouble;
  };
  Beat beat;
  beat.count = static_cast<long long>(number("count"));
  beat.uptime_s = number("uptime_s");
  beat.has_fix_age = cJSON_GetObjectItemCaseSensitive(root.get(), "fix_age_s") != nullptr;
  if (beat.has_fix_age) beat.fix_age_s = number("fix_age_s");
  beat.left = static_cast<int>(number("left"));
  beat.right = static_cast<int>(number("right"));
  return beat;
}

// A subscriber of the heartbeat (and of a marker topic of its own).
struct Listener : kit::Client {
  explicit Listener(const kit::Broker& broker)
      : kit::Client(broker, kit::ClientOptions{.topics = {kHeartbeatTopic, kMarkerTopic}}) {}

  std::vector<Beat> beats() {
    std::vector<Beat> found;
    for (const auto& message : received()) {
      if (message.topic != kHeartbeatTopic) continue;
      EXPECT_FALSE(message.retained);
      EXPECT_EQ(message.qos, 0);
      found.push_back(parse_beat(message.payload));
    }
    return found;
  }
  // Waits until a heartbeat with at least this count has come; the beats so far.
  std::vector<Beat> beats_until(long long count, std::chrono::milliseconds timeout = kBeatsWithin) {
    std::vector<Beat> found;
    if (!kit::wait_for(
            [&] {
              found = beats();
              return !found.empty() && found.back().count >= count;
            },
            timeout))
      throw std::runtime_error("no heartbeat " + std::to_string(count) + " within the wait");
    return found;
  }
  // Every message the broker had sent before this returns has come.
  void round_trip() {
    std::string marker = std::to_string(++markers_);
    publish(marker, kMarkerTopic);
    if (!kit::wait_for([&] {
          for (const auto& message : received())
            if (message.topic == kMarkerTopic && message.payload == marker) return true;
          return false;
        }))
      throw std::runtime_error("marker did not come back");
  }

 private:
  int markers_ = 0;
};

// Each beat's count one more than the one before it, from first.
void expect_counted(const std::vector<Beat>& beats, size_t from = 0) {
  for (size_t i = from + 1; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].count, beats[i - 1].count + 1) << "beat " << i;
    EXPECT_GT(beats[i].uptime_s, beats[i - 1].uptime_s) << "beat " << i;
  }
}

bool stopped(pid_t pid) {
  std::string stat = kit::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t after_name = stat.rfind(')');
  return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'T';
}

}  // namespace

TEST(Heartbeat, CountsFromOneAndCarriesTheLevelWhileTheWindowRuns) {
  Boat boat("heartbeat");
  kit::start_broker(boat.broker);
  Listener listener(boat.broker);
  boat.start();

  std::vector<Beat> beats = listener.beats_until(3);
  ASSERT_EQ(beats.front().count, 1);
  expect_counted(beats);
  for (const Beat& beat : beats) {
    EXPECT_FALSE(beat.has_fix_age) << "no receiver, no fix";
    EXPECT_EQ(beat.left, 0);
    EXPECT_EQ(beat.right, 0);
  }

  // A control held: the left motor's window runs on, and the heartbeat shows its level.
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  kit::Client commands(boat.broker);
  kit::CommandStream stream(commands, kit::motor_command(1, 40), kCommandPeriod);
  ASSERT_TRUE(
      kit::wait_for([&] { return !listener.beats().empty() && listener.beats().back().left == 40; }, kBeatsWithin))
      << boat.boatd.out();
  EXPECT_EQ(listener.beats().back().right, 0);

  // Let go: once every command is carried out, a beat two periods on is past the window.
  stream.stop();
  const size_t sent = static_cast<size_t>(stream.sent());
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), kit::driven_line(1, 40)) == sent; }, kBeatsWithin))
      << "sent " << sent << ", carried out " << count_of(boat.boatd.out(), kit::driven_line(1, 40));
  const long long last = listener.beats().back().count;
  beats = listener.beats_until(last + 3);
  EXPECT_EQ(beats.back().left, 0);
  EXPECT_EQ(beats.back().right, 0);
  expect_counted(beats);
}

TEST(Heartbeat, NoneWhileBoatdIsStoppedThenOnAgain) {
  Boat boat("heartbeat-stopped");
  kit::start_broker(boat.broker);
  Listener listener(boat.broker);
  boat.start();
  listener.beats_until(2);

  kill(boat.boatd.pid, SIGSTOP);
  ASSERT_TRUE(kit::wait_for([&] { return stopped(boat.boatd.pid); }));
  // What boatd sent before it stopped has come.
  listener.round_trip();
  const size_t before = listener.beats().size();
  // Three periods: a running boatd sends two at least.
  bool beat_while_stopped = kit::wait_for([&] { return listener.beats().size() > before; }, 3 * 1000ms);
  kill(boat.boatd.pid, SIGCONT);
  EXPECT_FALSE(beat_while_stopped);

  // On again, counting on from the last one sent, and without a burst of the missed ones.
  std::vector<Beat> beats = listener.beats();
  const long long last = beats[before - 1].count;
  beats = listener.beats_until(last + 3);
  expect_counted(beats);
  EXPECT_EQ(beats.size(), before + 3);
}

TEST(Heartbeat, TheLatestFixsAgeOnceThereIsOne) {
  Boat boat("heartbeat-fix");
  kit::start_broker(boat.broker);
  Listener listener(boat.broker);
  kit::Pty pty = kit::open_pty(boat.dir);
  kit::write_settings(boat.dir, boat.broker);
  kit::write_file(boat.dir + "/boatd.conf", kit::read_file(boat.dir + "/boatd.conf") + "[gnss]\ninterval = 0\n");
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  std::vector<Beat> beats = listener.beats_until(2);
  EXPECT_FALSE(beats.back().has_fix_age);

  write_pty(pty, kit::nmea_sentence("GNRMC,120001.00,A,4404.13124,N,12118.84810,W,0.5,,240126,,,A,V"));
  ASSERT_TRUE(kit::wait_for([&] { return listener.beats().back().has_fix_age; }, kBeatsWithin)) << boat.boatd.out();
  const size_t first = listener.beats().size() - 1;
  // No fix since: each beat finds it older.
  beats = listener.beats_until(listener.beats()[first].count + 2);
  for (size_t i = first + 1; i < beats.size(); ++i) {
    ASSERT_TRUE(beats[i].has_fix_age);
    EXPECT_GT(beats[i].fix_age_s, beats[i - 1].fix_age_s);
  }
  kit::close_pty(pty);
}
