// A fleet on one broker: boats, each boatd with its own client identifier and
// topic in its own settings file and directory, each with a control held as
// the remote page holds it (a motor command every 50 ms). Every boat must be
// driven by its own commands alone: each boat has two levels of its own, and
// its GPIO trace may show no other. Latency per command beside one boat alone
// on the same broker; the broker's and the boats' CPU.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {

namespace {

// The remote page's command interval.
constexpr int64_t kPageIntervalNs = 50'000'000;
// Two levels a boat, in turn, so each command's arrival is the first write of
// its level; 100 levels give 50 boats levels of their own.
constexpr int kLevelsPerBoat = 2;
constexpr int kMaxBoats = 100 / kLevelsPerBoat;
// A command's level is written within its tick; beyond this it counts as lost.
constexpr int64_t kArrivalLimitNs = 1'000'000'000;

int boat_level(int boat, int command) { return 1 + boat * kLevelsPerBoat + command % kLevelsPerBoat; }

struct FleetBoat {
  std::string topic;
  Boat boatd;
  std::unique_ptr<kit::Client> publisher;
  std::vector<int64_t> sent;
};

struct FleetFigures {
  kit::Summary latency_us;
  long lost = 0;                           // commands whose level never showed in time
  long foreign = 0;                        // writes of a level that is not the boat's own, or on the other motor
  double broker_core = 0, boats_core = 0;  // shares of one core over the held time
};

FleetFigures run_fleet(const std::string& name, int boats, double seconds) {
  kit::Broker broker = bench_broker(kit::fresh_dir(gOut + "/logs", name + "_broker"));
  std::vector<FleetBoat> fleet(static_cast<size_t>(boats));
  for (int b = 0; b < boats; ++b) {
    FleetBoat& boat = fleet[static_cast<size_t>(b)];
    std::string id = std::to_string(b);
    boat.topic = "controlship/fleet/" + id;
    BoatdPlace place;
    place.settings = "client_id = device/fleet" + id + "\ntopic = " + boat.topic + "\n";
    boat.boatd = start_boat(name + "_" + id, broker, true, place);
  }
  for (auto& boat : fleet) {
    boat.publisher = make_publisher(broker);
    if (!kit::wait_connected(boat.boatd) || !kit::wait_commands_taken(boat.boatd, *boat.publisher, boat.topic))
      throw std::runtime_error("a boat of the fleet takes no commands (" + boat.boatd.dir + ")");
  }

  // Each boat's page sends every interval, the boats spread evenly over it.
  const int commands = static_cast<int>(seconds * kNsPerS / kPageIntervalNs);
  const int64_t slot = kPageIntervalNs / boats;
  int64_t broker_cpu0 = kit::cpu_ns(broker.pid), boats_cpu0 = 0;
  for (const auto& boat : fleet) boats_cpu0 += kit::cpu_ns(boat.boatd.pid);
  const int64_t start = kit::now_ns() + 100'000'000;
  for (int i = 0; i < commands; ++i)
    for (int b = 0; b < boats; ++b) {
      FleetBoat& boat = fleet[static_cast<size_t>(b)];
      kit::sleep_until_ns(start + i * kPageIntervalNs + b * slot);
      boat.sent.push_back(kit::now_ns());
      boat.publisher->publish(kit::motor_command(1, boat_level(b, i), i), boat.topic);
      boat.publisher->service();
    }
  const int64_t held_ns = kit::now_ns() - start;
  int64_t broker_cpu1 = kit::cpu_ns(broker.pid), boats_cpu1 = 0;
  for (const auto& boat : fleet) boats_cpu1 += kit::cpu_ns(boat.boatd.pid);
  kit::sleep_ms(static_cast<int>(kArrivalLimitNs / kNsPerMs));
  for (auto& boat : fleet) {
    boat.publisher.reset();
    stop_boat(boat.boatd);
  }
  kit::stop_broker(broker);

  FleetFigures f;
  std::vector<double> latencies;
  for (int b = 0; b < boats; ++b) {
    const FleetBoat& boat = fleet[static_cast<size_t>(b)];
    auto left = kit::pwm_writes_of(boat.boatd, kLeftPwmPin);
    for (size_t i = 0; i < boat.sent.size(); ++i) {
      auto at = kit::first_write_of(left, boat.sent[i], boat_level(b, static_cast<int>(i)) * kLevelScale,
                                    boat.sent[i] + kArrivalLimitNs);
      if (at)
        latencies.push_back((left[*at].ns - boat.sent[i]) / kNsPerUs);
      else
        ++f.lost;
    }
    for (const auto& w : left)
      if (w.value != 0 && w.value != boat_level(b, 0) * kLevelScale && w.value != boat_level(b, 1) * kLevelScale)
        ++f.foreign;
    for (const auto& w : kit::pwm_writes_of(boat.boatd, kRightPwmPin))
      if (w.value != 0) ++f.foreign;
  }
  f.latency_us = kit::summarize(latencies);
  f.broker_core = (broker_cpu1 - broker_cpu0) / static_cast<double>(held_ns);
  f.boats_core = (boats_cpu1 - boats_cpu0) / static_cast<double>(held_ns);
  return f;
}

std::string latency_cell(const kit::Summary& s) {
  return kit::fixed(s.median, 0) + " / " + kit::fixed(s.p99, 0) + " µs (" + kit::fixed(s.max, 0) + ")";
}

}  // namespace

