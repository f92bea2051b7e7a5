// Position lag with interval = 0 against the 3 s default: from the last byte
// of a $GNRMC sentence written into the GNSS port, paced at 9600 baud as a
// receiver sends it, to its object on TOPIC/position at a subscriber on
// loopback; and boatd's CPU while the port is idle, for both.
//   position_live --boatd PATH --out DIR [--quick]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "kit/boatd.h"
#include "kit/broker.h"
#include "kit/client.h"
#include "kit/figures.h"
#include "kit/process.h"
#include "kit/pty.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerS = 1'000'000'000;
constexpr int kBaud = 9600;
constexpr int kBitTimesPerChar = 10;  // 8N1
constexpr int64_t kNsPerChar = kNsPerS * kBitTimesPerChar / kBaud;
const std::string kPositionTopic = std::string(kDefaultTopic) + kPositionSubtopic;

struct Plan {
  int live_sentences = 300;   // interval = 0, one every kLiveGapMs
  int polled_sentences = 40;  // interval = 3, one a second
  int idle_seconds = 20;      // CPU measured over this, port open and silent
};
constexpr int kLiveGapMs = 150;  // a sentence takes 73 ms at 9600 baud

// Each position object's "time", with when it arrived (the first time it did).
void note_arrivals(kit::Client& subscriber, std::map<std::string, int64_t>& at) {
  for (const kit::Message& message : subscriber.take()) {
    size_t from = message.payload.find("\"time\":\"");
    if (from == std::string::npos) continue;
    from += 8;
    at.emplace(message.payload.substr(from, message.payload.find('"', from) - from), message.at_ns);
  }
}

// The i-th sentence: its own time of day, so its object is told apart.
std::string sentence(int i, std::string* iso) {
  int seconds = i % 86400;
  char body[128];
  std::snprintf(body, sizeof body, "GNRMC,%02d%02d%02d.00,A,4404.13124,N,12118.84810,W,0.014,,240126,,,A,V",
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  char time[64];
  std::snprintf(time, sizeof time, "2026-01-24T%02d:%02d:%02d.00Z", seconds / 3600, seconds / 60 % 60, seconds % 60);
  *iso = time;
  return kit::nmea_sentence(body);
}

// A port that takes no byte for this long after its time is stuck: no reader empties it.
constexpr int64_t kPortStuckNs = kNsPerS;

// Writes the sentence a byte at a time at the line's pace; the time of its last byte.
int64_t write_paced(const kit::Pty& pty, const std::string& text) {
  int64_t next = kit::now_ns();
  for (char c : text) {
    kit::sleep_until_ns(next);
    if (!kit::write_port(pty, std::string(1, c), next + kPortStuckNs))
      throw std::runtime_error("the GNSS port takes nothing");
    next += kNsPerChar;
  }
  return kit::now_ns();
}

struct Run {
  kit::Summary lag_ms;
  size_t lost = 0;
  double idle_cpu_percent = 0;
  double idle_other_cpu_percent = 0;      // all threads but the two motor workers
  double idle_other_wakeups = 0;          // their wake-ups per second
  double idle_heartbeat_cpu_percent = 0;  // of them, the heartbeat's thread
  double idle_heartbeat_wakeups = 0;
};

// One thread's time on a CPU (schedstat, ns) and its voluntary context switches.
struct ThreadUse {
  std::string name;  // comm: boatd names its heartbeat's thread
  int64_t cpu_ns = 0;
  int64_t switches = 0;
};
std::map<std::string, ThreadUse> thread_use(pid_t pid) {
  std::map<std::string, ThreadUse> use;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    ThreadUse one;
    one.name = kit::read_file(task.path().string() + "/comm");
    std::string schedstat = kit::read_file(task.path().string() + "/schedstat");
    if (!schedstat.empty()) one.cpu_ns = std::stoll(schedstat);
    std::string status = kit::read_file(task.path().string() + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos) one.switches = std::stoll(status.substr(at + 24));
    use[task.path().filename().string()] = one;
  }
  return use;
}
// A motor worker wakes every 1 ms: anything above this many times a second.
constexpr double kWorkerWakeupsPerSecond = 100;
// The heartbeat's thread as /proc shows its name (comm, with its line feed).
const std::string kHeartbeatThread = "heartbeat\n";

