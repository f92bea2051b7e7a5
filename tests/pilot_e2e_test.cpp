// The pilot end to end, in real time: boatd against a real mosquitto, with
// boatsim as the boat and its receiver, each a process of its own. boatsim's
// own fixes are the truth of where the boat is, never boatd's word.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "board.h"
#include "harness.h"
#include "kit/figures.h"
#include "navigation.h"
#include "pilot_state.h"
#include "pilot.h"

using namespace harness;

namespace {

const GeoPoint kStart{53.5640, 10.0070};  // boatsim's default start
constexpr double kCruiseSpeed = 1.0;      // m/s at the default cruise_level of 50 (sim/boat.cpp)
// The closed-loop benchmark's p95 of a run's time over the straight line at
// cruise speed is 1.95 (docs/pilot.md), with a current against the boat;
// twice the straight line covers it, on calm water with room to spare.
constexpr double kRunFactor = 2;
// From rest the pilot runs straight ahead for 3 s to find its heading, and
// the boat takes a few seconds to come up to speed.
constexpr double kStartAllowanceS = 10;
constexpr int64_t kNsPerS = 1'000'000'000;

std::chrono::milliseconds seconds(double s) { return std::chrono::milliseconds(static_cast<long>(s * 1000)); }

// Requests as the page sends them (an id of their own, sent now), and with exactly the members given.
using kit::pilot_request;

std::string members(const std::string& action, const GeoPoint& point) {
  char text[160];
  std::snprintf(text, sizeof text, R"("action":"%s","latitude":%.7f,"longitude":%.7f)", action.c_str(), point.latitude,
                point.longitude);
  return text;
}

std::string pilot_request(const std::string& action, const GeoPoint& point) {
  return pilot_request(members(action, point));
}

// boatsim's fixes, from its own output: "fix LAT LON ...", one a line.
std::vector<GeoPoint> sim_fixes(const std::string& out) {
  std::vector<GeoPoint> fixes;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    GeoPoint fix;
    if (std::sscanf(line.c_str(), "fix %lf %lf", &fix.latitude, &fix.longitude) == 2) fixes.push_back(fix);
  }
  return fixes;
}

// The pilot's state as TOPIC/pilot carries it.
struct PilotState {
  std::string mode, reason;
  bool has_target = false;
  GeoPoint target;
  bool has_distance = false;
  double distance = 0;
};

PilotState parse_state(const std::string& payload) {
  PilotState state;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(payload.c_str()), cJSON_Delete);
  if (!root) return state;
  auto text = [&](const char* name) {
    const cJSON* item = cJSON_GetObjectItem(root.get(), name);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
  };
  state.mode = text("mode");
  state.reason = text("reason");
  const cJSON* target = cJSON_GetObjectItem(root.get(), "target");
  if (cJSON_IsObject(target)) {
    state.has_target = true;
    state.target = {cJSON_GetNumberValue(cJSON_GetObjectItem(target, "latitude")),
                    cJSON_GetNumberValue(cJSON_GetObjectItem(target, "longitude"))};
  }
  const cJSON* distance = cJSON_GetObjectItem(root.get(), "distance_m");
  state.has_distance = cJSON_IsNumber(distance);
  state.distance = state.has_distance ? distance->valuedouble : 0;
  return state;
}

// The receiver's word on a fix, as TOPIC/position carries it.
struct Quality {
  int satellites = -1;  // -1: absent
  double hdop = -1;
  std::string quality;
  bool has_fix_good = false, fix_good = false;
};

Quality parse_quality(const std::string& payload) {
  Quality quality;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(payload.c_str()), cJSON_Delete);
  if (!root) return quality;
  const cJSON* satellites = cJSON_GetObjectItem(root.get(), "satellites");
  const cJSON* hdop = cJSON_GetObjectItem(root.get(), "hdop");
  const cJSON* name = cJSON_GetObjectItem(root.get(), "quality");
  const cJSON* good = cJSON_GetObjectItem(root.get(), "fix_good");
  if (cJSON_IsNumber(satellites)) quality.satellites = satellites->valueint;
  if (cJSON_IsNumber(hdop)) quality.hdop = hdop->valuedouble;
  if (cJSON_IsString(name)) quality.quality = name->valuestring;
  quality.has_fix_good = cJSON_IsBool(good);
  quality.fix_good = cJSON_IsTrue(good);
  return quality;
}

bool fix_good(const std::string& payload) { return parse_quality(payload).fix_good; }

// A boat on the water: a broker, boatsim and boatd with the [pilot] settings
// given, boatd driving the stand-in's pins that boatsim follows. gnss: the
// [gnss] section; by default the reader hands each sentence on as it comes.
struct Water {
  std::string dir;
  kit::Broker broker;
  pid_t sim = -1;
  kit::Boatd boatd;