void measure_fleet() {
  const int boats = std::min(gPlan.fleet_boats, kMaxBoats);
  const double seconds = gPlan.fleet_seconds;
  FleetFigures one = run_fleet("fleet_single", 1, seconds);
  FleetFigures all = run_fleet("fleet", boats, seconds);
  for (const auto& [key, f] : {std::pair{"fleet_single", one}, std::pair{"fleet", all}}) {
    const std::string k = key;
    kit::figure(k + "_latency_median_us", f.latency_us.median, 0);
    kit::figure(k + "_latency_p99_us", f.latency_us.p99, 0);
    kit::figure(k + "_latency_max_us", f.latency_us.max, 0);
    kit::figure(k + "_commands", std::to_string(f.latency_us.count + static_cast<size_t>(f.lost)));
    kit::figure(k + "_lost", std::to_string(f.lost));
    kit::figure(k + "_foreign_writes", std::to_string(f.foreign));
    kit::figure(k + "_broker_core_percent", f.broker_core * 100, 2);
    kit::figure(k + "_boats_core_percent", f.boats_core * 100, 2);
  }
  kit::figure("fleet_boats", std::to_string(boats));
  double ratio = one.latency_us.p99 > 0 ? all.latency_us.p99 / one.latency_us.p99 : 0;
  kit::figure("fleet_latency_p99_ratio", ratio, 3);
  gSection = 6;
  row({std::to_string(boats) + " boats on one broker, each its own topic and client identifier, a control held " +
           kit::fixed(seconds, 0) + " s at " + kit::fixed(kNsPerS / kPageIntervalNs, 0) +
           " commands a second: publish → first PWM write of its level, median / p99 (max)",
       latency_cell(all.latency_us) + "; " + std::to_string(all.lost) + " lost, " + std::to_string(all.foreign) +
           " writes not the boat's own",
       "one boat alone, same broker set-up: " + latency_cell(one.latency_us) + "; " + std::to_string(one.lost) +
           " lost",
       kit::fixed(ratio, 3) + " (p99)",
       goal_cell("each boat only its own commands, none lost", all.lost == 0 && all.foreign == 0)});
  row({"CPU while the fleet is commanded, share of one core",
       "all " + std::to_string(boats) + " boats: " + kit::fixed(all.boats_core * 100, 1) + " % (" +
           kit::fixed(all.boats_core * 100 / boats, 2) + " % each); broker: " + kit::fixed(all.broker_core * 100, 1) +
           " %",
       "one boat: " + kit::fixed(one.boats_core * 100, 2) + " %; broker: " + kit::fixed(one.broker_core * 100, 2) +
           " %",
       "", ""});
}

}  // namespace bench
