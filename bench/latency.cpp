// Command latency: from a motor command's publish to the first PWM write of
// its level, beside the same command's arrival at a plain subscriber.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {

namespace {

// Motor commands from the publisher: one motor after the other, so each
// worker sees every second command.
constexpr int kLatencyCommandsPerSecond = 50;

// Samples are in microseconds and in the order the commands were sent, which ratio_by_third relies
// on. A command not seen adds no entry, so a position in these vectors is not a command number.
struct LatencyRun {
  std::vector<double> boatd_us, broker_us;
  // Per command seen by both: boatd's latency less the subscriber's, the
  // share of it that the broker's delivery does not explain.
  std::vector<double> beyond_broker_us;
  // For each side, samples plus missing add up to the number of commands sent.
  int missing_boatd = 0, missing_broker = 0;
};

// Skips the six characters of the key and lets atoi stop at the first non-digit, so "seq":17}
// gives 17. A payload without the key gives -1, which the caller drops.
int seq_of(const std::string& payload) {
  size_t at = payload.find("\"seq\":");
  return at == std::string::npos ? -1 : std::atoi(payload.c_str() + at + 6);
}

// Sends all commands on a fixed schedule and matches them up only afterwards, from the recorded
// arrivals and PWM writes, so that the matching cannot disturb the timing.
LatencyRun measure_latency(Boat& boatd, kit::Client& publisher, kit::Client& sub) {
  LatencyRun run;
  const int n = gPlan.latency_commands;
  // 20 ms between commands, hence 40 ms between two for the same motor.
  const int64_t interval = 1'000'000'000 / kLatencyCommandsPerSecond;
  std::vector<int64_t> sent(static_cast<size_t>(n));
  // Drops earlier arrivals, whose sequence numbers could pass for those of this run.
  sub.take();
  int64_t start = kit::now_ns() + 10'000'000;
  for (int i = 0; i < n; ++i) {
    // Each deadline counts from start, not from the previous send, so delays don't add up: command
    // 50 is due one second after start however late command 49 was.
    kit::sleep_until_ns(start + int64_t{i} * interval);
    // The actual send time, not the due time, so that waking late does not count as latency.
    sent[static_cast<size_t>(i)] = kit::now_ns();
    publisher.publish(kit::motor_command(command_mode(i), command_level(i), i));
    publisher.service();
  }
  kit::sleep_ms(1000);

  std::vector<int64_t> arrived(static_cast<size_t>(n), -1);
  for (const auto& arrival : sub.take()) {
    int seq = seq_of(arrival.payload);
    // The range check guards the index against payloads without a usable number. Only the first
    // arrival of a command counts; a duplicate leaves it unchanged.
    if (seq >= 0 && seq < n && arrived[static_cast<size_t>(seq)] < 0) arrived[static_cast<size_t>(seq)] = arrival.at_ns;
  }
  std::map<int, std::vector<kit::PwmWrite>> writes{{kLeftPwmPin, kit::pwm_writes_of(boatd, kLeftPwmPin)},
                                                   {kRightPwmPin, kit::pwm_writes_of(boatd, kRightPwmPin)}};
  for (int i = 0; i < n; ++i) {
    int64_t t = sent[static_cast<size_t>(i)];
    const auto& w = writes[command_pin(i)];
    // The search ends one second after the send; a command whose level is not written by then
    // counts as missing.
    auto first = kit::first_write_of(w, t, command_level(i) * kLevelScale, t + static_cast<int64_t>(kNsPerS));
    if (first) {
      run.boatd_us.push_back((w[*first].ns - t) / kNsPerUs);
    } else {
      ++run.missing_boatd;
    }
    if (arrived[static_cast<size_t>(i)] >= 0) {
      run.broker_us.push_back((arrived[static_cast<size_t>(i)] - t) / kNsPerUs);
    } else {
      ++run.missing_broker;
    }
    // Can be negative, when the PWM write came before the plain subscriber got its copy.
    if (first && arrived[static_cast<size_t>(i)] >= 0)
      run.beyond_broker_us.push_back((w[*first].ns - arrived[static_cast<size_t>(i)]) / kNsPerUs);
  }
  return run;
}

// The ratio over each third of the commands, in order: three repeats of one
// sample, for the spread beside the whole sample's ratio.
std::vector<double> ratio_by_third(const LatencyRun& run, double tick_us) {
  // Neighbouring thirds share their bound, so no value is skipped or used twice: 100 values split
  // into 0–33, 33–66 and 66–100, each end excluded.
  auto third = [](const std::vector<double>& values, size_t k) {
    size_t from = values.size() * k / 3, to = values.size() * (k + 1) / 3;
    return kit::summarize(
        std::vector<double>(values.begin() + static_cast<long>(from), values.begin() + static_cast<long>(to)));
  };
  std::vector<double> ratios;
  for (size_t k = 0; k < 3; ++k) ratios.push_back(third(run.boatd_us, k).p99 / (third(run.broker_us, k).p99 + tick_us));
  // Sorted, so that report_latency can read lowest, median and highest as elements 0, 1 and 2.
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

void report_latency(const LatencyRun& run, double tick_us) {
  gSection = 2;
  auto boatd = kit::summarize(run.boatd_us);
  auto broker = kit::summarize(run.broker_us);
  // The ratio needs both sides, so if either has no samples, the latency figures of both read n/a
  // and no table row is written.
  bool ok = boatd.count > 0 && broker.count > 0;
  kit::figure("latency_commands", std::to_string(gPlan.latency_commands));
  kit::figure("latency_boatd_median_us", ok ? kit::fixed(boatd.median, 1) : "n/a");
  kit::figure("latency_boatd_p99_us", ok ? kit::fixed(boatd.p99, 1) : "n/a");
  kit::figure("latency_boatd_max_us", ok ? kit::fixed(boatd.max, 1) : "n/a");
  kit::figure("latency_boatd_missing", std::to_string(run.missing_boatd));
  kit::figure("latency_broker_median_us", ok ? kit::fixed(broker.median, 1) : "n/a");
  kit::figure("latency_broker_p99_us", ok ? kit::fixed(broker.p99, 1) : "n/a");
  kit::figure("latency_broker_max_us", ok ? kit::fixed(broker.max, 1) : "n/a");
  kit::figure("latency_broker_missing", std::to_string(run.missing_broker));
  auto beyond = kit::summarize(run.beyond_broker_us);
  kit::figure("latency_beyond_broker_median_us", ok ? kit::fixed(beyond.median, 1) : "n/a");
  kit::figure("latency_beyond_broker_p99_us", ok ? kit::fixed(beyond.p99, 1) : "n/a");
  kit::figure("latency_beyond_broker_max_us", ok ? kit::fixed(beyond.max, 1) : "n/a");
  if (!ok) return;
  // With a broker p99 of 400 µs and a tick of 20,000 µs the bound is 20,400 µs; a boatd p99 of
  // 10,200 µs then gives a ratio of 0.5.
  double bound = broker.p99 + tick_us;
  kit::figure("latency_ratio", boatd.p99 / bound, 3);
  auto thirds = ratio_by_third(run, tick_us);
  kit::figure("latency_ratio_thirds_median", thirds[1], 3);
  kit::figure("latency_ratio_thirds_spread", kit::fixed(thirds[0], 3) + "–" + kit::fixed(thirds[2], 3));
  std::string missing = run.missing_boatd == 0 ? "" : ", **" + std::to_string(run.missing_boatd) + " not seen**";
  // One command missing at boatd fails the goal even when the ratio is below 1, since a lost
  // command leaves no sample to raise the p99.
  row({"Command latency, publish → first PWM write of its level, median / p99 (max); " +
           std::to_string(gPlan.latency_commands) + " commands at 50/s" + missing,
       kit::fixed(boatd.median, 0) + " / " + kit::fixed(boatd.p99, 0) + " µs (" + kit::fixed(boatd.max, 0) + ")",
       "broker, publish → plain libmosquitto subscriber: " + kit::fixed(broker.median, 0) + " / " +
           kit::fixed(broker.p99, 0) + " µs (" + kit::fixed(broker.max, 0) + ")",
       kit::fixed(boatd.p99 / bound, 3) + " (p99 ÷ broker p99 + 1 tick; by thirds of the commands: median " +
           kit::fixed(thirds[1], 3) + ", " + kit::fixed(thirds[0], 3) + "–" + kit::fixed(thirds[2], 3) + ")",
       goal_cell("≤ 1", boatd.p99 <= bound && run.missing_boatd == 0)});
  row({"Command latency, per command: boatd's less the plain subscriber's, median / p99 (max)",
       kit::fixed(beyond.median, 0) + " / " + kit::fixed(beyond.p99, 0) + " µs (" + kit::fixed(beyond.max, 0) + ")",
       "one tick: " + kit::fixed(tick_us, 0) + " µs", kit::fixed(beyond.p99 / tick_us, 3) + " (p99 ÷ tick)", ""});
}

}  // namespace

void measure_latencies(Boat& boatd, kit::Client& publisher, kit::Client& sub, double tick_us) {
  LatencyRun latency = measure_latency(boatd, publisher, sub);
  report_latency(latency, tick_us);
  kit::write_tail(gOut + "/data/latency_boatd.dat", latency.boatd_us);
  kit::write_tail(gOut + "/data/latency_broker.dat", latency.broker_us);
}

}  // namespace bench