  // broker_config: more of the broker's configuration (a bridge section);
  // state: the text of boatd's pilot state file before its start, or none;
  // gnss: boatd's [gnss] section (empty: the built-in values).
  Water(const std::string& name, const std::string& pilot_settings, const std::vector<std::string>& sim_args = {},
        const std::string& broker_config = "", const std::optional<std::string>& state = std::nullopt,
        const std::string& gnss = "[gnss]\ninterval = 0\n")
      : dir(kit::scratch_dir(name)), broker(kit::make_broker(dir)) {
    if (state) kit::write_file(state_path(), *state);
    kit::start_broker(broker, broker_config);
    std::vector<std::string> argv{BOATSIM_BINARY, "--device", dir + "/gnss", "--state", dir + "/gpio.state"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    sim = kit::spawn(argv, dir, kit::environment_with({}), dir + "/sim.out", dir + "/sim.err");
    // The receiver is there when boatd starts, as on the boat: else boatd's
    // first open fails and says so, a line that no test here is about.
    if (!kit::wait_for([&] { return std::filesystem::is_symlink(dir + "/gnss"); }))
      throw std::runtime_error("boatsim made no GNSS port: " + kit::read_file(dir + "/sim.err"));
    kit::write_settings(dir, broker, "127.0.0.1", gnss + "[pilot]\n" + pilot_settings);
    start_boatd();
  }
  void start_boatd() { boatd = kit::start_boatd(boatd_e2e(), dir, {"GPIO_SIM_STATE=" + dir + "/gpio.state"}); }
  // Killed by sig and started again, as its service does; the console of
  // the run before goes to stdout.before and stderr.before.
  void restart_boatd(int sig) {
    kit::stop_boatd(boatd, sig);
    for (const char* name : {"/stdout", "/stderr"}) std::rename((dir + name).c_str(), (dir + name + ".before").c_str());
    start_boatd();
  }
  // The build's state file, relative: in boatd's working directory.
  std::string state_path() const { return dir + "/pilot.state"; }
  ~Water() {
    if (boatd.pid > 0) kit::stop_boatd(boatd, SIGKILL);
    kill_sim();
    if (broker.pid > 0) kit::stop_broker(broker);
  }
  Water(const Water&) = delete;
  Water& operator=(const Water&) = delete;

  // The link goes first: the kernel gives a freed pseudo-terminal's name to
  // the next one opened, by any process, and boatd keeps opening its link.
  void kill_sim() {
    unlink((dir + "/gnss").c_str());
    if (sim > 0) kit::stop_process(sim, SIGKILL, 5s);
    sim = -1;
  }
  std::vector<GeoPoint> fixes() const { return sim_fixes(kit::read_file(dir + "/sim.out")); }
  // Where boatsim last put the boat.
  GeoPoint here() const {
    std::vector<GeoPoint> all = fixes();
    return all.empty() ? GeoPoint{NAN, NAN} : all.back();
  }
  // Until boatd has a fix from boatsim that the pilot would start on (good
  // for good_fix_s): its position on the broker says so.
  bool wait_fix(kit::Client& client, std::chrono::milliseconds timeout = 20s) {
    return kit::wait_for(
        [&] {
          for (const auto& message : client.received())
            if (message.topic == kit::command_topic() + kPositionSubtopic && fix_good(message.payload)) return true;
          return false;
        },
        timeout);
  }
  std::string out() const { return boatd.out(); }
  std::string err() const { return boatd.err(); }
};

std::string pilot_topic() { return kit::command_topic() + kPilotSubtopic; }

kit::ClientOptions watching() {
  kit::ClientOptions options;
  options.topics = {kit::command_topic(), pilot_topic(), kit::command_topic() + kPositionSubtopic};
  return options;
}

std::vector<PilotState> states(kit::Client& client) {
  std::vector<PilotState> all;
  for (const auto& message : client.received())
    if (message.topic == pilot_topic()) all.push_back(parse_state(message.payload));
  return all;
}

// The state file's home and track, as far as the file is whole JSON; has_home false for none.
struct StateFile {
  bool has_home = false;
  GeoPoint home;
  std::vector<GeoPoint> track;
};
StateFile read_state_file(const std::string& path) {
  StateFile file;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(kit::read_file(path).c_str()), cJSON_Delete);
  const cJSON* home = cJSON_GetObjectItem(root.get(), "home");
  if (cJSON_GetArraySize(home) == 2) {
    file.has_home = true;
    file.home = {cJSON_GetNumberValue(cJSON_GetArrayItem(home, 0)), cJSON_GetNumberValue(cJSON_GetArrayItem(home, 1))};
  }
  const cJSON* point = nullptr;
  cJSON_ArrayForEach(point, cJSON_GetObjectItem(root.get(), "track")) {
    file.track.push_back(
        {cJSON_GetNumberValue(cJSON_GetArrayItem(point, 0)), cJSON_GetNumberValue(cJSON_GetArrayItem(point, 1))});
  }
  return file;
}

std::vector<GeoPoint> route_of(const std::string& payload) {
  std::vector<GeoPoint> route;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(payload.c_str()), cJSON_Delete);
  const cJSON* point = nullptr;
  cJSON_ArrayForEach(point, cJSON_GetObjectItem(root.get(), "route")) {
    route.push_back(
        {cJSON_GetNumberValue(cJSON_GetArrayItem(point, 0)), cJSON_GetNumberValue(cJSON_GetArrayItem(point, 1))});
  }
  return route;
}

// Waits until the console shows text; the bound is the caller's.
bool wait_line(const Water& water, const std::string& text, std::chrono::milliseconds timeout) {
  return kit::wait_for([&] { return contains(water.out() + water.err(), text); }, timeout);
}

// The positions boatd published, with their arrival here.
std::vector<std::pair<int64_t, GeoPoint>> positions(kit::Client& client) {
  std::vector<std::pair<int64_t, GeoPoint>> all;
  for (const auto& message : client.received()) {
    if (message.topic != kit::command_topic() + kPositionSubtopic) continue;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(message.payload.c_str()), cJSON_Delete);
    if (!root) continue;
    all.push_back({message.at_ns, GeoPoint{cJSON_GetNumberValue(cJSON_GetObjectItem(root.get(), "latitude")),
                                           cJSON_GetNumberValue(cJSON_GetObjectItem(root.get(), "longitude"))}});
  }
  return all;
}

// The points of the latest track on TOPIC/track.
std::vector<GeoPoint> track(kit::Client& client) {
  std::vector<GeoPoint> points;
  for (const auto& message : client.received()) {
    if (message.topic != kit::command_topic() + kTrackSubtopic) continue;
    points.clear();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(message.payload.c_str()), cJSON_Delete);
    const cJSON* pair = nullptr;
    cJSON_ArrayForEach(pair, cJSON_GetObjectItem(root.get(), "points")) {
      points.push_back(
          {cJSON_GetNumberValue(cJSON_GetArrayItem(pair, 0)), cJSON_GetNumberValue(cJSON_GetArrayItem(pair, 1))});
    }
  }
  return points;
}
}  // namespace

