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
#include <sstream>
#include <stdexcept>

#include "board.h"
#include "harness.h"
#include "kit/figures.h"
#include "navigation.h"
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

std::string pilot_request(const std::string& members) {
  return R"({"head":{"message_type":5},"body":{"pilot_req":{)" + members + "}}}";
}

std::string members(const std::string& action, const GeoPoint& point) {
  char text[160];
  std::snprintf(text, sizeof text, R"("action":"%s","latitude":%.7f,"longitude":%.7f)", action.c_str(),
                point.latitude, point.longitude);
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

// A boat on the water: a broker, boatsim and boatd with the [pilot] settings
// given, boatd driving the stand-in's pins that boatsim follows.
struct Water {
  std::string dir;
  kit::Broker broker;
  pid_t sim = -1;
  kit::Boatd boatd;

  Water(const std::string& name, const std::string& pilot_settings, const std::vector<std::string>& sim_args = {})
      : dir(kit::scratch_dir(name)), broker(kit::make_broker(dir)) {
    kit::start_broker(broker);
    std::vector<std::string> argv{BOATSIM_BINARY, "--device", dir + "/gnss", "--state", dir + "/gpio.state"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    sim = kit::spawn(argv, dir, kit::environment_with({}), dir + "/sim.out", dir + "/sim.err");
    // The receiver is there when boatd starts, as on the boat: else boatd's
    // first open fails and says so, a line that no test here is about.
    if (!kit::wait_for([&] { return std::filesystem::is_symlink(dir + "/gnss"); }))
      throw std::runtime_error("boatsim made no GNSS port: " + kit::read_file(dir + "/sim.err"));
    kit::write_settings(dir, broker, "127.0.0.1", "[gnss]\ninterval = 0\n[pilot]\n" + pilot_settings);
    boatd = kit::start_boatd(boatd_e2e(), dir, {"GPIO_SIM_STATE=" + dir + "/gpio.state"});
  }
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
  // Until boatd has a fix from boatsim: its position on the broker.
  bool wait_fix(kit::Client& client) {
    return kit::wait_for([&] {
      for (const auto& message : client.received())
        if (message.topic == kit::command_topic() + kPositionSubtopic) return true;
      return false;
    });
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
  Water water("pilot-home", "on_link_loss = home\nlink_loss_s = 1\nradius_m = 3\n");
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

// On station against a current, through the receiver's noise: the boat stays
// near its point for a minute of fixes, where without the pilot the current
// would carry it 18 m off.
TEST(PilotOnTheWater, HoldsStationAgainstACurrent) {
  constexpr double kRadius = 3, kCurrent = 0.3, kNoise = 0.5;
  constexpr size_t kFixes = 60;
  Water water("pilot-hold", "radius_m = 3\n", {"--current", "0.3,90", "--noise", "0.5", "--seed", "7"});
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

// The stick during a return home: the pilot ends before the motor command's
// first element, and from then on the pins carry the stick's levels alone.
TEST(PilotOnTheWater, TheStickEndsAReturnAtOnce) {
  constexpr int kStick = 7;  // below min_level: a level the pilot never drives
  Water water("pilot-stick", "home_route = direct\n");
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

  client.publish(R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":7},{"mode":2,"val":7}]}}})");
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
  Water water("pilot-fix", "home_route = direct\nfix_timeout = 2\n");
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
  const int64_t bound_ns =
      last_fix_ns + static_cast<int64_t>(kFixTimeoutS * kNsPerS) + kDriveWindowTicks * 1'000'000LL;
  auto trace = kit::parse_trace(water.boatd.trace());
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    SCOPED_TRACE(pin);
    auto writes = kit::pwm_writes_of(trace, pin);
    auto last_driven = std::find_if(writes.rbegin(), writes.rend(), [](const kit::PwmWrite& w) { return w.value != 0; });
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
  EXPECT_TRUE(contains(water.err(), "boatd: fix left out: 8")) << water.err();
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
  Water water("pilot-refused", "max_distance_m = 100\n");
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
  // Nothing went out on TOPIC/pilot either.
  EXPECT_TRUE(states(client).empty());
}
