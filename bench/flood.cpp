// Throughput and cost: boatd's CPU time idle beside a bare loop, and a flood
// of motor commands taken by boatd and by mosquitto_sub from the same broker,
// with the CPU per command and the peak memory.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "measure.h"

namespace bench {

namespace {

// Each ratio is the median of this many rounds, each with fresh processes.
constexpr int kRounds = 3;

// What boatd prints for one motor command of the flood.
size_t console_bytes(int mode, int level) {
  char text[160];
  size_t n = std::strlen("message_type: 3\n");
  n += static_cast<size_t>(std::snprintf(text, sizeof text, "mode:%d,val:%d\n", mode, level));
  return n + kit::driven_line(mode, level).size();
}

size_t count_lines(const std::string& path, off_t from, const std::vector<std::string>& prefixes) {
  std::ifstream in(path);
  in.seekg(from);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    for (const auto& p : prefixes)
      if (line.rfind(p, 0) == 0) {
        ++n;
        break;
      }
  return n;
}

// The broker has read everything sent to it once its CPU time stands still.
void wait_broker_idle(const kit::Broker& broker) {
  constexpr int kIntervalMs = 100;
  constexpr int64_t kIdleCpuNs = 2'000'000;  // per interval
  int64_t cpu = kit::cpu_ns(broker.pid);
  int64_t deadline = kit::now_ns() + 60 * static_cast<int64_t>(kNsPerS);
  for (;;) {
    kit::sleep_ms(kIntervalMs);
    int64_t now = kit::cpu_ns(broker.pid);
    if (now - std::exchange(cpu, now) < kIdleCpuNs || kit::now_ns() > deadline) return;
  }
}

struct Drain {
  double seconds = 0;      // from the resume to the full output
  int64_t cpu_ns = 0;      // the consumer's, meanwhile
  double broker_busy = 0;  // share of one core the broker spent meanwhile
};

// Resumes a stopped consumer and waits until its output reaches expected
// bytes; a stall means something was lost, and then the last growth counts.
Drain drain(pid_t pid, const std::string& output, off_t expected, const kit::Broker& broker) {
  int64_t cpu0 = kit::cpu_ns(pid), broker0 = kit::cpu_ns(broker.pid);
  int64_t start = kit::now_ns();
  kill(pid, SIGCONT);
  int64_t done = 0, last_growth = start;
  off_t size = kit::file_size(output);
  while (done == 0) {
    off_t now_size = kit::file_size(output);
    int64_t t = kit::now_ns();
    if (now_size != size) last_growth = t;
    size = now_size;
    if (size >= expected) done = t;
    if (t - last_growth > 5 * static_cast<int64_t>(kNsPerS)) done = last_growth;
    kit::sleep_ms(1);
  }
  Drain d;
  d.seconds = (done - start) / kNsPerS;
  d.cpu_ns = kit::cpu_ns(pid) - cpu0;
  d.broker_busy = (kit::cpu_ns(broker.pid) - broker0) / static_cast<double>(kit::now_ns() - start);
  return d;
}
// One round: a fresh boatd idle beside the bare loop, then the flood to it and
// to a fresh mosquitto_sub.
struct Round {
  bool idle_ok = false;
  double idle_s = 0, boatd_idle_ms = 0, loop_idle_ms = 0;
  double boatd_rate = 0, sub_rate = 0, publish_rate = 0;
  long boatd_lost = 0, sub_lost = 0;
  Drain boatd_drain, sub_drain;
  long boatd_rss = 0, sub_rss = 0, broker_rss = 0;
  int boatd_status = 0;
  double idle_ratio() const { return boatd_idle_ms / loop_idle_ms; }
  double rate_ratio() const { return boatd_rate / sub_rate; }
};

Round one_round(const kit::Broker& broker, int round) {
  Round r;
  const std::string tag = "_r" + std::to_string(round);
  Boat boatd = start_boat("idle_and_flood" + tag, broker, false);
  if (!kit::wait_connected(boatd)) throw std::runtime_error("boatd did not connect (idle and flood run)");

  // 4. Idle: boatd without commands beside the bare loop, both paced by 1 ns slack.
  BareLoop loop = bare_loop("idle" + tag, "timer slack 1 ns", {"--slack", "1"});
  start_bare_loop(loop, gPlan.idle_seconds + 1.5);
  kit::sleep_ms(1000);
  int64_t boatd_cpu0 = kit::cpu_ns(boatd.pid), loop_cpu0 = kit::cpu_ns(loop.pid);
  int64_t t0 = kit::now_ns();
  kit::sleep_until_ns(t0 + static_cast<int64_t>(gPlan.idle_seconds * kNsPerS));
  int64_t boatd_cpu1 = kit::cpu_ns(boatd.pid), loop_cpu1 = kit::cpu_ns(loop.pid);
  r.idle_s = (kit::now_ns() - t0) / kNsPerS;
  finish_bare_loop(loop, gPlan.idle_seconds);
  r.boatd_idle_ms = (boatd_cpu1 - boatd_cpu0) / kNsPerMs;
  r.loop_idle_ms = (loop_cpu1 - loop_cpu0) / kNsPerMs;
  r.idle_ok = boatd_cpu0 >= 0 && boatd_cpu1 >= 0 && loop_cpu0 >= 0 && loop_cpu1 >= 0 && r.loop_idle_ms > 0;
  // 3. The flood, to boatd and to mosquitto_sub from the same broker.
  auto publisher = make_publisher(broker);
  if (!kit::wait_commands_taken(boatd, *publisher)) throw std::runtime_error("boatd takes no commands (flood run)");
  std::string sub_out = gOut + "/logs/mosquitto_sub" + tag + ".out";
  std::remove(sub_out.c_str());
  pid_t sub =
      kit::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port), "-t", kDefaultTopic},
                 gOut + "/logs", kit::environment_with({}), sub_out, gOut + "/logs/mosquitto_sub" + tag + ".err");
  const std::string probe = "{}";  // boatd drops it without a word
  if (!kit::wait_for(
          [&] {
            publisher->publish(probe);
            publisher->service();
            return kit::file_size(sub_out) > 0;
          },
          10s, 50ms))
    throw std::runtime_error("mosquitto_sub not subscribed");
  kit::sleep_ms(200);  // the last probes arrive
  off_t boatd_from = kit::file_size(boatd.out_path), sub_from = kit::file_size(sub_out);

  const int n = gPlan.flood_commands;
  off_t boatd_expected = boatd_from, sub_expected = sub_from;
  std::vector<std::string> payloads;
  payloads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int mode = command_mode(i), level = i % 100;
    payloads.push_back(kit::motor_command(mode, level, i));
    boatd_expected += static_cast<off_t>(console_bytes(mode, level));
    sub_expected += static_cast<off_t>(payloads.back().size() + 1);
  }
  // The whole flood waits at the broker while both consumers are stopped.
  // Then each in turn takes its copy as fast as it can, with the broker
  // serving it alone: serving both at once, the broker itself would set the
  // pace on a machine like this one, and neither consumer's limit would show.
  kill(boatd.pid, SIGSTOP);
  kill(sub, SIGSTOP);
  int64_t publish_start = kit::now_ns();
  for (const auto& payload : payloads) publisher->publish(payload);
  publisher->flush();
  int64_t published = kit::now_ns();
  wait_broker_idle(broker);
  r.boatd_drain = drain(boatd.pid, boatd.out_path, boatd_expected, broker);
  r.sub_drain = drain(sub, sub_out, sub_expected, broker);
  r.boatd_rss = kit::peak_rss_kib(boatd.pid);
  r.sub_rss = kit::peak_rss_kib(sub);
  r.broker_rss = kit::peak_rss_kib(broker.pid);
  kit::stop_process(sub, SIGTERM, 10s);
  publisher.reset();
  r.boatd_status = stop_boat(boatd);

  size_t boatd_handled = count_lines(boatd.out_path, boatd_from, {"gLeftPwmPin pin:", "gRightPwmPin pin:"});
  size_t sub_taken = count_lines(sub_out, sub_from, {R"({"head":{"message_type":3,)"});
  r.boatd_rate = n / r.boatd_drain.seconds;
  r.sub_rate = n / r.sub_drain.seconds;
  r.publish_rate = n / ((published - publish_start) / kNsPerS);
  r.boatd_lost = n - static_cast<long>(boatd_handled);
  r.sub_lost = n - static_cast<long>(sub_taken);
  return r;
}