// Out to a point 60 m away, then the broker killed: after link_loss_s the
// pilot takes the boat home by itself, back along its track.
TEST(PilotOnTheWater, GoesHomeOnItsOwnWhenTheBrokerIsGone) {
  constexpr double kOut = 60, kRadius = 3, kLinkLossS = 1;
  Water water("pilot-home", "on_link_loss = home\nlink_loss_s = 1\nradius_m = 3\ngood_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));

  const GeoPoint out_there = destination(kStart, 0, kOut);
  int64_t start_ns = kit::now_ns();
  client.publish(pilot_request("goto", out_there));
  const auto leg = seconds(kOut / kCruiseSpeed * kRunFactor + kStartAllowanceS);
  ASSERT_TRUE(wait_line(water, "boatd: pilot arrived: holding within 3.0 m\n", leg)) << water.out() << water.err();
  kit::figure("pilot_goto_60m_s", static_cast<double>(kit::now_ns() - start_ns) / kNsPerS, "s");
  ASSERT_GT(distance_m(water.here(), kStart), kOut - 2 * kRadius);

  kit::kill_broker(water.broker);
  start_ns = kit::now_ns();
  ASSERT_TRUE(wait_line(water, "boatd: link lost for 1 s: the pilot goes home\n", seconds(kLinkLossS + 5)))
      << water.out();
  EXPECT_TRUE(wait_line(water, "boatd: pilot home to 53.564000,10.007000", 5s)) << water.out();
  ASSERT_TRUE(
      kit::wait_for([&] { return count_of(water.out(), "boatd: pilot arrived: holding within 3.0 m\n") == 2; }, leg))
      << water.out();
  kit::figure("pilot_home_after_kill_s", static_cast<double>(kit::now_ns() - start_ns) / kNsPerS, "s");
  // Arrived by its own estimate; the truth is boatsim's. A boat that coasted
  // on past the radius is at rest within a few seconds (its drag), and the
  // hold brings it back.
  double from_home = 0;
  EXPECT_TRUE(kit::wait_for([&] { return (from_home = distance_m(water.here(), kStart)) <= kRadius; }, 10s))
      << from_home << " m from home";
  kit::figure("pilot_home_end_m", from_home, "m");
}

// On the built-in settings, no [gnss] or [pilot] key at all: the receiver's
// texts keep their 3 s cadence, and the pilot still takes each fix as it
// comes, so five gotos in a row each run to their point: none ends on a fix
// older than fix_timeout (2 s), none is refused for want of one.
TEST(PilotOnTheWater, RunsOnTheBuiltInSettings) {
  constexpr int kGotos = 5;
  constexpr double kLeg = 12;
  Water water("pilot-builtin", "", {}, "", std::nullopt, "");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  const int64_t start_ns = kit::now_ns();
  const auto leg = seconds(kLeg / kCruiseSpeed * kRunFactor + kStartAllowanceS);
  const std::string arrived = "boatd: pilot arrived: holding within 3.0 m\n";
  for (int i = 0; i < kGotos; ++i) {
    SCOPED_TRACE("goto " + std::to_string(i + 1));
    // Round a square, each leg from where boatsim has the boat.
    client.publish(pilot_request("goto", destination(water.here(), 90.0 * i, kLeg)));
    ASSERT_TRUE(kit::wait_for(
        [&] {
          return count_of(water.out(), arrived) == static_cast<size_t>(i) + 1 || contains(water.out(), "fix lost") ||
                 contains(water.err(), "refused");
        },
        leg))
        << water.out() << water.err();
    ASSERT_EQ(count_of(water.out(), arrived), static_cast<size_t>(i) + 1) << water.out() << water.err();
  }
  const int64_t end_ns = kit::now_ns();
  EXPECT_EQ(count_of(water.out(), "boatd: pilot goto to "), static_cast<size_t>(kGotos));
  EXPECT_FALSE(contains(water.out(), "boatd: pilot ended:")) << water.out();
  EXPECT_EQ(water.err(), "");

  // The texts on the command topic came in the interval's groups (boatsim
  // sends a fix a second): at most one group in each 3 s, where a reader
  // that published each fix as it came would give three.
  std::vector<int64_t> texts;
  for (const auto& message : client.received())
    if (message.topic == kit::command_topic() && message.payload.rfind('{', 0) != 0 && message.at_ns >= start_ns &&
        message.at_ns <= end_ns)  // the texts, not the test's own requests
      texts.push_back(message.at_ns);
  ASSERT_FALSE(texts.empty());
  constexpr int64_t kGroupGapNs = kNsPerS / 2;
  size_t groups = 1;
  for (size_t i = 1; i < texts.size(); ++i) groups += texts[i] - texts[i - 1] > kGroupGapNs ? 1 : 0;
  const double slots = static_cast<double>(end_ns - start_ns) / kNsPerS / kDefaultGnssIntervalSeconds;
  EXPECT_LE(static_cast<double>(groups), slots + 2) << texts.size() << " texts";
}

// On station against a current, through the receiver's noise: the boat stays
// near its point for a minute of fixes, where without the pilot the current
// would carry it 18 m off.
TEST(PilotOnTheWater, HoldsStationAgainstACurrent) {
  constexpr double kRadius = 3, kCurrent = 0.3, kNoise = 0.5;
  constexpr size_t kFixes = 60;
  Water water("pilot-hold", "radius_m = 3\ngood_fix_s = 1\n", {"--current", "0.3,90", "--noise", "0.5", "--seed", "7"});
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  client.publish(pilot_request("hold", kStart));
  ASSERT_TRUE(wait_line(water, "boatd: pilot hold to", 5s)) << water.err();
  size_t first = water.fixes().size();
  ASSERT_TRUE(kit::wait_for([&] { return water.fixes().size() >= first + kFixes; }, seconds(kFixes * 2 + 10)));
  std::vector<GeoPoint> fixes = water.fixes();
  double worst = 0;
  for (size_t i = first; i < first + kFixes; ++i) worst = std::max(worst, distance_m(fixes[i], kStart));
  kit::figure("pilot_hold_worst_m", worst, "m");
  // Out of the radius, the current carries it on while the pilot finds its
  // heading (3 s straight ahead) and turns: 10 s of it allowed. The
  // receiver's wandering offset moves the fix the test reads and the one the
  // pilot steers by alike; their white noise differs (the pilot's estimate
  // halves it): 5 of that difference's sigma, which a fix passes once in
  // 270,000.
  const double drift = kCurrent * 10;
  const double noise = 5 * std::sqrt(1 + 0.25) * kNoise;
  EXPECT_LE(worst, kRadius + drift + noise) << "the current carried it off";
  ASSERT_FALSE(states(client).empty());
  EXPECT_EQ(states(client).back().mode, "hold");
}

// A run that reaches max_s holds where it is, saying why; the hold then
// outlives max_s many times over, as a hold holds until it is told otherwise.
TEST(PilotOnTheWater, ARunOutOfTimeHoldsWhereItIsAndTheHoldOutlivesMaxS) {
  constexpr double kMaxS = 2, kOut = 100;
  Water water("pilot-max-s", "max_s = 2\nradius_m = 3\ngood_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  const GeoPoint far = destination(kStart, 0, kOut);
  client.publish(pilot_request("goto", far));
  ASSERT_TRUE(wait_line(water, "boatd: pilot goto to", 5s)) << water.err();
  ASSERT_TRUE(wait_line(water, "boatd: pilot ran too long: holding here\n", seconds(kMaxS + 10))) << water.out();
  const int64_t held_ns = kit::now_ns();
  const GeoPoint there = water.here();

  PilotState hold;
  ASSERT_TRUE(kit::wait_for([&] {
    auto all = states(client);
    return !all.empty() && (hold = all.back()).mode == "hold";
  }));
  EXPECT_EQ(hold.reason, "ran too long");
  ASSERT_TRUE(hold.has_target);
  // Where the boat was when its time ran out, not the far point of the goto.
  EXPECT_LT(distance_m(hold.target, there), 10) << "held " << distance_m(hold.target, there) << " m off";
  EXPECT_GT(distance_m(hold.target, far), kOut / 2);

  // Five times max_s later the hold still runs: a state published after then says so.
  const int64_t later_ns = held_ns + static_cast<int64_t>(5 * kMaxS * kNsPerS);
  ASSERT_TRUE(kit::wait_for(
      [&] {
        for (const auto& message : client.received())
          if (message.topic == pilot_topic() && message.at_ns > later_ns) return true;
        return false;
      },
      seconds(5 * kMaxS + 10)));
  EXPECT_EQ(states(client).back().mode, "hold");
  EXPECT_FALSE(contains(water.out(), "boatd: pilot ended")) << water.out();
}

// The stick during a return home: the pilot ends before the motor command's
// first element, and from then on the pins carry the stick's levels alone.
TEST(PilotOnTheWater, TheStickEndsAReturnAtOnce) {
  constexpr int kStick = 7;  // below min_level: a level the pilot never drives
  Water water("pilot-stick", "home_route = direct\ngood_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  client.publish(pilot_request("set_home", destination(kStart, 0, 40)));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home set to", 5s)) << water.err();
  client.publish(pilot_request(R"("action":"home")"));
  // Under way: both pins at a pilot's level.
  ASSERT_TRUE(kit::wait_for([&] {
    auto trace = kit::parse_trace(kit::read_tail(water.boatd.trace_path, 4096));
    auto left = kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin)),
         right = kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin));
    return !left.empty() && left.back() >= 10 * kLevelScale && !right.empty() && right.back() >= 10 * kLevelScale;
  })) << water.out()
      << water.err();

  client.publish(
      R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":7},{"mode":2,"val":7}]}}})");
  ASSERT_TRUE(wait_line(water, "boatd: pilot ended: stick\n", 5s)) << water.out();
  // The pilot's steps print no motor lines: the stick's are the only ones.
  ASSERT_TRUE(wait_line(water, kit::driven_line(2, kStick), 5s)) << water.out();
  EXPECT_EQ(count_of(water.out(), "gLeftPwmPin"), 1u);
  EXPECT_EQ(count_of(water.out(), "gRightPwmPin"), 1u);
  // The stick's window, then a second of ticks at 0 on both: twenty of the pilot's steps.
  const long long stick = kStick * kLevelScale;
  // The writes of a motor's PWM pin after its last direction write: the stick's.
  auto since_stick = [](const std::vector<kit::TraceLine>& trace, int pin1, int pin2, int pwm_pin) {
    size_t last = 0;
    for (size_t i = 0; i < trace.size(); ++i)
      if (trace[i].operation == "digitalWrite" && (trace[i].args.at(0) == pin1 || trace[i].args.at(0) == pin2))
        last = i;
    return kit::values_of(kit::pwm_writes_of(
        std::vector<kit::TraceLine>(trace.begin() + static_cast<long>(last) + 1, trace.end()), pwm_pin));
  };
  // Zeros after the stick's window.
  auto zeros_after = [&](const std::vector<long long>& writes) {
    auto driven = std::find(writes.begin(), writes.end(), stick);
    return std::count(std::find(driven, writes.end(), 0LL), writes.end(), 0LL);
  };
  std::vector<long long> left, right;
  ASSERT_TRUE(kit::wait_for(
      [&] {
        auto trace = water.boatd.trace();
        left = since_stick(kit::parse_trace(trace), kLeftPin1, kLeftPin2, kLeftPwmPin);
        right = since_stick(kit::parse_trace(trace), kRightPin1, kRightPin2, kRightPwmPin);
        return zeros_after(left) >= 1000 && zeros_after(right) >= 1000;
      },
      20s));
  for (const auto* writes : {&left, &right}) {
    SCOPED_TRACE(writes == &left ? "left" : "right");
    // The first write after the command's direction writes is the stick's
    // level (or, a tick between the reset and the store, the 0 that the
    // pilot's end left), then its one window, then 0 alone.
    EXPECT_TRUE(writes->front() == stick || writes->front() == 0) << writes->front();
    EXPECT_TRUE(kit::one_window(*writes, stick));
    EXPECT_EQ(std::count_if(writes->begin(), writes->end(), [&](long long v) { return v != 0 && v != stick; }), 0)
        << "a pilot level after the stick";
  }
  ASSERT_FALSE(states(client).empty());
  EXPECT_EQ(states(client).back().mode, "off");
  EXPECT_EQ(states(client).back().reason, "stick");
}

