// The pilot's navigation in closed loop against the simulated boat's own
// model, in simulated time: seeded runs home from 20 to 300 m, and holds of
// 10 minutes in a current; the share that arrives, the time it takes against
// the straight line at cruise, and how close a hold stays. The same runs home
// again with one wild fix each, and with a receiver that freezes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "angles.h"
#include "board.h"
#include "boat.h"
#include "navigation.h"
#include "outliers.h"
#include "receiver.h"

namespace {

constexpr double kSimStepS = 0.02;    // the model's step, as boatsim's
constexpr double kPilotStepS = 0.05;  // the pilot's, 20 a second
constexpr double kWindowS = kDriveWindowTicks * kTickMs / 1000.0;
constexpr double kMinStartM = 20;
constexpr double kMaxStartM = 300;
constexpr double kMaxCurrent = 0.5;
constexpr double kHoldCurrent = 0.3;
constexpr double kHoldS = 600;
constexpr double kNoiseM = 1.5;  // and an offset wandering about 1 m beneath it
constexpr double kDeadBandLevel = 8;
constexpr double kGiveUpS = 3600;  // a run home that has not arrived by then counts as lost
constexpr int kDefaultRuns = 1000;
// The faults: one fix this far off in a random direction, or the receiver
// repeating its last reading from then on, at a random moment of this span of
// a run home (the shortest run takes longer).
constexpr double kWildM = 800;
constexpr double kFaultFromS = 2;
constexpr double kFaultToS = 20;
int gRuns = kDefaultRuns;  // the first argument, for a quicker look
const GeoPoint kHome{53.5640, 10.0070};

struct Config {
  const char* name;
  int rate;  // fixes a second
  double noise;
};

// The drive as boatd has it: each step sets both levels and starts a window of kWindowS.
struct Drive {
  int left = 0;
  int right = 0;
  double until = -1;
  double left_drive(double now) const { return now < until ? left * kLevelScale / double{kPwmRange} : 0; }
  double right_drive(double now) const { return now < until ? right * kLevelScale / double{kPwmRange} : 0; }
};

struct Loop {
  Boat boat;
  Water water;
  Receiver receiver;
  NavState state;
  NavFix fix;
  Drive drive;
  double now = 0;
  double next_fix = 0;
  double next_step = 0;
  bool running = false;  // the motors turned in this sim step
  OutlierGate gate;      // as boatd's pilot judges each fix
  // The faults, at these times (-1: none).
  double wild_at = -1;
  double wild_bearing = 0;
  double freeze_at = -1;
  Reading frozen;
};

enum class Fault { kNone, kWildFix, kFrozen };

// Advances one model step: a fix when one is due, a pilot step when one is due.
void advance(Loop& loop, const Config& config, const PilotSettings& settings) {
  if (loop.now + 1e-9 >= loop.next_fix) {
    Reading reading = read_receiver(loop.receiver, loop.boat, loop.water, 1.0 / config.rate);
    if (loop.wild_at >= 0 && loop.now >= loop.wild_at) {
      GeoPoint wild = destination({reading.latitude, reading.longitude}, loop.wild_bearing, kWildM);
      reading.latitude = wild.latitude;
      reading.longitude = wild.longitude;
      loop.wild_at = -1;
    }
    if (loop.freeze_at >= 0 && loop.now >= loop.freeze_at) reading = loop.frozen;
    loop.frozen = reading;
    loop.next_fix += 1.0 / config.rate;
    // A fix the boat cannot have made is left out, as the pilot does: the one before grows older.
    if (outlier_check(loop.gate, {reading.latitude, reading.longitude}, loop.now) != FixVerdict::kOutlier) {
      loop.fix.valid = true;
      loop.fix.position = {reading.latitude, reading.longitude};
      loop.fix.has_velocity = true;
      loop.fix.speed = reading.speed_knots * kMetresPerSecondPerKnot;
      loop.fix.course = reading.course_degrees;
    }
    loop.fix.age_s = taken_counts_from_s(loop.gate);  // holds the time received until the step below
  }
  if (loop.now + 1e-9 >= loop.next_step && loop.state.mode != NavMode::kOff) {
    NavInput input;
    input.now_s = loop.now;
    input.has_fix = true;
    input.fix = loop.fix;
    input.fix.age_s = loop.now - loop.fix.age_s;
    NavOutput out = nav_step(loop.state, input, settings);
    if (loop.state.mode != NavMode::kOff) loop.drive = Drive{out.left, out.right, loop.now + kWindowS};
    loop.next_step += kPilotStepS;
  }
  double left = loop.drive.left_drive(loop.now);
  double right = loop.drive.right_drive(loop.now);
  loop.running = left > 0 || right > 0;
  step_boat(loop.boat, left, right, kSimStepS, loop.water);
  loop.now += kSimStepS;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

// The boat's speed at cruise on calm water, from the model itself.
double cruise_speed(const PilotSettings& settings) {
  Boat boat{kHome.latitude, kHome.longitude, 0, 0, 0};
  double drive = settings.cruise_level * kLevelScale / double{kPwmRange};
  for (int i = 0; i < 60 / kSimStepS; ++i) step_boat(boat, drive, drive, kSimStepS);
  return boat.speed;
}

struct HomeFigures {
  int arrived = 0;
  int within_default_max_s = 0;     // arrived inside the default max_s, 600 s
  std::vector<double> ratios;       // the time against the straight line at cruise on calm water
  std::vector<double> best_ratios;  // ... against the best the current allows on the straight line
  int ended_early = 0;
  int frozen_ends = 0;               // with a frozen receiver: ended "fix frozen"
  std::vector<double> frozen_after;  // ... that long after the freeze
};

// The fastest speed made good along the line from start to home in the
// current: the cross-current cancelled, the current along the line added.
double best_speed(const GeoPoint& start, const Water& water, double cruise) {
  double toward = radians(bearing_deg(start, kHome));
  double along = water.current_north * std::cos(toward) + water.current_east * std::sin(toward);
  double across = -water.current_north * std::sin(toward) + water.current_east * std::cos(toward);
  return std::sqrt(cruise * cruise - across * across) + along;
}

HomeFigures run_home(const Config& config, const PilotSettings& settings, double cruise, Fault fault) {
  HomeFigures figures;
  for (int run = 0; run < gRuns; ++run) {
    std::mt19937_64 random(static_cast<uint64_t>(run) + 1);
    std::uniform_real_distribution<double> unit(0, 1);
    double distance = kMinStartM + (kMaxStartM - kMinStartM) * unit(random);
    GeoPoint start = destination(kHome, 360 * unit(random), distance);
    Loop loop;
    loop.boat = Boat{start.latitude, start.longitude, 360 * unit(random), 0, 0};
    loop.water = make_water(kMaxCurrent * unit(random), 360 * unit(random), kDeadBandLevel);
    loop.receiver = make_receiver(config.noise, static_cast<uint64_t>(run) + 1000);
    // The faults' own numbers, after the run's: the runs are those without a fault.
    double fault_at = kFaultFromS + (kFaultToS - kFaultFromS) * unit(random);
    if (fault == Fault::kWildFix) loop.wild_at = fault_at;
    if (fault == Fault::kFrozen) loop.freeze_at = fault_at;
    loop.wild_bearing = 360 * unit(random);
    NavEnd refusal = NavEnd::kNone;
    if (!nav_start(loop.state, NavMode::kHome, {kHome}, start, 0, settings, &refusal)) continue;
    while (loop.now < kGiveUpS && loop.state.mode == NavMode::kHome) advance(loop, config, settings);
    if (loop.state.mode == NavMode::kHold) {
      ++figures.arrived;
      if (loop.now <= PilotSettings{}.max_s) ++figures.within_default_max_s;
      figures.ratios.push_back(loop.now / (distance / cruise));
      figures.best_ratios.push_back(loop.now / (distance / best_speed(start, loop.water, cruise)));
    } else if (loop.state.mode == NavMode::kOff) {
      ++figures.ended_early;
      if (loop.state.reason == NavEnd::kFixFrozen) {
        ++figures.frozen_ends;
        figures.frozen_after.push_back(loop.now - fault_at);
      }
    }
  }
  return figures;
}

struct HoldFigures {
  std::vector<double> distances;  // the true distance from the point, each step of every run
  double running_share = 0;
  double worst_run_p95 = 0;
};

HoldFigures run_hold(const Config& config, const PilotSettings& settings) {
  HoldFigures figures;
  long running = 0;
  long steps = 0;
  for (int run = 0; run < gRuns; ++run) {
    std::mt19937_64 random(static_cast<uint64_t>(run) + 5000);
    std::uniform_real_distribution<double> unit(0, 1);
    Loop loop;
    loop.boat = Boat{kHome.latitude, kHome.longitude, 360 * unit(random), 0, 0};
    loop.water = make_water(kHoldCurrent, 360 * unit(random), kDeadBandLevel);
    loop.receiver = make_receiver(config.noise, static_cast<uint64_t>(run) + 6000);
    NavEnd refusal = NavEnd::kNone;
    nav_start(loop.state, NavMode::kHold, {kHome}, kHome, 0, settings, &refusal);
    std::vector<double> distances;
    while (loop.now < kHoldS && loop.state.mode == NavMode::kHold) {
      advance(loop, config, settings);
      distances.push_back(distance_m(GeoPoint{loop.boat.latitude, loop.boat.longitude}, kHome));
      running += loop.running ? 1 : 0;
      ++steps;
    }
    figures.worst_run_p95 = std::max(figures.worst_run_p95, percentile(distances, 0.95));
    figures.distances.insert(figures.distances.end(), distances.begin(), distances.end());
  }
  figures.running_share = steps == 0 ? 0 : static_cast<double>(running) / static_cast<double>(steps);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRuns = std::max(1, std::atoi(argv[1]));
  PilotSettings settings;
  settings.max_s = kGiveUpS;  // the figure is the navigation's; max_s bounds a real run (below)
  const double cruise = cruise_speed(settings);
  const Config configs[] = {{"1 Hz, noise", 1, kNoiseM}, {"5 Hz, noise", 5, kNoiseM}, {"1 Hz, no noise", 1, 0}};
  std::printf("cruise level %d: %.2f m/s; radius %.1f m; %d runs each; motor dead band level %.0f\n",
              settings.cruise_level, cruise, settings.radius_m, gRuns, kDeadBandLevel);
  std::printf(
      "| fixes | arrived | within 600 s | ended early | time / straight line at cruise, median | p95 | time / best in "
      "its current, median | p95 | hold p95 m | worst run p95 m | motors running | a wild fix: arrived | median "
      "| p95 | a frozen fix: ended \"fix frozen\" | after, median s | max s |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Config& config : configs) {
    HomeFigures home = run_home(config, settings, cruise, Fault::kNone);
    HoldFigures hold = run_hold(config, settings);
    HomeFigures wild = run_home(config, settings, cruise, Fault::kWildFix);
    HomeFigures frozen = run_home(config, settings, cruise, Fault::kFrozen);
    std::printf(
        "| %s | %.1f %% | %.1f %% | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f %% | %.1f %% | %.2f | %.2f | "
        "%.1f %% | %.1f | %.1f |\n",
        config.name, 100.0 * home.arrived / gRuns, 100.0 * home.within_default_max_s / gRuns, home.ended_early,
        percentile(home.ratios, 0.5), percentile(home.ratios, 0.95), percentile(home.best_ratios, 0.5),
        percentile(home.best_ratios, 0.95), percentile(hold.distances, 0.95), hold.worst_run_p95,
        100 * hold.running_share, 100.0 * wild.arrived / gRuns, percentile(wild.ratios, 0.5),
        percentile(wild.ratios, 0.95), 100.0 * frozen.frozen_ends / gRuns, percentile(frozen.frozen_after, 0.5),
        percentile(frozen.frozen_after, 1));
    std::fflush(stdout);
  }
  return 0;
}