// The round whose value of ratio is the median of all rounds.
const Round& median_round(const std::vector<Round>& rounds, double (Round::*ratio)() const) {
  std::vector<const Round*> sorted;
  for (const auto& r : rounds) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [&](const Round* a, const Round* b) { return (a->*ratio)() < (b->*ratio)(); });
  return *sorted[sorted.size() / 2];
}

// "min–max" of a ratio over the rounds, for the spread beside the median.
std::string spread(const std::vector<Round>& rounds, double (Round::*ratio)() const) {
  double lo = (rounds.front().*ratio)(), hi = lo;
  for (const auto& r : rounds) lo = std::min(lo, (r.*ratio)()), hi = std::max(hi, (r.*ratio)());
  return kit::fixed(lo, 3) + "–" + kit::fixed(hi, 3);
}

}  // namespace

void measure_idle_and_flood(const kit::Broker& broker) {
  std::vector<Round> rounds;
  for (int i = 1; i <= kRounds; ++i) {
    rounds.push_back(one_round(broker, i));
    const Round& r = rounds.back();
    const std::string tag = "_r" + std::to_string(i);
    kit::figure("idle_cpu_boatd_ms" + tag, r.idle_ok ? kit::fixed(r.boatd_idle_ms, 1) : "n/a");
    kit::figure("idle_cpu_loop_ms" + tag, r.idle_ok ? kit::fixed(r.loop_idle_ms, 1) : "n/a");
    kit::figure("idle_cpu_ratio" + tag, r.idle_ok ? kit::fixed(r.idle_ratio(), 3) : "n/a");
    kit::figure("flood_boatd_rate_per_s" + tag, r.boatd_rate, 0);
    kit::figure("flood_mosquitto_sub_rate_per_s" + tag, r.sub_rate, 0);
    kit::figure("flood_rate_ratio" + tag, r.rate_ratio(), 3);
    kit::figure("flood_publish_rate_per_s" + tag, r.publish_rate, 0);
    kit::figure("flood_boatd_cpu_us_per_command" + tag, r.boatd_drain.cpu_ns / kNsPerUs / gPlan.flood_commands, 2);
    kit::figure("flood_mosquitto_sub_cpu_us_per_command" + tag, r.sub_drain.cpu_ns / kNsPerUs / gPlan.flood_commands,
                2);
    kit::figure("flood_broker_busy_boatd" + tag, r.boatd_drain.broker_busy, 3);
    kit::figure("flood_broker_busy_mosquitto_sub" + tag, r.sub_drain.broker_busy, 3);
  }
  const int n = gPlan.flood_commands;
  const std::string rounds_text = std::to_string(kRounds) + " rounds";

  bool idle_ok = std::all_of(rounds.begin(), rounds.end(), [](const Round& r) { return r.idle_ok; });
  const Round& idle = median_round(rounds, &Round::idle_ratio);
  kit::figure("idle_seconds", idle.idle_s, 1);
  kit::figure("idle_cpu_boatd_ms", idle_ok ? kit::fixed(idle.boatd_idle_ms, 1) : "n/a");
  kit::figure("idle_cpu_loop_ms", idle_ok ? kit::fixed(idle.loop_idle_ms, 1) : "n/a");
  gSection = 4;
  if (idle_ok) {
    kit::figure("idle_cpu_ratio", idle.idle_ratio(), 3);
    kit::figure("idle_cpu_ratio_spread", spread(rounds, &Round::idle_ratio));
    row({"CPU time over " + kit::fixed(idle.idle_s, 0) +
             " idle seconds (all threads); the round of the median ratio of " + rounds_text,
         kit::fixed(idle.boatd_idle_ms, 1) + " ms (" + kit::fixed(idle.boatd_idle_ms / idle.idle_s / 10, 2) +
             " % of a core)",
         "bare two-thread loop, timer slack 1 ns: " + kit::fixed(idle.loop_idle_ms, 1) + " ms",
         kit::fixed(idle.idle_ratio(), 3) + " (" + spread(rounds, &Round::idle_ratio) + ")",
         goal_cell("≤ 1.1", idle.idle_ratio() <= 1.1)});
  }

  const Round& r = median_round(rounds, &Round::rate_ratio);
  bool none_lost = std::all_of(rounds.begin(), rounds.end(), [](const Round& x) { return x.boatd_lost == 0; });
  kit::figure("flood_commands", std::to_string(n));
  kit::figure("flood_publish_rate_per_s", r.publish_rate, 0);
  kit::figure("flood_boatd_rate_per_s", r.boatd_rate, 0);
  kit::figure("flood_mosquitto_sub_rate_per_s", r.sub_rate, 0);
  kit::figure("flood_rate_ratio", r.rate_ratio(), 3);
  kit::figure("flood_rate_ratio_spread", spread(rounds, &Round::rate_ratio));
  kit::figure("flood_boatd_lost", std::to_string(r.boatd_lost));
  kit::figure("flood_mosquitto_sub_lost", std::to_string(r.sub_lost));
  kit::figure("flood_boatd_cpu_us_per_command", r.boatd_drain.cpu_ns / kNsPerUs / n, 2);
  kit::figure("flood_mosquitto_sub_cpu_us_per_command", r.sub_drain.cpu_ns / kNsPerUs / n, 2);
  kit::figure("flood_boatd_exit_status", std::to_string(r.boatd_status));
  kit::figure("flood_broker_busy_boatd", r.boatd_drain.broker_busy, 3);
  kit::figure("flood_broker_busy_mosquitto_sub", r.sub_drain.broker_busy, 3);
  kit::figure("rss_peak_boatd_kib", std::to_string(r.boatd_rss));
  kit::figure("rss_peak_mosquitto_sub_kib", std::to_string(r.sub_rss));
  kit::figure("rss_peak_broker_kib", std::to_string(r.broker_rss));
  gSection = 3;
  row({"Command throughput: " + std::to_string(n) +
           " motor commands queued at the broker, each consumer in turn taking its copy as fast as it can; "
           "console to a file; the round of the median ratio of " +
           rounds_text,
       kit::fixed(r.boatd_rate, 0) + " commands/s, " + std::to_string(r.boatd_lost) + " lost",
       "mosquitto_sub, same flood: " + kit::fixed(r.sub_rate, 0) + " /s, " + std::to_string(r.sub_lost) +
           " lost (into the broker: " + kit::fixed(r.publish_rate, 0) + " /s; broker busy " +
           kit::fixed(r.boatd_drain.broker_busy * 100, 0) + " % / " + kit::fixed(r.sub_drain.broker_busy * 100, 0) +
           " % of a core)",
       kit::fixed(r.rate_ratio(), 3) + " (" + spread(rounds, &Round::rate_ratio) + ")",
       goal_cell("≥ 0.9, none lost", r.rate_ratio() >= 0.9 && none_lost)});
  row({"CPU per command under the flood", kit::fixed(r.boatd_drain.cpu_ns / kNsPerUs / n, 2) + " µs",
       "mosquitto_sub: " + kit::fixed(r.sub_drain.cpu_ns / kNsPerUs / n, 2) + " µs",
       kit::fixed(static_cast<double>(r.boatd_drain.cpu_ns) / static_cast<double>(r.sub_drain.cpu_ns), 2), ""});
  gSection = 4;
  row({"Peak resident memory under the flood", std::to_string(r.boatd_rss) + " KiB",
       "mosquitto_sub: " + std::to_string(r.sub_rss) + " KiB (broker: " + std::to_string(r.broker_rss) + " KiB)",
       kit::fixed(static_cast<double>(r.boatd_rss) / static_cast<double>(r.sub_rss), 2), ""});
}

}  // namespace bench