// boatsim gone during a return home: no more fixes. The pilot ends on the
// stale fix with both levels 0, says why, and its state on TOPIC/pilot went
// through the run: the mode, the target, the distance falling, the reason.
TEST(PilotOnTheWater, EndsWhenTheFixesStopAndShowsTheRunOnItsTopic) {
  constexpr double kFixTimeoutS = 2, kHome = 40;
  Water water("pilot-fix", "home_route = direct\nfix_timeout = 2\ngood_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  const GeoPoint home = destination(kStart, 0, kHome);
  client.publish(pilot_request("set_home", home));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home set to", 5s)) << water.err();
  client.publish(pilot_request(R"("action":"home")"));
  // Half way home by boatsim's fixes.
  ASSERT_TRUE(kit::wait_for([&] { return distance_m(water.here(), home) < kHome / 2; },
                            seconds(kHome / 2 / kCruiseSpeed * kRunFactor + kStartAllowanceS)))
      << water.out();
  const int64_t killed_ns = kit::now_ns();
  water.kill_sim();
  ASSERT_TRUE(wait_line(water, "boatd: pilot ended: fix lost\n", seconds(kFixTimeoutS + 5))) << water.out();

  // Both motors 0 within fix_timeout of the last fix and one drive window; the
  // pilot's step comes every 50 ms inside it. boatd keeps a fix before it
  // publishes it, so its last position's arrival here is no earlier than the
  // last fix: a fix written just before the kill may be read after it.
  int64_t last_fix_ns = killed_ns;
  for (const auto& message : client.received())
    if (message.topic == kit::command_topic() + kPositionSubtopic) last_fix_ns = std::max(last_fix_ns, message.at_ns);
  const int64_t bound_ns = last_fix_ns + static_cast<int64_t>(kFixTimeoutS * kNsPerS) + kDriveWindowTicks * 1'000'000LL;
  auto trace = kit::parse_trace(water.boatd.trace());
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    SCOPED_TRACE(pin);
    auto writes = kit::pwm_writes_of(trace, pin);
    auto last_driven =
        std::find_if(writes.rbegin(), writes.rend(), [](const kit::PwmWrite& w) { return w.value != 0; });
    ASSERT_NE(last_driven, writes.rend()) << "the pilot drove";
    EXPECT_LE(last_driven->ns, bound_ns) << (last_driven->ns - last_fix_ns) / 1e6 << " ms after the last fix";
    kit::figure(pin == kLeftPwmPin ? "pilot_fix_lost_left_stop_ms" : "pilot_fix_lost_right_stop_ms",
                static_cast<double>(last_driven->ns - last_fix_ns) / 1e6, "ms");
  }
  // No motor lines from the pilot's steps.
  EXPECT_FALSE(contains(water.out(), "gLeftPwmPin") || contains(water.out(), "gRightPwmPin"));

  ASSERT_TRUE(kit::wait_for([&] { return !states(client).empty() && states(client).back().mode == "off"; }))
      << "no end on the topic";
  std::vector<PilotState> run = states(client);
  // The first is set_home's, with the mode still off.
  auto under_way = std::find_if(run.begin(), run.end(), [](const PilotState& s) { return s.mode == "home"; });
  ASSERT_NE(under_way, run.end());
  ASSERT_GE(run.end() - under_way, 4) << "a state a second under way";
  double previous = kHome + 1;
  for (auto state = under_way; state != run.end() - 1; ++state) {
    EXPECT_EQ(state->mode, "home");
    ASSERT_TRUE(state->has_target && state->has_distance);
    EXPECT_NEAR(distance_m(state->target, home), 0, 0.01);
    EXPECT_LE(state->distance, previous + 0.5) << "the distance falls";
    previous = state->distance;
  }
  EXPECT_LT(previous, kHome / 2 + 2);
  EXPECT_EQ(run.back().reason, "fix lost");
  EXPECT_FALSE(run.back().has_target);
  // Retained: a subscriber that comes now sees the end.
  kit::ClientOptions late;
  late.topics = {pilot_topic()};
  kit::Client later(water.broker, late);
  ASSERT_TRUE(kit::wait_for([&] { return !later.messages().empty(); }));
  EXPECT_EQ(parse_state(later.messages().back()).reason, "fix lost");
}