Run measure(const std::string& boatd_path, const std::string& base, int interval, int sentences, int gap_ms,
            int idle_seconds) {
  std::string dir = kit::fresh_dir(base, "interval-" + std::to_string(interval));
  kit::Broker broker = kit::make_broker(kit::fresh_dir(dir, "broker"), "", "");
  kit::start_broker(broker);
  kit::Pty pty = kit::open_pty(dir);
  kit::write_settings(dir, broker, "127.0.0.1", "[gnss]\ninterval = " + std::to_string(interval) + "\n");
  kit::ClientOptions options;
  options.topics = {kPositionTopic};
  options.tcp_nodelay = true;
  kit::Client subscriber(broker, options);

  kit::Boatd process = kit::start_boatd({boatd_path}, dir, {"GPIO_SIM_TRACE="});
  const pid_t boatd = process.pid;
  if (!kit::wait_connected(process)) throw std::runtime_error("boatd did not connect: " + process.err());

  // Idle: the port open, nothing on it.
  kit::sleep_ms(1000);
  int64_t cpu_before = kit::cpu_ns(boatd), wall_before = kit::now_ns();
  auto threads_before = thread_use(boatd);
  kit::sleep_ms(idle_seconds * 1000);
  Run run;
  auto threads_after = thread_use(boatd);
  double wall = static_cast<double>(kit::now_ns() - wall_before);
  run.idle_cpu_percent = 100.0 * static_cast<double>(kit::cpu_ns(boatd) - cpu_before) / wall;
  for (const auto& [tid, after] : threads_after) {
    auto before = threads_before.find(tid);
    if (before == threads_before.end()) continue;
    double wakeups = static_cast<double>(after.switches - before->second.switches) / (wall / kNsPerS);
    if (wakeups > kWorkerWakeupsPerSecond) continue;
    double cpu_percent = 100.0 * static_cast<double>(after.cpu_ns - before->second.cpu_ns) / wall;
    run.idle_other_cpu_percent += cpu_percent;
    run.idle_other_wakeups += wakeups;
    if (after.name == kHeartbeatThread) {
      run.idle_heartbeat_cpu_percent += cpu_percent;
      run.idle_heartbeat_wakeups += wakeups;
    }
  }

  std::vector<std::pair<std::string, int64_t>> written;
  int64_t start = kit::now_ns();
  for (int i = 0; i < sentences; ++i) {
    kit::sleep_until_ns(start + i * gap_ms * kNsPerMs);
    std::string iso;
    std::string text = sentence(i, &iso);
    written.emplace_back(iso, write_paced(pty, text));
  }
  // Each publish comes within one interval (and a margin) of its sentence.
  std::map<std::string, int64_t> arrived;
  kit::wait_for(
      [&] {
        note_arrivals(subscriber, arrived);
        return arrived.size() >= written.size();
      },
      std::chrono::seconds(interval + 2));
  note_arrivals(subscriber, arrived);
  std::vector<double> lags;
  for (const auto& [iso, last_byte] : written) {
    auto found = arrived.find(iso);
    if (found == arrived.end()) {
      ++run.lost;
      continue;
    }
    lags.push_back(static_cast<double>(found->second - last_byte) / kNsPerMs);
  }
  run.lag_ms = kit::summarize(lags);
  kit::stop_boatd(process, SIGTERM, 10s);
  kit::close_pty(pty);
  kit::stop_broker(broker);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string boatd_path, out;
  Plan plan;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--boatd" && i + 1 < argc)
      boatd_path = std::filesystem::absolute(argv[++i]).string();
    else if (arg == "--out" && i + 1 < argc)
      out = argv[++i];
    else if (arg == "--quick")
      plan = Plan{60, 10, 5};
    else {
      std::fprintf(stderr, "usage: position_live --boatd PATH --out DIR [--quick]\n");
      return 2;
    }
  }
  if (boatd_path.empty() || out.empty()) {
    std::fprintf(stderr, "usage: position_live --boatd PATH --out DIR [--quick]\n");
    return 2;
  }
  try {
    Run live = measure(boatd_path, out + "/position_live", 0, plan.live_sentences, kLiveGapMs, plan.idle_seconds);
    Run polled = measure(boatd_path, out + "/position_live", 3, plan.polled_sentences, 1000, plan.idle_seconds);
    std::string table =
        "| Position lag, $GNRMC at 9600 baud, last byte to TOPIC/position on loopback | interval = 0 | interval = 3 "
        "(default) |\n|---|---|---|\n";
    auto row = [&](const char* name, const std::string& a, const std::string& b) {
      table += std::string("| ") + name + " | " + a + " | " + b + " |\n";
    };
    row("sentences (lost)", std::to_string(live.lag_ms.count) + " (" + std::to_string(live.lost) + ")",
        std::to_string(polled.lag_ms.count) + " (" + std::to_string(polled.lost) + ")");
    row("median, ms", kit::fixed(live.lag_ms.median, 2), kit::fixed(polled.lag_ms.median, 0));
    row("p99, ms (goal < 5 ms for interval = 0)", kit::fixed(live.lag_ms.p99, 2), kit::fixed(polled.lag_ms.p99, 0));
    row("max, ms", kit::fixed(live.lag_ms.max, 2), kit::fixed(polled.lag_ms.max, 0));
    std::string idle = " while the port is idle, over " + std::to_string(plan.idle_seconds) + " s";
    row(("boatd's CPU, % of one core (most of it the motor workers' 1 ms ticks)" + idle).c_str(),
        kit::fixed(live.idle_cpu_percent, 3), kit::fixed(polled.idle_cpu_percent, 3));
    row(("CPU of boatd's threads but the motor workers, %" + idle).c_str(), kit::fixed(live.idle_other_cpu_percent, 4),
        kit::fixed(polled.idle_other_cpu_percent, 4));
    row(("their wake-ups per second" + idle).c_str(), kit::fixed(live.idle_other_wakeups, 2),
        kit::fixed(polled.idle_other_wakeups, 2));
    row(("of them, the heartbeat's thread: CPU, %, and wake-ups per second" + idle).c_str(),
        kit::fixed(live.idle_heartbeat_cpu_percent, 4) + ", " + kit::fixed(live.idle_heartbeat_wakeups, 2),
        kit::fixed(polled.idle_heartbeat_cpu_percent, 4) + ", " + kit::fixed(polled.idle_heartbeat_wakeups, 2));
    table += "\nMeasured " + kit::measured_on() + " (bench/position_live.cpp).\n";
    std::fputs(table.c_str(), stdout);
    kit::write_file(out + "/position_live.md", table);
    std::string tsv = "figure\tvalue\n";
    tsv += "position_live_lag_p99_ms\t" + kit::fixed(live.lag_ms.p99, 3) + "\n";
    tsv += "position_live_lag_median_ms\t" + kit::fixed(live.lag_ms.median, 3) + "\n";
    tsv += "position_polled_lag_median_ms\t" + kit::fixed(polled.lag_ms.median, 3) + "\n";
    tsv += "position_live_idle_cpu_percent\t" + kit::fixed(live.idle_cpu_percent, 4) + "\n";
    tsv += "position_polled_idle_cpu_percent\t" + kit::fixed(polled.idle_cpu_percent, 4) + "\n";
    tsv += "position_live_idle_other_cpu_percent\t" + kit::fixed(live.idle_other_cpu_percent, 5) + "\n";
    tsv += "position_polled_idle_other_cpu_percent\t" + kit::fixed(polled.idle_other_cpu_percent, 5) + "\n";
    tsv += "position_live_idle_other_wakeups_per_s\t" + kit::fixed(live.idle_other_wakeups, 2) + "\n";
    tsv += "position_polled_idle_other_wakeups_per_s\t" + kit::fixed(polled.idle_other_wakeups, 2) + "\n";
    tsv += "position_polled_idle_heartbeat_cpu_percent\t" + kit::fixed(polled.idle_heartbeat_cpu_percent, 5) + "\n";
    tsv += "position_polled_idle_heartbeat_wakeups_per_s\t" + kit::fixed(polled.idle_heartbeat_wakeups, 2) + "\n";
    kit::write_file(out + "/position_live.tsv", tsv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "position_live: %s\n", error.what());
    return 1;
  }
  return 0;
}