// One fix 800 m east while the boat lies where it started, with home 40 m
// off, just before it is sent home: the fix is left out, so it enters
// neither the track nor the steering, and the way home along the track
// brings the boat home, not out toward where that fix lay.
TEST(PilotOnTheWater, AWildFixNeitherEntersTheTrackNorSteersTheWayHome) {
  constexpr double kHome = 40, kRadius = 3;
  // Fix 15: boatd is up and has its first fix within a few seconds.
  constexpr int kWildFix = 15;
  Water water("pilot-wild", "radius_m = 3\n", {"--wild-fix", std::to_string(kWildFix) + ",800"});
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::ClientOptions options = watching();
  options.topics.push_back(kit::command_topic() + kTrackSubtopic);
  kit::Client client(water.broker, options);
  ASSERT_TRUE(water.wait_fix(client));
  auto sim_out = [&] { return kit::read_file(water.dir + "/sim.out"); };
  ASSERT_FALSE(contains(sim_out(), ", wild\n")) << "boatd had its first fix before the wild one";
  const GeoPoint home = destination(kStart, 0, kHome);
  client.publish(pilot_request("set_home", home));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home set to", 5s)) << water.err();
  // The wild fix and the one after it, once boatd has them: it publishes every fix it reads.
  ASSERT_TRUE(kit::wait_for(
      [&] {
        std::vector<std::pair<int64_t, GeoPoint>> seen = positions(client);
        for (size_t i = 0; i + 1 < seen.size(); ++i)
          if (distance_m(seen[i].second, kStart) > 700) return true;
        return false;
      },
      seconds(kWildFix + 10)))
      << sim_out();

  const int64_t start_ns = kit::now_ns();
  client.publish(pilot_request(R"("action":"home")"));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home to", 5s)) << water.out() << water.err();
  // Left out of the track without a word: the pilot was idle when it came.
  EXPECT_FALSE(contains(water.err(), "boatd: fix left out")) << water.err();
  const auto leg = seconds(kHome / kCruiseSpeed * kRunFactor + kStartAllowanceS);
  ASSERT_TRUE(wait_line(water, "boatd: pilot arrived: holding within 3.0 m\n", leg))
      << "not home; boatsim's last fix " << distance_m(water.here(), home) << " m from home\n"
      << water.out();
  kit::figure("pilot_home_after_wild_fix_s", static_cast<double>(kit::now_ns() - start_ns) / kNsPerS, "s");
  double from_home = 0;
  EXPECT_TRUE(kit::wait_for([&] { return (from_home = distance_m(water.here(), home)) <= kRadius; }, 10s))
      << from_home << " m from home";
  // The track: only water the boat crossed.
  ASSERT_FALSE(track(client).empty());
  for (const GeoPoint& point : track(client)) EXPECT_LT(distance_m(point, kStart), kHome + 2 * kRadius);
}

// The receiver hangs during a run home, repeating its last fix with fresh
// times: the fix no longer moves while the motors drive, and the pilot ends
// the run, says why, and both motors stop within kFrozenS of that fix.
TEST(PilotOnTheWater, AFrozenReceiverEndsTheRun) {
  constexpr double kHome = 60;
  // From fix 25 on: boatd is up within a few seconds and the run takes a minute.
  Water water("pilot-frozen", "home_route = direct\n", {"--freeze-from", "25"});
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  client.publish(pilot_request("set_home", destination(kStart, 0, kHome)));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home set to", 5s)) << water.err();
  client.publish(pilot_request(R"("action":"home")"));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home to", 5s)) << water.out() << water.err();
  ASSERT_FALSE(contains(kit::read_file(water.dir + "/sim.out"), ", frozen\n")) << "the run began before the freeze";

  // The freeze at fix 25, then the end within kFrozenS and a few fixes' time.
  ASSERT_TRUE(wait_line(water, "boatd: pilot ended: fix frozen\n", seconds(25 + kFrozenS + 10)))
      << water.out() << water.err();
  EXPECT_FALSE(contains(water.out(), "boatd: pilot arrived")) << water.out();
  // The frozen fix as boatd published it: the first of the last run of equal positions.
  std::vector<std::pair<int64_t, GeoPoint>> seen = positions(client);
  ASSERT_GE(seen.size(), 3u);
  size_t first = seen.size() - 1;
  while (first > 0 && distance_m(seen[first - 1].second, seen.back().second) == 0) --first;
  ASSERT_GT(seen.size() - first, 2u) << "the fix repeated";
  const int64_t frozen_ns = seen[first].first;
  const int64_t bound_ns = frozen_ns + static_cast<int64_t>(kFrozenS * kNsPerS) + kDriveWindowTicks * 1'000'000LL;
  auto trace = kit::parse_trace(water.boatd.trace());
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    SCOPED_TRACE(pin);
    auto writes = kit::pwm_writes_of(trace, pin);
    auto last_driven =
        std::find_if(writes.rbegin(), writes.rend(), [](const kit::PwmWrite& w) { return w.value != 0; });
    ASSERT_NE(last_driven, writes.rend()) << "the pilot drove";
    EXPECT_GT(last_driven->ns, frozen_ns) << "it drove on the frozen fix";
    EXPECT_LE(last_driven->ns, bound_ns) << (last_driven->ns - frozen_ns) / 1e6 << " ms after the frozen fix";
    kit::figure(pin == kLeftPwmPin ? "pilot_frozen_left_stop_s" : "pilot_frozen_right_stop_s",
                static_cast<double>(last_driven->ns - frozen_ns) / kNsPerS, "s");
  }
  ASSERT_TRUE(kit::wait_for([&] { return !states(client).empty() && states(client).back().mode == "off"; }));
  EXPECT_EQ(states(client).back().reason, "fix frozen");
}

// Requests the pilot cannot carry out: one line each, and nothing driven.
// JSON carries no NaN: a text and a number beyond a double (read as infinity)
// stand for what is not a number.
TEST(PilotOnTheWater, RefusesWhatItCannotCarryOutAndDrivesNothing) {
  Water water("pilot-refused", "max_distance_m = 100\ngood_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  const std::string kPoint = "boatd: pilot request refused: latitude and longitude must be numbers within 90 and 180\n";
  const struct {
    const char* what;
    std::string members, line;
  } cases[] = {
      {"unknown action", R"("action":"circle")", "boatd: pilot request refused: unknown action\n"},
      {"no point", R"("action":"goto")", "boatd: pilot request refused: goto needs a latitude and a longitude\n"},
      {"no longitude", R"("action":"goto","latitude":53.5641)", kPoint},
      {"a text", R"("action":"goto","latitude":"NaN","longitude":10.007)", kPoint},
      {"beyond a double", R"("action":"hold","latitude":53.564,"longitude":1e999)", kPoint},
      {"latitude 91", R"("action":"goto","latitude":91,"longitude":10.007)", kPoint},
      {"longitude 181", R"("action":"set_home","latitude":53.564,"longitude":181)", kPoint},
      {"beyond max_distance_m", members("goto", destination(kStart, 0, 150)),
       "boatd: pilot request refused: the target is farther than max_distance_m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = count_of(water.err(), c.line);
    client.publish(pilot_request(c.members));
    ASSERT_TRUE(kit::wait_for([&] { return count_of(water.err(), c.line) == before + 1; }, 5s)) << water.err();
  }
  EXPECT_EQ(count_of(water.err(), "\n"), std::size(cases)) << water.err();
  EXPECT_FALSE(contains(water.out(), "boatd: pilot")) << water.out();
  EXPECT_FALSE(contains(water.out(), "gLeftPwmPin") || contains(water.out(), "gRightPwmPin"));
  auto trace = water.boatd.trace();
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    auto writes = kit::values_of(kit::pwm_writes_of(kit::parse_trace(trace), pin));
    EXPECT_FALSE(writes.empty());
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 0LL), static_cast<long>(writes.size())) << pin;
  }
  // Nothing went out on TOPIC/pilot either, but the state of the start.
  std::vector<PilotState> seen = states(client);
  EXPECT_LE(seen.size(), 1u);
  for (const PilotState& state : seen) EXPECT_EQ(state.mode, "off");
}

// Home set at the dock, out round a corner, then boatd killed (a crash, the
// watchdog) and started again by its service out there: home and the track
// come back from the state file, and `home` takes the boat back round the
// corner to the dock, not "home" to where it is.
TEST(PilotOnTheWater, HomeAndTheTrackSurviveARestart) {
  constexpr double kLeg = 20, kRadius = 3;
  // The track's point nearest the corner: the boat came within the radius
  // of it, and the track has a point within its spacing of every place the
  // boat was. The straight line home passes the corner at kLeg / sqrt(2).
  constexpr double kNearCorner = kRadius + kTrackSpacingM;
  const GeoPoint corner = destination(kStart, 0, kLeg);
  Water water("pilot-restart", "radius_m = 3\ngood_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  {
    kit::Client client(water.broker, watching());
    ASSERT_TRUE(water.wait_fix(client));
    client.publish(pilot_request("set_home", kStart));
    ASSERT_TRUE(wait_line(water, "boatd: pilot home set to 53.564000,10.007000\n", 5s)) << water.out();
    const auto leg = seconds(kLeg / kCruiseSpeed * kRunFactor + kStartAllowanceS);
    client.publish(pilot_request("goto", corner));
    ASSERT_TRUE(wait_line(water, "boatd: pilot arrived: holding within 3.0 m\n", leg)) << water.out() << water.err();
    client.publish(pilot_request("goto", destination(corner, 90, kLeg)));
    ASSERT_TRUE(
        kit::wait_for([&] { return count_of(water.out(), "boatd: pilot arrived: holding within 3.0 m\n") == 2; }, leg))
        << water.out();
  }
  // The file is written at most every 5 s: killed once it holds home and
  // the track past the corner, half the second leg at least.
  ASSERT_TRUE(kit::wait_for(
      [&] {
        StateFile file = read_state_file(water.state_path());
        return file.has_home && distance_m(file.home, kStart) < 0.01 && file.track.size() >= 2 &&
               distance_m(file.track.back(), corner) > kLeg / 2;
      },
      seconds(kPilotStateWritePeriodS + 5)))
      << kit::read_file(water.state_path());
  water.restart_boatd(SIGKILL);
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  EXPECT_TRUE(contains(water.out(), "boatd: pilot state from pilot.state: home 53.564000,10.007000, ")) << water.out();

  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  // The retained state after the start shows the dock, before any request.
  ASSERT_TRUE(kit::wait_for([&] { return !states(client).empty(); })) << "no state at start";
  client.publish(pilot_request(R"("action":"home")"));
  ASSERT_TRUE(wait_line(water, "boatd: pilot home to 53.564000,10.007000, ", 5s)) << water.out();
  EXPECT_FALSE(contains(water.out(), "boatd: pilot home to 53.564000,10.007000, 0 m"));
  // Back along the track: the route passes the corner.
  std::vector<GeoPoint> route;
  ASSERT_TRUE(kit::wait_for([&] {
    for (const auto& message : client.received())
      if (message.topic == pilot_topic() && parse_state(message.payload).mode == "home")
        route = route_of(message.payload);
    return !route.empty();
  }));
  ASSERT_GE(route.size(), 2u);
  EXPECT_LT(distance_m(route.front(), corner), kNearCorner) << "round the corner";
  EXPECT_NEAR(distance_m(route.back(), kStart), 0, 0.01);
  const auto home_leg = seconds(2 * kLeg / kCruiseSpeed * kRunFactor + kStartAllowanceS);
  ASSERT_TRUE(wait_line(water, "boatd: pilot arrived: holding within 3.0 m\n", home_leg));
  double from_home = 0;
  EXPECT_TRUE(kit::wait_for([&] { return (from_home = distance_m(water.here(), kStart)) <= kRadius; }, 10s))
      << from_home << " m from home";
}

// A damaged state file is refused with one line and never trusted: no home
// from it, nor from the first fix of a start out on the water; `home` is
// refused with a line until set_home.
TEST(PilotOnTheWater, ADamagedStateFileIsRefusedAndHomeMustBeSet) {
  Water water("pilot-damaged", "good_fix_s = 1\n", {}, "", std::string(R"({"version":1,"boot":"x","mono_s":1,"wall_s":1,"home":[53.5)"));
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  EXPECT_EQ(count_of(water.err(), "boatd: pilot state file pilot.state refused: not a JSON object; not used\n"), 1u)
      << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  client.publish(pilot_request(R"("action":"home")"));
  ASSERT_TRUE(wait_line(water, "boatd: pilot request refused: no home known; set one with set_home\n", 5s))
      << water.err();
  EXPECT_FALSE(contains(water.out(), "boatd: pilot home to")) << water.out();
  // Written again whole from what this run knows: the track, and no home.
  ASSERT_TRUE(kit::wait_for([&] { return !read_state_file(water.state_path()).track.empty(); }))
      << kit::read_file(water.state_path());
  EXPECT_FALSE(read_state_file(water.state_path()).has_home);
}

// A request is carried out once, and never late: one without an id or a sent
// time, one sent long ago or from a clock ahead, and a copy of one taken are
// each refused with one line and drive nothing. Stop needs neither.
TEST(PilotOnTheWater, TakesARequestOnceAndNeverLate) {
  Water water("pilot-once", "good_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  const std::string go = members("goto", destination(kStart, 0, 50));
  const std::string kNoId = "boatd: pilot request refused: id must be a text of 1 to 40 characters\n";
  const std::string kNoSent = "boatd: pilot request refused: sent must be Unix time in ms\n";
  const int64_t now = kit::unix_ms();
  const struct {
    const char* what;
    std::string request, line;
  } cases[] = {
      {"neither", kit::bare_pilot_request(go), kNoId},
      {"no id", kit::bare_pilot_request(go + R"(,"sent":)" + std::to_string(now)), kNoId},
      {"an id not a text", kit::bare_pilot_request(go + R"(,"id":7,"sent":)" + std::to_string(now)), kNoId},
      {"no sent", kit::bare_pilot_request(go + R"(,"id":"a-1")"), kNoSent},
      {"sent in seconds", kit::bare_pilot_request(go + "," + kit::request_stamp("a-2", now / 1000)), kNoSent},
      {"sent a minute ago", kit::bare_pilot_request(go + "," + kit::request_stamp("a-3", now - 60'000)),
       " s ago by the receiver's UTC, more than 20 s\n"},
      {"sent a minute ahead", kit::bare_pilot_request(go + "," + kit::request_stamp("a-4", now + 60'000)),
       " s ahead of the receiver's UTC, more than 5 s: is the sender's clock right?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = count_of(water.err(), c.line);
    client.publish(c.request);
    ASSERT_TRUE(kit::wait_for([&] { return count_of(water.err(), c.line) == before + 1; }, 5s)) << water.err();
  }
  // A set_home taken, then its copy, and its id on a goto: dropped.
  const std::string home = kit::bare_pilot_request(members("set_home", destination(kStart, 0, 30)) + "," + kit::request_stamp("h-1", now));
  client.publish(home);
  ASSERT_TRUE(wait_line(water, "boatd: pilot home set to", 5s)) << water.err();
  const std::string kCopy = "boatd: pilot request dropped: id h-1 was taken already\n";
  client.publish(home);
  ASSERT_TRUE(wait_line(water, kCopy, 5s)) << water.err();
  client.publish(kit::bare_pilot_request(go + "," + kit::request_stamp("h-1", kit::unix_ms())));
  ASSERT_TRUE(kit::wait_for([&] { return count_of(water.err(), kCopy) == 2; }, 5s)) << water.err();

  EXPECT_EQ(count_of(water.err(), "\n"), std::size(cases) + 2) << water.err();
  EXPECT_EQ(count_of(water.out(), "boatd: pilot home set to"), 1u) << water.out();
  EXPECT_FALSE(contains(water.out(), "boatd: pilot goto")) << water.out();
  auto trace = kit::parse_trace(water.boatd.trace());
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    auto writes = kit::values_of(kit::pwm_writes_of(trace, pin));
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 0LL), static_cast<long>(writes.size())) << pin;
  }

  // Stop, with neither an id nor a sent time, ends a run all the same.
  client.publish(pilot_request("hold", kStart));
  ASSERT_TRUE(wait_line(water, "boatd: pilot hold to", 5s)) << water.err();
  client.publish(kit::bare_pilot_request(R"("action":"stop")"));
  EXPECT_TRUE(wait_line(water, "boatd: pilot ended: stopped\n", 5s)) << water.out() << water.err();
}

// A goto published retained on the shore broker and carried out, then
// stopped. The shore broker restarts (keeping its retained messages); the
// bridge comes back, the shore hands it the goto again, and the boat's broker
// delivers it to boatd live, without the retain flag: boatd knows its id, or
// by then its age, and drives nothing more.
TEST(Bridge, ARetainedGotoThatComesBackWithTheShoreBrokerIsNotCarriedOutAgain) {
  Shore shore("pilot-shore");
  const std::string shore_config = shore.config + "persistence true\npersistence_location " + shore.boat.dir + "/\n";
  kit::start_broker(shore.boat.broker, shore_config);
  Water water("pilot-bridge", "good_fix_s = 1\n", {}, shore.bridge_section(shore.tls_port));
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  {
    // The bridge up first: the goto goes over it at once, well within its age.
    kit::Client bridge_state(shore.boat.broker, kit::command_topic() + "/bridge");
    ASSERT_TRUE(kit::wait_for(
        [&] {
          auto messages = bridge_state.messages();
          return !messages.empty() && messages.back() == "1";
        },
        30s))
        << kit::read_file(water.dir + "/broker.log");
    kit::Client operator_on_shore(shore.boat.broker);
    operator_on_shore.publish(
        kit::bare_pilot_request(members("goto", destination(kStart, 0, 80)) + "," + kit::request_stamp("shore-1", kit::unix_ms())), "", 1, true);
    ASSERT_TRUE(operator_on_shore.wait_acknowledged(5s));
  }
  ASSERT_TRUE(wait_line(water, "boatd: pilot goto to", 30s))
      << water.out() << water.err() << kit::read_file(water.dir + "/broker.log");
  client.publish(pilot_request(R"("action":"stop")"));
  ASSERT_TRUE(wait_line(water, "boatd: pilot ended: stopped\n", 5s)) << water.out();
  const size_t stopped_at = kit::parse_trace(water.boatd.trace()).size();

  kit::stop_broker(shore.boat.broker);
  kit::start_broker(shore.boat.broker, shore_config);
  // The bridge tries again within 2 s, backing off to 30 s.
  ASSERT_TRUE(kit::wait_for(
      [&] {
        std::string err = water.err();
        return contains(err, "boatd: pilot request dropped: id shore-1 was taken already\n") ||
               contains(err, " s ago by the receiver's UTC, more than 20 s\n");
      },
      90s))
      << water.out() << water.err() << kit::read_file(water.dir + "/broker.log");
  EXPECT_EQ(count_of(water.out(), "boatd: pilot goto to"), 1u) << water.out();
  auto trace = kit::parse_trace(water.boatd.trace());
  ASSERT_GE(trace.size(), stopped_at);
  trace.erase(trace.begin(), trace.begin() + static_cast<long>(stopped_at));
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    auto writes = kit::values_of(kit::pwm_writes_of(trace, pin));
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 0LL), static_cast<long>(writes.size()))
        << pin << ": driven after the stop";
  }
}

namespace {

// The receiver's word on each fix boatd published, in order.
std::vector<Quality> qualities(kit::Client& client) {
  std::vector<Quality> all;
  for (const auto& message : client.received())
    if (message.topic == kit::command_topic() + kPositionSubtopic) all.push_back(parse_quality(message.payload));
  return all;
}

// Until boatd has published a fix of that many satellites; its arrival here.
bool wait_satellites(kit::Client& client, int satellites, int64_t* at_ns = nullptr) {
  return kit::wait_for(
      [&] {
        for (const auto& message : client.received())
          if (message.topic == kit::command_topic() + kPositionSubtopic &&
              parse_quality(message.payload).satellites == satellites) {
            if (at_ns != nullptr) *at_ns = message.at_ns;
            return true;
          }
        return false;
      },
      10s);
}

}  // namespace

// boatsim under a mostly blocked sky: its fixes go out with 4 satellites and
// HDOP 4.8, and a goto is refused with one line, nothing driven. Under an
// open sky the first good fix is not good enough yet; once the fixes have
// been good for good_fix_s the same goto is taken.
TEST(PilotOnTheWater, RefusesAGotoOnAPoorFixAndTakesItOnceTheFixHasBeenGoodForGoodFixS) {
  Water water("pilot-poor-start", "good_fix_s = 3\n", {"--poor-fix"});
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(wait_satellites(client, 4)) << water.out();
  Quality poor = qualities(client).back();
  EXPECT_DOUBLE_EQ(poor.hdop, 4.8);
  EXPECT_EQ(poor.quality, "gps");
  EXPECT_TRUE(poor.has_fix_good && !poor.fix_good);

  const std::string go = pilot_request("goto", destination(kStart, 0, 30));
  client.publish(go);
  ASSERT_TRUE(wait_line(water,
                        "boatd: pilot request refused: fix poor: satellites 4, HDOP 4.8, quality gps, good for 0 s of "
                        "good_fix_s 3 s\n",
                        5s))
      << water.err();
  EXPECT_FALSE(contains(water.out(), "boatd: pilot goto"));

  const int64_t opened_ns = kit::now_ns();
  kill(water.sim, SIGUSR1);  // the sky opens
  ASSERT_TRUE(wait_satellites(client, 12)) << water.out();
  ASSERT_TRUE(water.wait_fix(client)) << "never good for good_fix_s";
  std::vector<Quality> all = qualities(client);
  auto first_good = std::find_if(all.begin(), all.end(), [](const Quality& q) { return q.satellites == 12; });
  EXPECT_DOUBLE_EQ(first_good->hdop, 0.79);
  // The good stretch began with a fix after the sky opened: no fix is good
  // for good_fix_s before 3 s after that.
  for (const auto& message : client.received())
    if (message.topic == kit::command_topic() + kPositionSubtopic && fix_good(message.payload)) {
      EXPECT_GE(message.at_ns - opened_ns, 3 * kNsPerS) << message.payload;
    }
  // Nothing was driven while the fix was poor.
  auto trace = kit::parse_trace(water.boatd.trace());
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    auto writes = kit::values_of(kit::pwm_writes_of(trace, pin));
    EXPECT_EQ(std::count(writes.begin(), writes.end(), 0LL), static_cast<long>(writes.size())) << pin;
  }

  // The same goto again, a new request with an id of its own.
  client.publish(pilot_request("goto", destination(kStart, 0, 30)));
  ASSERT_TRUE(wait_line(water, "boatd: pilot goto to", 5s)) << water.out() << water.err();
  EXPECT_EQ(count_of(water.err(), "\n"), 1u) << water.err();
}

// Under way to a point, the sky closes: the run ends on the first fix that
// comes with the poor quality, both PWM pins 0, and "fix poor" on the topic.
TEST(PilotOnTheWater, EndsARunWhenTheFixTurnsPoor) {
  Water water("pilot-poor-run", "good_fix_s = 1\n");
  ASSERT_TRUE(kit::wait_commands_taken(water.boatd)) << water.out() << water.err();
  kit::Client client(water.broker, watching());
  ASSERT_TRUE(water.wait_fix(client));
  client.publish(pilot_request("goto", destination(kStart, 0, 60)));
  ASSERT_TRUE(wait_line(water, "boatd: pilot goto to", 5s)) << water.err();
  // Under way: both pins at a pilot's level.
  ASSERT_TRUE(kit::wait_for([&] {
    auto trace = kit::parse_trace(kit::read_tail(water.boatd.trace_path, 4096));
    auto left = kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin)),
         right = kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin));
    return !left.empty() && left.back() >= 10 * kLevelScale && !right.empty() && right.back() >= 10 * kLevelScale;
  })) << water.out()
      << water.err();

  kill(water.sim, SIGUSR1);  // the sky closes
  int64_t poor_ns = 0;
  ASSERT_TRUE(wait_satellites(client, 4, &poor_ns)) << water.out();
  ASSERT_TRUE(wait_line(water, "boatd: pilot ended: fix poor\n", 5s)) << water.out();
  EXPECT_EQ(count_of(water.out(), "boatd: pilot ended: "), 1u) << water.out();

  // boatd keeps a fix before it publishes it: the run ended by the step after
  // the keep, within one drive window of the poor fix's arrival here. From
  // then on both pins stay at 0 (a second of ticks: 20 of the pilot's steps).
  std::vector<kit::PwmWrite> left, right;
  auto zeros_after_last_drive = [](const std::vector<kit::PwmWrite>& writes) {
    auto last = std::find_if(writes.rbegin(), writes.rend(), [](const kit::PwmWrite& w) { return w.value != 0; });
    return last - writes.rbegin();
  };
  ASSERT_TRUE(kit::wait_for(
      [&] {
        auto trace = kit::parse_trace(water.boatd.trace());
        left = kit::pwm_writes_of(trace, kLeftPwmPin);
        right = kit::pwm_writes_of(trace, kRightPwmPin);
        return zeros_after_last_drive(left) >= 1000 && zeros_after_last_drive(right) >= 1000;
      },
      20s));
  for (const auto* writes : {&left, &right}) {
    SCOPED_TRACE(writes == &left ? "left" : "right");
    auto last_driven =
        std::find_if(writes->rbegin(), writes->rend(), [](const kit::PwmWrite& w) { return w.value != 0; });
    ASSERT_NE(last_driven, writes->rend()) << "the pilot drove";
    EXPECT_LE(last_driven->ns, poor_ns + kDriveWindowTicks * 1'000'000LL)
        << (last_driven->ns - poor_ns) / 1e6 << " ms after the poor fix";
  }
  ASSERT_TRUE(kit::wait_for([&] { return !states(client).empty() && states(client).back().mode == "off"; }));
  EXPECT_EQ(states(client).back().reason, "fix poor");
}
