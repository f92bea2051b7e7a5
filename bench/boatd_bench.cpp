// boatd's benchmarks: each figure beside the anchor that shows this machine's
// limit for it, measured in the same run.
//   boatd_bench --boatd PATH --bare-loop PATH --out DIR [--quick]
// boatd must be built with the GPIO stand-in and the relative paths
// "boatd.conf" and "gnss"; every run of it gets a directory of its own.
// Writes DIR/results.md (the table), DIR/results.tsv (every figure, by key),
// DIR/data/*.dat (the samples behind the plot) and DIR/logs/.
#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"

using bench::now_ns;

namespace {

constexpr char kTopic[] = "controlship/02";
constexpr int kLeftPwmPin = 21;
constexpr int kRightPwmPin = 2;
constexpr int kLevelScale = 9;
constexpr int kDriveWindowTicks = 200;
constexpr double kNsPerUs = 1e3;
constexpr double kNsPerMs = 1e6;
constexpr double kNsPerS = 1e9;
// The reader's poll interval, and the GNSS line: 9600 baud, 10 bit times a character.
constexpr double kPollSeconds = 3;
constexpr double kLineCharsPerSecond = 9600.0 / 10;
constexpr int kFifoPriority = 10;
// Motor commands from the publisher: one motor after the other, so each
// worker sees every second command.
constexpr int kLatencyCommandsPerSecond = 50;
constexpr int kWindowCommandIntervalMs = 250;

// How long each part runs.
struct Plan {
  double tick_seconds;
  int latency_commands;
  int lag_sentences;
  double line_rate_seconds;
  double idle_seconds;
  int flood_commands;
};
constexpr Plan kFullPlan{20, 2000, 30, 30, 20, 200'000};
constexpr Plan kQuickPlan{2, 100, 3, 4, 3, 20'000};

std::string gBoatdPath;
std::string gBareLoopPath;
std::string gOut;
Plan gPlan = kFullPlan;
bool gQuick = false;

// ---- results -------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> gFigures;  // key, value: results.tsv
// The table's rows, each under the section that was current when it was made.
struct Row {
  int section;
  std::vector<std::string> cells;
};
std::vector<Row> gRows;
int gSection = 0;
const char* const kSectionTitles[] = {
    "", "1. Drive window and tick", "2. Command latency", "3. Command throughput", "4. Cost", "5. Position"};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void figure(const std::string& key, const std::string& value) { gFigures.emplace_back(key, value); }
void figure(const std::string& key, double value, int decimals) { figure(key, fixed(value, decimals)); }
void row(std::vector<std::string> cells) { gRows.push_back({gSection, std::move(cells)}); }

std::string goal_cell(const std::string& goal, bool met) { return goal + (met ? " — met" : " — **missed**"); }

// ---- the MQTT clients of the bench --------------------------------------

// A plain libmosquitto subscriber: notes when each message arrives.
struct Subscriber {
  mosquitto* client = nullptr;
  std::atomic<bool> subscribed{false};
  std::mutex lock;
  std::vector<std::pair<int64_t, std::string>> arrivals;
};

void on_subscriber_message(mosquitto*, void* self, const mosquitto_message* message) {
  int64_t at = now_ns();
  auto* sub = static_cast<Subscriber*>(self);
  std::lock_guard guard(sub->lock);
  sub->arrivals.emplace_back(at, std::string(static_cast<const char*>(message->payload), message->payloadlen));
}

std::unique_ptr<Subscriber> start_subscriber(int port) {
  auto sub = std::make_unique<Subscriber>();
  sub->client = mosquitto_new(nullptr, true, sub.get());
  mosquitto_message_callback_set(sub->client, on_subscriber_message);
  mosquitto_subscribe_callback_set(sub->client, [](mosquitto*, void* self, int, int, const int*) {
    static_cast<Subscriber*>(self)->subscribed.store(true);
  });
  if (mosquitto_connect(sub->client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("subscriber cannot connect");
  mosquitto_subscribe(sub->client, nullptr, kTopic, 0);
  mosquitto_loop_start(sub->client);
  if (!bench::wait_for([&] { return sub->subscribed.load(); }, 10'000))
    throw std::runtime_error("subscriber not subscribed");
  return sub;
}

void stop_subscriber(Subscriber& sub) {
  mosquitto_disconnect(sub.client);
  mosquitto_loop_stop(sub.client, false);
  mosquitto_destroy(sub.client);
}

std::vector<std::pair<int64_t, std::string>> take_arrivals(Subscriber& sub) {
  std::lock_guard guard(sub.lock);
  return std::exchange(sub.arrivals, {});
}

// The publisher writes each message to its socket inside mosquitto_publish
// (no network thread), so the time taken just before the call is the send time.
mosquitto* start_publisher(int port) {
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  static std::atomic<bool> connected;
  connected.store(false);
  mosquitto_connect_callback_set(client, [](mosquitto*, void*, int rc) { connected.store(rc == 0); });
  if (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("publisher cannot connect");
  if (!bench::wait_for([&] { return mosquitto_loop(client, 10, 1), connected.load(); }, 10'000, 0))
    throw std::runtime_error("publisher not connected");
  return client;
}

void publish(mosquitto* client, const std::string& payload) {
  mosquitto_publish(client, nullptr, kTopic, static_cast<int>(payload.size()), payload.data(), 0, false);
}

// Writes what the socket did not take yet, and reads what the broker sent.
void service(mosquitto* client) { mosquitto_loop(client, 0, 1); }

void flush(mosquitto* client) {
  bench::wait_for(
      [&] {
        mosquitto_loop(client, 10, 1);
        return !mosquitto_want_write(client);
      },
      60'000, 0);
}

std::string motor_command(int mode, int level, int seq) {
  return R"({"head":{"message_type":3,"seq":)" + std::to_string(seq) + R"(},"body":{"pwm_ctrl_req":{"data":[{"mode":)" +
         std::to_string(mode) + R"(,"val":)" + std::to_string(level) + "}]}}}";
}

// Left forward and right forward in turn.
int command_mode(int i) { return i % 2 == 0 ? 1 : 2; }
int command_pin(int i) { return command_mode(i) == 1 ? kLeftPwmPin : kRightPwmPin; }
// Successive commands for one motor carry different levels, so the first
// write of a level after a command's publish is that command's.
int command_level(int i) { return 1 + (i / 2) % 100; }

// ---- boatd as a process -------------------------------------------------

struct Boatd {
  std::string dir;
  pid_t pid = -1;
  std::string out, err, trace;
  bench::Pty pty;
};

// Starts boatd in a directory of its own with settings for the broker and a
// pseudo-terminal as its GNSS port; with a trace of every GPIO call when traced.
Boatd start_boatd(const std::string& name, const bench::Broker& broker, bool traced, int fifo_priority = 0) {
  Boatd boatd;
  boatd.dir = bench::fresh_dir(gOut + "/logs", name);
  boatd.out = boatd.dir + "/stdout";
  boatd.err = boatd.dir + "/stderr";
  boatd.trace = boatd.dir + "/trace";
  bench::write_file(boatd.dir + "/boatd.conf",
                    "[broker]\nhost = 127.0.0.1\nport = " + std::to_string(broker.port) + "\n", 0600);
  boatd.pty = bench::open_pty(boatd.dir + "/gnss");
  // The stand-in's own variables: only the trace, when asked for.
  std::vector<std::string> env{"GPIO_SIM_TRACE=" + (traced ? boatd.trace : std::string()),
                               "GPIO_SIM_STATE=", "GPIO_SIM_SETUP="};
  std::vector<std::string> argv{gBoatdPath};
  if (fifo_priority > 0) argv = {"chrt", "--fifo", std::to_string(fifo_priority), gBoatdPath};
  boatd.pid = bench::spawn(argv, boatd.dir, boatd.out, boatd.err, env);
  return boatd;
}

bool wait_connected(const Boatd& boatd) {
  bool connected = false;
  bench::wait_for(
      [&] {
        connected = bench::read_file(boatd.out).find("Connected to broker\n") != std::string::npos;
        return connected || bench::exited(boatd.pid);
      },
      20'000, 10);
  return connected;
}

// Commands count from the end of boatd's quiet period after start: probes
// with a message type that does nothing until boatd prints the type line.
bool wait_commands_taken(const Boatd& boatd, mosquitto* publisher) {
  const std::string probe = R"({"head":{"message_type":9},"body":{}})";
  return bench::wait_for(
      [&] {
        publish(publisher, probe);
        service(publisher);
        return bench::read_file(boatd.out).find("message_type: 9\n") != std::string::npos;
      },
      20'000, 200);
}

int stop_boatd(Boatd& boatd) {
  int status = bench::stop_process(boatd.pid, SIGTERM, 20'000);
  boatd.pid = -1;
  bench::close_pty(boatd.pty);
  return status;
}

struct PwmWrite {
  int64_t ns;
  int value;
};

// The stand-in's pwmWrite lines for one pin, in time order.
std::vector<PwmWrite> pwm_writes(const std::string& trace_path, int pin) {
  std::vector<PwmWrite> writes;
  std::ifstream in(trace_path);
  std::string line;
  while (std::getline(in, line)) {
    long long ns = 0;
    int p = 0, value = 0;
    if (std::sscanf(line.c_str(), "%lld pwmWrite %d %d", &ns, &p, &value) == 3 && p == pin)
      writes.push_back({ns, value});
  }
  return writes;
}

// First write at or after ns.
size_t first_write_after(const std::vector<PwmWrite>& writes, int64_t ns) {
  return static_cast<size_t>(
      std::lower_bound(writes.begin(), writes.end(), ns, [](const PwmWrite& w, int64_t t) { return w.ns < t; }) -
      writes.begin());
}

// First write of value at or after ns, looking no further than limit_ns.
std::optional<size_t> first_write_of(const std::vector<PwmWrite>& writes, int64_t ns, int value, int64_t limit_ns) {
  for (size_t i = first_write_after(writes, ns); i < writes.size() && writes[i].ns <= limit_ns; ++i)
    if (writes[i].value == value) return i;
  return std::nullopt;
}

std::vector<double> periods_us(const std::vector<int64_t>& ticks) {
  std::vector<double> periods;
  for (size_t i = 1; i < ticks.size(); ++i) periods.push_back((ticks[i] - ticks[i - 1]) / kNsPerUs);
  return periods;
}

// Every span of 200 consecutive periods: what a drive window lasts.
std::vector<double> windows_ms(const std::vector<int64_t>& ticks) {
  std::vector<double> windows;
  for (size_t i = kDriveWindowTicks; i < ticks.size(); ++i)
    windows.push_back((ticks[i] - ticks[i - kDriveWindowTicks]) / kNsPerMs);
  return windows;
}

// ---- the anchors --------------------------------------------------------

struct TickFigures {
  bench::Summary period_us;
  bench::Summary window_ms;
  std::vector<double> periods;
  bool available = false;
};

struct BareLoop {
  std::string name;   // in keys and file names
  std::string label;  // in the table
  std::vector<std::string> options;
  pid_t pid = -1;
  std::string out;
};

BareLoop bare_loop(const std::string& name, const std::string& label, std::vector<std::string> options) {
  BareLoop loop;
  loop.name = name;
  loop.label = label;
  loop.options = std::move(options);
  return loop;
}

void start_bare_loop(BareLoop& loop, double seconds) {
  loop.out = gOut + "/data/ticks_" + loop.name + ".raw";
  std::vector<std::string> argv{gBareLoopPath, fixed(seconds, 3), loop.out};
  argv.insert(argv.end(), loop.options.begin(), loop.options.end());
  std::string log = gOut + "/logs/bare_loop_" + loop.name + ".log";
  loop.pid = bench::spawn(argv, gOut + "/logs", log, log);
}

TickFigures finish_bare_loop(BareLoop& loop, double seconds) {
  TickFigures figures;
  int status = bench::wait_exit(loop.pid, static_cast<int>(seconds * 1000) + 20'000);
  if (status != 0) return figures;
  std::map<int, std::vector<int64_t>> ticks;
  std::ifstream in(loop.out);
  int thread = 0;
  long long ns = 0;
  while (in >> thread >> ns) ticks[thread].push_back(ns);
  std::vector<double> windows;
  for (auto& [t, times] : ticks) {
    auto p = periods_us(times);
    figures.periods.insert(figures.periods.end(), p.begin(), p.end());
    auto w = windows_ms(times);
    windows.insert(windows.end(), w.begin(), w.end());
  }
  figures.period_us = bench::summarize(figures.periods);
  figures.window_ms = bench::summarize(windows);
  figures.available = figures.period_us.count > 0;
  return figures;
}

// cyclictest: two threads, 1 ms relative sleeps, wake-up latency histogram.
struct Cyclictest {
  pid_t pid = -1;
  std::string json;
  std::string label;
};

Cyclictest start_cyclictest(const std::string& name, double seconds, int fifo_priority) {
  Cyclictest ct;
  ct.json = gOut + "/logs/cyclictest_" + name + ".json";
  std::string log = gOut + "/logs/cyclictest_" + name + ".log";
  int whole_seconds = std::max(1, static_cast<int>(std::lround(seconds)));
  std::vector<std::string> argv{"cyclictest",
                                "-q",
                                "-t",
                                "2",
                                "-d",
                                "0",
                                "-i",
                                "1000",
                                "-r",
                                "--default-system",
                                "-h",
                                "20000",
                                "-D",
                                std::to_string(whole_seconds),
                                "--json=" + ct.json};
  if (fifo_priority > 0) {
    argv.insert(argv.end(), {"--policy=fifo", "-p", std::to_string(fifo_priority)});
  } else {
    argv.insert(argv.end(), {"--policy=other"});
  }
  // Its threads inherit this thread's timer slack: 1 ns, as boatd's workers.
  long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (fifo_priority == 0) prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  ct.pid = bench::spawn(argv, gOut + "/logs", log, log);
  prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
  return ct;
}

// Wake-up latency in us: median and p99 from the histogram, max as reported.
std::optional<bench::Summary> finish_cyclictest(const Cyclictest& ct, double seconds) {
  if (bench::wait_exit(ct.pid, static_cast<int>(seconds * 1000) + 20'000) != 0) return std::nullopt;
  std::string text = bench::read_file(ct.json);
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  const cJSON* threads = cJSON_GetObjectItem(root.get(), "thread");
  if (!cJSON_IsObject(threads)) return std::nullopt;
  std::map<int, double> histogram;
  double max = 0;
  double count = 0;
  for (const cJSON* thread = threads->child; thread != nullptr; thread = thread->next) {
    const cJSON* hist = cJSON_GetObjectItem(thread, "histogram");
    for (const cJSON* bucket = hist != nullptr ? hist->child : nullptr; bucket != nullptr; bucket = bucket->next) {
      histogram[std::atoi(bucket->string)] += bucket->valuedouble;
      count += bucket->valuedouble;
    }
    const cJSON* m = cJSON_GetObjectItem(thread, "max");
    if (cJSON_IsNumber(m)) max = std::max(max, m->valuedouble);
  }
  if (count == 0) return std::nullopt;
  bench::Summary s;
  s.count = static_cast<size_t>(count);
  s.max = max;
  double seen = 0;
  bool median_done = false;
  for (auto [us, n] : histogram) {
    seen += n;
    if (!median_done && seen >= count * 0.5) s.median = us, median_done = true;
    if (seen >= count * 0.99) {
      s.p99 = us;
      break;
    }
  }
  return s;
}

// ---- 1. drive window and tick -------------------------------------------

struct WindowRun {
  TickFigures boatd;
  std::vector<int> window_ticks;  // level writes per command: 200 each
  std::vector<BareLoop> loops;
  std::vector<TickFigures> loop_figures;
  std::optional<bench::Summary> cyclictest;
};

// While the anchors run beside it, boatd gets a motor command every 250 ms,
// each motor every 500 ms, so each window of 200 ticks ends before the next.
// With loaded, every core also runs a busy thread of ordinary priority
// meanwhile, and cyclictest is left out.
WindowRun measure_window(Boatd& boatd, mosquitto* publisher, std::vector<BareLoop> loops, int fifo_priority,
                         bool loaded) {
  WindowRun run;
  run.loops = std::move(loops);
  const double seconds = gPlan.tick_seconds;
  std::atomic<bool> burning{loaded};
  std::vector<std::thread> burners;
  for (unsigned i = 0; loaded && i < std::thread::hardware_concurrency(); ++i)
    burners.emplace_back([&] {
      while (burning.load(std::memory_order_relaxed)) {
      }
    });
  int64_t start = now_ns();
  for (auto& loop : run.loops) start_bare_loop(loop, seconds);
  std::optional<Cyclictest> ct;
  if (!loaded) ct = start_cyclictest(fifo_priority > 0 ? "fifo" : "other", seconds, fifo_priority);

  struct Sent {
    int64_t ns;
    int pin, value;
  };
  std::vector<Sent> sent;
  int64_t last_send = start + static_cast<int64_t>((seconds - 0.3) * kNsPerS);
  for (int i = 0;; ++i) {
    int64_t at = start + int64_t{i} * kWindowCommandIntervalMs * 1'000'000 + 50'000'000;
    if (at > last_send) break;
    bench::sleep_until_ns(at);
    sent.push_back({now_ns(), command_pin(i), command_level(i) * kLevelScale});
    publish(publisher, motor_command(command_mode(i), command_level(i), i));
    service(publisher);
  }
  bench::sleep_until_ns(start + static_cast<int64_t>(seconds * kNsPerS));
  int64_t end = now_ns();

  burning.store(false);
  for (auto& burner : burners) burner.join();
  for (auto& loop : run.loops) run.loop_figures.push_back(finish_bare_loop(loop, seconds));
  if (ct) run.cyclictest = finish_cyclictest(*ct, seconds);

  std::vector<double> periods, windows;
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    auto writes = pwm_writes(boatd.trace, pin);
    std::vector<int64_t> ticks;
    for (const auto& w : writes)
      if (w.ns >= start && w.ns <= end) ticks.push_back(w.ns);
    auto p = periods_us(ticks);
    periods.insert(periods.end(), p.begin(), p.end());
    for (const Sent& s : sent) {
      if (s.pin != pin) continue;
      auto first = first_write_of(writes, s.ns, s.value, s.ns + static_cast<int64_t>(kNsPerS));
      if (!first) continue;
      size_t i = *first;
      while (i < writes.size() && writes[i].value == s.value) ++i;
      if (i == writes.size()) continue;
      windows.push_back((writes[i].ns - writes[*first].ns) / kNsPerMs);
      run.window_ticks.push_back(static_cast<int>(i - *first));
    }
  }
  run.boatd.periods = periods;
  run.boatd.period_us = bench::summarize(periods);
  run.boatd.window_ms = bench::summarize(windows);
  run.boatd.available = run.boatd.window_ms.count > 0;
  return run;
}

std::string tick_cell(const bench::Summary& s) {
  return fixed(s.median, 0) + " / " + fixed(s.p99, 0) + " / " + fixed(s.max, 0) + " µs";
}

// cyclictest's wake-up latency, as figures under key and a row of section 1.
void report_cyclictest(const bench::Summary& ct, const std::string& key, const std::string& title,
                       const std::string& anchor) {
  figure(key + "_median_us", ct.median, 0);
  figure(key + "_p99_us", ct.p99, 0);
  figure(key + "_max_us", ct.max, 0);
  gSection = 1;
  row({title + ", median / p99 / max", "", anchor + ": " + tick_cell(ct), "", ""});
}

std::string window_cell(const bench::Summary& s) { return fixed(s.median, 2) + " ms (max " + fixed(s.max, 2) + ")"; }

void report_tick_figures(const std::string& prefix, const TickFigures& f) {
  if (!f.available) {
    for (const char* key : {"_window_median_ms", "_window_max_ms", "_tick_median_us", "_tick_p99_us", "_tick_max_us"})
      figure(prefix + key, "n/a");
    return;
  }
  figure(prefix + "_window_median_ms", f.window_ms.median, 3);
  figure(prefix + "_window_max_ms", f.window_ms.max, 3);
  figure(prefix + "_tick_median_us", f.period_us.median, 1);
  figure(prefix + "_tick_p99_us", f.period_us.p99, 1);
  figure(prefix + "_tick_max_us", f.period_us.max, 1);
}

// The best bare loop: the shortest median window among those that ran.
const TickFigures* best_loop(const WindowRun& run, std::string* label) {
  const TickFigures* best = nullptr;
  for (size_t i = 0; i < run.loops.size(); ++i) {
    const TickFigures& f = run.loop_figures[i];
    if (f.available && (best == nullptr || f.window_ms.median < best->window_ms.median)) {
      best = &f;
      *label = run.loops[i].label;
    }
  }
  return best;
}

double report_window(const WindowRun& run, const std::string& key, const std::string& title) {
  gSection = 1;
  report_tick_figures(key, run.boatd);
  bool ticks_ok = !run.window_ticks.empty() && std::all_of(run.window_ticks.begin(), run.window_ticks.end(),
                                                           [](int n) { return n == kDriveWindowTicks; });
  figure(key + "_windows", std::to_string(run.window_ticks.size()));
  figure(key + "_windows_of_200_ticks", ticks_ok ? "all" : "not all");
  for (size_t i = 0; i < run.loops.size(); ++i) report_tick_figures("loop_" + run.loops[i].name, run.loop_figures[i]);

  std::string best_label;
  const TickFigures* best = best_loop(run, &best_label);
  double ratio = NAN;
  if (run.boatd.available && best != nullptr) ratio = run.boatd.window_ms.median / best->window_ms.median;
  figure(key + "_window_ratio", std::isnan(ratio) ? "n/a" : fixed(ratio, 4));
  if (run.boatd.available && best != nullptr) {
    row({title + ": drive window of 200 ticks, median (max), " + std::to_string(run.window_ticks.size()) + " windows" +
             (ticks_ok ? ", each 200 level writes" : ", **not all of 200 level writes**"),
         window_cell(run.boatd.window_ms), "bare loop, " + best_label + ": " + window_cell(best->window_ms),
         fixed(ratio, 3), goal_cell("≤ 1.02", ratio <= 1.02)});
    row({title + ": tick period, median / p99 / max", tick_cell(run.boatd.period_us),
         "bare loop, " + best_label + ": " + tick_cell(best->period_us),
         fixed(run.boatd.period_us.p99 / best->period_us.p99, 3) + " (p99)", ""});
  }
  for (size_t i = 0; i < run.loops.size(); ++i) {
    const TickFigures& f = run.loop_figures[i];
    if (!f.available || &f == best) continue;
    row({title + ": the same bare loop, " + run.loops[i].label, "",
         window_cell(f.window_ms) + "; tick " + tick_cell(f.period_us), "", ""});
  }
  return ratio;
}

// ---- 2. command latency -------------------------------------------------

struct LatencyRun {
  std::vector<double> boatd_us, broker_us;
  // Per command seen by both: boatd's latency less the subscriber's, the
  // share of it that the broker's delivery does not explain.
  std::vector<double> beyond_broker_us;
  int missing_boatd = 0, missing_broker = 0;
};

int seq_of(const std::string& payload) {
  size_t at = payload.find("\"seq\":");
  return at == std::string::npos ? -1 : std::atoi(payload.c_str() + at + 6);
}

LatencyRun measure_latency(Boatd& boatd, mosquitto* publisher, Subscriber& sub) {
  LatencyRun run;
  const int n = gPlan.latency_commands;
  const int64_t interval = 1'000'000'000 / kLatencyCommandsPerSecond;
  std::vector<int64_t> sent(static_cast<size_t>(n));
  take_arrivals(sub);
  int64_t start = now_ns() + 10'000'000;
  for (int i = 0; i < n; ++i) {
    bench::sleep_until_ns(start + int64_t{i} * interval);
    sent[static_cast<size_t>(i)] = now_ns();
    publish(publisher, motor_command(command_mode(i), command_level(i), i));
    service(publisher);
  }
  bench::sleep_ms(1000);

  std::vector<int64_t> arrived(static_cast<size_t>(n), -1);
  for (const auto& [at, payload] : take_arrivals(sub)) {
    int seq = seq_of(payload);
    if (seq >= 0 && seq < n && arrived[static_cast<size_t>(seq)] < 0) arrived[static_cast<size_t>(seq)] = at;
  }
  std::map<int, std::vector<PwmWrite>> writes{{kLeftPwmPin, pwm_writes(boatd.trace, kLeftPwmPin)},
                                              {kRightPwmPin, pwm_writes(boatd.trace, kRightPwmPin)}};
  for (int i = 0; i < n; ++i) {
    int64_t t = sent[static_cast<size_t>(i)];
    const auto& w = writes[command_pin(i)];
    auto first = first_write_of(w, t, command_level(i) * kLevelScale, t + static_cast<int64_t>(kNsPerS));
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
    if (first && arrived[static_cast<size_t>(i)] >= 0)
      run.beyond_broker_us.push_back((w[*first].ns - arrived[static_cast<size_t>(i)]) / kNsPerUs);
  }
  return run;
}

void report_latency(const LatencyRun& run, double tick_us) {
  gSection = 2;
  auto boatd = bench::summarize(run.boatd_us);
  auto broker = bench::summarize(run.broker_us);
  bool ok = boatd.count > 0 && broker.count > 0;
  figure("latency_commands", std::to_string(gPlan.latency_commands));
  figure("latency_boatd_median_us", ok ? fixed(boatd.median, 1) : "n/a");
  figure("latency_boatd_p99_us", ok ? fixed(boatd.p99, 1) : "n/a");
  figure("latency_boatd_max_us", ok ? fixed(boatd.max, 1) : "n/a");
  figure("latency_boatd_missing", std::to_string(run.missing_boatd));
  figure("latency_broker_median_us", ok ? fixed(broker.median, 1) : "n/a");
  figure("latency_broker_p99_us", ok ? fixed(broker.p99, 1) : "n/a");
  figure("latency_broker_max_us", ok ? fixed(broker.max, 1) : "n/a");
  figure("latency_broker_missing", std::to_string(run.missing_broker));
  auto beyond = bench::summarize(run.beyond_broker_us);
  figure("latency_beyond_broker_median_us", ok ? fixed(beyond.median, 1) : "n/a");
  figure("latency_beyond_broker_p99_us", ok ? fixed(beyond.p99, 1) : "n/a");
  figure("latency_beyond_broker_max_us", ok ? fixed(beyond.max, 1) : "n/a");
  if (!ok) return;
  double bound = broker.p99 + tick_us;
  figure("latency_ratio", boatd.p99 / bound, 3);
  std::string missing = run.missing_boatd == 0 ? "" : ", **" + std::to_string(run.missing_boatd) + " not seen**";
  row({"Command latency, publish → first PWM write of its level, median / p99 (max); " +
           std::to_string(gPlan.latency_commands) + " commands at 50/s" + missing,
       fixed(boatd.median, 0) + " / " + fixed(boatd.p99, 0) + " µs (" + fixed(boatd.max, 0) + ")",
       "broker, publish → plain libmosquitto subscriber: " + fixed(broker.median, 0) + " / " + fixed(broker.p99, 0) +
           " µs (" + fixed(broker.max, 0) + ")",
       fixed(boatd.p99 / bound, 3) + " (p99 ÷ broker p99 + 1 tick)",
       goal_cell("≤ 1", boatd.p99 <= bound && run.missing_boatd == 0)});
  row({"Command latency, per command: boatd's less the plain subscriber's, median / p99 (max)",
       fixed(beyond.median, 0) + " / " + fixed(beyond.p99, 0) + " µs (" + fixed(beyond.max, 0) + ")",
       "one tick: " + fixed(tick_us, 0) + " µs", fixed(beyond.p99 / tick_us, 3) + " (p99 ÷ tick)", ""});
}

// ---- 5. position --------------------------------------------------------

// A valid fix whose latitude text "48PP.NNNNN" and longitude text
// "011PP.NNNNN" name the part of the benchmark and the sentence.
std::string gnrmc_sentence(int part, int index) {
  char body[128];
  int seconds = index % 86400;
  std::snprintf(body, sizeof body, "GNRMC,%02d%02d%02d.00,A,48%02d.%05d,N,011%02d.%05d,E,0.02,,230394,,,A",
                seconds / 3600, seconds / 60 % 60, seconds % 60, part, index % 100000, part, index % 100000);
  unsigned sum = 0;
  for (const char* p = body; *p != '\0'; ++p) sum ^= static_cast<unsigned char>(*p);
  char line[160];
  std::snprintf(line, sizeof line, "$%s*%02X\r\n", body, sum);
  return line;
}

// Writes all of text to the non-blocking master, waiting for room; false on a deadline or error.
bool write_port(const bench::Pty& pty, const std::string& text, int64_t deadline) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(pty.master, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int64_t left_ms = (deadline - now_ns()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd p{pty.master, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left_ms, 100)));
  }
  return true;
}

// First arrival at the subscriber of each latitude (or longitude) of a part, by sentence.
std::map<int, int64_t> positions(const std::vector<std::pair<int64_t, std::string>>& arrivals, int part, bool longitude,
                                 int* duplicates) {
  std::map<int, int64_t> first;
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, longitude ? "011%02d." : "48%02d.", part);
  const size_t size = std::strlen(prefix) + 5;
  for (const auto& [at, payload] : arrivals) {
    if (payload.size() != size || payload.rfind(prefix, 0) != 0) continue;
    int index = std::atoi(payload.c_str() + std::strlen(prefix));
    if (!first.emplace(index, at).second && duplicates != nullptr) ++*duplicates;
  }
  return first;
}

std::map<int, int64_t> latitudes(const std::vector<std::pair<int64_t, std::string>>& arrivals, int part,
                                 int* duplicates) {
  return positions(arrivals, part, false, duplicates);
}

constexpr int kLagPart = 10;
constexpr int kLineRatePart = 20;
constexpr int kFlatOutPart = 30;

// Sentences at 1 a second; the lag from each write into the port to its latitude at the subscriber.
void measure_position_lag(Boatd& boatd, Subscriber& sub) {
  gSection = 5;
  take_arrivals(sub);
  const int n = gPlan.lag_sentences;
  std::vector<int64_t> written(static_cast<size_t>(n));
  int64_t start = now_ns();
  for (int i = 0; i < n; ++i) {
    bench::sleep_until_ns(start + int64_t{i} * 1'000'000'000);
    written[static_cast<size_t>(i)] = now_ns();
    write_port(boatd.pty, gnrmc_sentence(kLagPart, i), now_ns() + 1'000'000'000);
  }
  std::map<int, int64_t> seen;
  int duplicates = 0;
  std::vector<std::pair<int64_t, std::string>> arrivals;
  bench::wait_for(
      [&] {
        auto more = take_arrivals(sub);
        arrivals.insert(arrivals.end(), more.begin(), more.end());
        seen = latitudes(arrivals, kLagPart, nullptr);
        return static_cast<int>(seen.size()) >= n &&
               static_cast<int>(positions(arrivals, kLagPart, true, nullptr).size()) >= n;
      },
      static_cast<int>(kPollSeconds * 1000) * 2 + 1000, 20);
  latitudes(arrivals, kLagPart, &duplicates);
  auto longitudes = positions(arrivals, kLagPart, true, nullptr);
  std::vector<double> lags, pair_gaps;
  for (auto [index, at] : seen) {
    if (index >= n) continue;
    lags.push_back((at - written[static_cast<size_t>(index)]) / kNsPerS);
    if (auto lon = longitudes.find(index); lon != longitudes.end()) pair_gaps.push_back((lon->second - at) / kNsPerUs);
  }
  auto s = bench::summarize(lags);
  auto gap = bench::summarize(pair_gaps);
  bool ok = !lags.empty() && !pair_gaps.empty();
  figure("position_lag_sentences", std::to_string(n));
  figure("position_lag_received", std::to_string(lags.size()));
  figure("position_lag_median_s", ok ? fixed(s.median, 3) : "n/a");
  figure("position_lag_max_s", ok ? fixed(s.max, 3) : "n/a");
  figure("position_lag_duplicates", std::to_string(duplicates));
  figure("position_longitude_after_latitude_median_us", ok ? fixed(gap.median, 0) : "n/a");
  figure("position_longitude_after_latitude_max_us", ok ? fixed(gap.max, 0) : "n/a");
  if (!ok) {
    row({"Position lag at 1 sentence/s", "**no latitude arrived**", "poll interval " + fixed(kPollSeconds, 0) + " s",
         "", ""});
    return;
  }
  bool all = static_cast<int>(lags.size()) == n;
  row({"Position lag, $GNRMC written into the port → latitude at a subscriber, median (max); " + std::to_string(n) +
           " sentences at 1/s" + (all ? "" : ", **" + std::to_string(n - static_cast<int>(lags.size())) + " lost**"),
       fixed(s.median, 2) + " s (" + fixed(s.max, 2) + ")", "reader's poll interval: " + fixed(kPollSeconds, 0) + " s",
       fixed(s.max / kPollSeconds, 3) + " (max ÷ poll)", goal_cell("≤ 1, none lost", all && s.max <= kPollSeconds)});
  row({"Position: its longitude after its latitude at the subscriber (two publishes back to back), median (max)",
       fixed(gap.median, 0) + " µs (" + fixed(gap.max, 0) + ")", "", "", ""});
}

struct RateRun {
  int written = 0;
  int received = 0;
  int duplicates = 0;
  double seconds = 0;
  size_t sentence_bytes = 0;
};

// Sentences offered for a while, either at the line's rate (paced) or as fast
// as the port takes them; then waits until the reader has taken what it can.
RateRun offer_sentences(Boatd& boatd, Subscriber& sub, int part, bool paced) {
  RateRun run;
  take_arrivals(sub);
  run.sentence_bytes = gnrmc_sentence(part, 0).size();
  const double seconds = gPlan.line_rate_seconds;
  int64_t start = now_ns();
  int64_t end = start + static_cast<int64_t>(seconds * kNsPerS);
  double bytes = 0;
  for (int i = 0;; ++i) {
    if (paced) bench::sleep_until_ns(start + static_cast<int64_t>(bytes / kLineCharsPerSecond * kNsPerS));
    if (now_ns() >= end) break;
    std::string sentence = gnrmc_sentence(part, i);
    if (!write_port(boatd.pty, sentence, end)) break;
    bytes += static_cast<double>(sentence.size());
    run.written = i + 1;
  }
  run.seconds = (now_ns() - start) / kNsPerS;
  std::vector<std::pair<int64_t, std::string>> arrivals;
  int stable_polls = 0;
  size_t last = 0;
  // Done when everything written came, or nothing more came for two polls.
  bench::wait_for(
      [&] {
        auto more = take_arrivals(sub);
        arrivals.insert(arrivals.end(), more.begin(), more.end());
        size_t now = latitudes(arrivals, part, nullptr).size();
        stable_polls = now == last ? stable_polls + 1 : 0;
        last = now;
        return static_cast<int>(now) >= run.written || stable_polls * 0.05 > 2 * kPollSeconds + 0.5;
      },
      static_cast<int>(kPollSeconds * 1000) * 4, 50);
  run.received = static_cast<int>(latitudes(arrivals, part, &run.duplicates).size());
  return run;
}

void measure_position_rate(Boatd& boatd, Subscriber& sub) {
  gSection = 5;
  RateRun line = offer_sentences(boatd, sub, kLineRatePart, true);
  RateRun flat = offer_sentences(boatd, sub, kFlatOutPart, false);
  double offered = line.written / line.seconds;
  double taken = line.received / line.seconds;
  int lost = line.written - line.received;
  figure("position_line_rate_offered_per_s", offered, 2);
  figure("position_line_rate_taken_per_s", taken, 2);
  figure("position_line_rate_lost", std::to_string(lost));
  figure("position_line_rate_duplicates", std::to_string(line.duplicates));
  double flat_rate = flat.received / flat.seconds;
  figure("position_flat_out_taken_per_s", flat_rate, 1);
  figure("position_flat_out_lost", std::to_string(flat.written - flat.received));
  double line_limit = kLineCharsPerSecond / static_cast<double>(line.sentence_bytes);
  row({"Position at full speed: $GNRMC sentences (" + std::to_string(line.sentence_bytes) +
           " bytes) back to back at 9600 baud for " + fixed(line.seconds, 0) + " s",
       fixed(taken, 2) + " sentences/s, " + std::to_string(lost) + " lost",
       "the line: " + fixed(line_limit, 2) + " sentences/s", fixed(taken / line_limit, 3),
       goal_cell("1, none lost", lost == 0 && line.received > 0)});
  row({"Position, port never empty (the writer waits for room in the pseudo-terminal)",
       fixed(flat_rate, 1) + " sentences/s, " + std::to_string(flat.written - flat.received) + " lost", "", "", ""});
}

// ---- 3. throughput and 4. cost ------------------------------------------

// What boatd prints for one motor command of the flood.
size_t console_bytes(int mode, int level) {
  char text[160];
  int pin = mode == 1 ? kLeftPwmPin : kRightPwmPin;
  const char* side = mode == 1 ? "gLeftPwmPin pin:%d ,gLeftPwm:%d\n" : "gRightPwmPin pin:%d ,gRightPwm:%d\n";
  size_t n = std::strlen("message_type: 3\n");
  n += static_cast<size_t>(std::snprintf(text, sizeof text, "mode:%d,val:%d\n", mode, level));
  n += static_cast<size_t>(std::snprintf(text, sizeof text, side, pin, level));
  return n;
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
void wait_broker_idle(const bench::Broker& broker) {
  constexpr int kIntervalMs = 100;
  constexpr int64_t kIdleCpuNs = 2'000'000;  // per interval
  int64_t cpu = bench::cpu_ns(broker.pid);
  int64_t deadline = now_ns() + 60 * static_cast<int64_t>(kNsPerS);
  for (;;) {
    bench::sleep_ms(kIntervalMs);
    int64_t now = bench::cpu_ns(broker.pid);
    if (now - std::exchange(cpu, now) < kIdleCpuNs || now_ns() > deadline) return;
  }
}

struct Drain {
  double seconds = 0;      // from the resume to the full output
  int64_t cpu_ns = 0;      // the consumer's, meanwhile
  double broker_busy = 0;  // share of one core the broker spent meanwhile
};

// Resumes a stopped consumer and waits until its output reaches expected
// bytes; a stall means something was lost, and then the last growth counts.
Drain drain(pid_t pid, const std::string& output, off_t expected, const bench::Broker& broker) {
  int64_t cpu0 = bench::cpu_ns(pid), broker0 = bench::cpu_ns(broker.pid);
  int64_t start = now_ns();
  kill(pid, SIGCONT);
  int64_t done = 0, last_growth = start;
  off_t size = bench::file_size(output);
  while (done == 0) {
    off_t now_size = bench::file_size(output);
    int64_t t = now_ns();
    if (now_size != size) last_growth = t;
    size = now_size;
    if (size >= expected) done = t;
    if (t - last_growth > 5 * static_cast<int64_t>(kNsPerS)) done = last_growth;
    bench::sleep_ms(1);
  }
  Drain d;
  d.seconds = (done - start) / kNsPerS;
  d.cpu_ns = bench::cpu_ns(pid) - cpu0;
  d.broker_busy = (bench::cpu_ns(broker.pid) - broker0) / static_cast<double>(now_ns() - start);
  return d;
}

void measure_idle_and_flood(const bench::Broker& broker) {
  Boatd boatd = start_boatd("idle_and_flood", broker, false);
  if (!wait_connected(boatd)) throw std::runtime_error("boatd did not connect (idle and flood run)");

  // 4. Idle: boatd without commands beside the bare loop, both paced by 1 ns slack.
  BareLoop loop = bare_loop("idle", "timer slack 1 ns", {"--slack", "1"});
  start_bare_loop(loop, gPlan.idle_seconds + 1.5);
  bench::sleep_ms(1000);
  int64_t boatd_cpu0 = bench::cpu_ns(boatd.pid), loop_cpu0 = bench::cpu_ns(loop.pid);
  int64_t t0 = now_ns();
  bench::sleep_until_ns(t0 + static_cast<int64_t>(gPlan.idle_seconds * kNsPerS));
  int64_t boatd_cpu1 = bench::cpu_ns(boatd.pid), loop_cpu1 = bench::cpu_ns(loop.pid);
  double idle_s = (now_ns() - t0) / kNsPerS;
  finish_bare_loop(loop, gPlan.idle_seconds);
  double boatd_idle_ms = (boatd_cpu1 - boatd_cpu0) / kNsPerMs;
  double loop_idle_ms = (loop_cpu1 - loop_cpu0) / kNsPerMs;
  bool idle_ok = boatd_cpu0 >= 0 && boatd_cpu1 >= 0 && loop_cpu0 >= 0 && loop_cpu1 >= 0 && loop_idle_ms > 0;
  figure("idle_seconds", idle_s, 1);
  figure("idle_cpu_boatd_ms", idle_ok ? fixed(boatd_idle_ms, 1) : "n/a");
  figure("idle_cpu_loop_ms", idle_ok ? fixed(loop_idle_ms, 1) : "n/a");
  gSection = 4;
  if (idle_ok) {
    figure("idle_cpu_ratio", boatd_idle_ms / loop_idle_ms, 3);
    row({"CPU time over " + fixed(idle_s, 0) + " idle seconds (all threads)",
         fixed(boatd_idle_ms, 1) + " ms (" + fixed(boatd_idle_ms / idle_s / 10, 2) + " % of a core)",
         "bare two-thread loop, timer slack 1 ns: " + fixed(loop_idle_ms, 1) + " ms",
         fixed(boatd_idle_ms / loop_idle_ms, 3), goal_cell("≤ 1.1", boatd_idle_ms <= 1.1 * loop_idle_ms)});
  }

  // 3. The flood, to boatd and to mosquitto_sub from the same broker.
  mosquitto* publisher = start_publisher(broker.port);
  if (!wait_commands_taken(boatd, publisher)) throw std::runtime_error("boatd takes no commands (flood run)");
  std::string sub_out = gOut + "/logs/mosquitto_sub.out";
  std::remove(sub_out.c_str());
  pid_t sub = bench::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port), "-t", kTopic},
                           gOut + "/logs", sub_out, gOut + "/logs/mosquitto_sub.err");
  const std::string probe = "{}";  // boatd drops it without a word
  if (!bench::wait_for(
          [&] {
            publish(publisher, probe);
            service(publisher);
            return bench::file_size(sub_out) > 0;
          },
          10'000, 50))
    throw std::runtime_error("mosquitto_sub not subscribed");
  bench::sleep_ms(200);  // the last probes arrive
  off_t boatd_from = bench::file_size(boatd.out), sub_from = bench::file_size(sub_out);

  const int n = gPlan.flood_commands;
  off_t boatd_expected = boatd_from, sub_expected = sub_from;
  std::vector<std::string> payloads;
  payloads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int mode = command_mode(i), level = i % 100;
    payloads.push_back(motor_command(mode, level, i));
    boatd_expected += static_cast<off_t>(console_bytes(mode, level));
    sub_expected += static_cast<off_t>(payloads.back().size() + 1);
  }
  // The whole flood waits at the broker while both consumers are stopped.
  // Then each in turn takes its copy as fast as it can, with the broker
  // serving it alone: serving both at once, the broker itself would set the
  // pace on a machine like this one, and neither consumer's limit would show.
  kill(boatd.pid, SIGSTOP);
  kill(sub, SIGSTOP);
  int64_t publish_start = now_ns();
  for (const auto& payload : payloads) publish(publisher, payload);
  flush(publisher);
  int64_t published = now_ns();
  wait_broker_idle(broker);
  Drain boatd_drain = drain(boatd.pid, boatd.out, boatd_expected, broker);
  Drain sub_drain = drain(sub, sub_out, sub_expected, broker);
  long boatd_rss = bench::peak_rss_kib(boatd.pid), sub_rss = bench::peak_rss_kib(sub),
       broker_rss = bench::peak_rss_kib(broker.pid);
  bench::stop_process(sub, SIGTERM, 10'000);
  mosquitto_disconnect(publisher);
  mosquitto_destroy(publisher);
  int boatd_status = stop_boatd(boatd);

  size_t boatd_handled = count_lines(boatd.out, boatd_from, {"gLeftPwmPin pin:", "gRightPwmPin pin:"});
  size_t sub_taken = count_lines(sub_out, sub_from, {R"({"head":{"message_type":3,)"});
  double boatd_rate = n / boatd_drain.seconds;
  double sub_rate = n / sub_drain.seconds;
  double publish_rate = n / ((published - publish_start) / kNsPerS);
  long boatd_lost = n - static_cast<long>(boatd_handled), sub_lost = n - static_cast<long>(sub_taken);
  figure("flood_commands", std::to_string(n));
  figure("flood_publish_rate_per_s", publish_rate, 0);
  figure("flood_boatd_rate_per_s", boatd_rate, 0);
  figure("flood_mosquitto_sub_rate_per_s", sub_rate, 0);
  figure("flood_rate_ratio", boatd_rate / sub_rate, 3);
  figure("flood_boatd_lost", std::to_string(boatd_lost));
  figure("flood_mosquitto_sub_lost", std::to_string(sub_lost));
  figure("flood_boatd_cpu_us_per_command", boatd_drain.cpu_ns / kNsPerUs / n, 2);
  figure("flood_mosquitto_sub_cpu_us_per_command", sub_drain.cpu_ns / kNsPerUs / n, 2);
  figure("flood_boatd_exit_status", std::to_string(boatd_status));
  figure("flood_broker_busy_boatd", boatd_drain.broker_busy, 3);
  figure("flood_broker_busy_mosquitto_sub", sub_drain.broker_busy, 3);
  figure("rss_peak_boatd_kib", std::to_string(boatd_rss));
  figure("rss_peak_mosquitto_sub_kib", std::to_string(sub_rss));
  figure("rss_peak_broker_kib", std::to_string(broker_rss));
  gSection = 3;
  row({"Command throughput: " + std::to_string(n) +
           " motor commands queued at the broker, each consumer in turn taking its copy as fast as it can; "
           "console to a file",
       fixed(boatd_rate, 0) + " commands/s, " + std::to_string(boatd_lost) + " lost",
       "mosquitto_sub, same flood: " + fixed(sub_rate, 0) + " /s, " + std::to_string(sub_lost) +
           " lost (into the broker: " + fixed(publish_rate, 0) + " /s; broker busy " +
           fixed(boatd_drain.broker_busy * 100, 0) + " % / " + fixed(sub_drain.broker_busy * 100, 0) + " % of a core)",
       fixed(boatd_rate / sub_rate, 3),
       goal_cell("≥ 0.9, none lost", boatd_rate >= 0.9 * sub_rate && boatd_lost == 0)});
  row({"CPU per command under the flood", fixed(boatd_drain.cpu_ns / kNsPerUs / n, 2) + " µs",
       "mosquitto_sub: " + fixed(sub_drain.cpu_ns / kNsPerUs / n, 2) + " µs",
       fixed(static_cast<double>(boatd_drain.cpu_ns) / static_cast<double>(sub_drain.cpu_ns), 2), ""});
  gSection = 4;
  row({"Peak resident memory under the flood", std::to_string(boatd_rss) + " KiB",
       "mosquitto_sub: " + std::to_string(sub_rss) + " KiB (broker: " + std::to_string(broker_rss) + " KiB)",
       fixed(static_cast<double>(boatd_rss) / static_cast<double>(sub_rss), 2), ""});
}

// ---- the run -------------------------------------------------------------

std::string first_line_of(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) {
      auto colon = line.find(':');
      std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return "";
}

std::string machine() {
  utsname u{};
  uname(&u);
  std::string cpu = first_line_of("/proc/cpuinfo", "model name");
  bool virtual_machine = bench::read_file("/proc/cpuinfo").find(" hypervisor") != std::string::npos;
  long mem_kib = std::atol(first_line_of("/proc/meminfo", "MemTotal").c_str());
  std::string debian = bench::read_file("/etc/debian_version");
  debian.erase(debian.find_last_not_of("\n") + 1);
  return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores" +
         (virtual_machine ? " (virtual machine)" : "") + ", " + fixed(mem_kib / 1048576.0, 0) + " GiB, Linux " +
         u.release + " " + u.machine + ", Debian " + debian;
}

void write_results(const std::string& started) {
  std::ofstream tsv(gOut + "/results.tsv");
  for (const auto& [key, value] : gFigures) tsv << key << '\t' << value << '\n';

  std::ostringstream md;
  md << "Machine: " << machine() << ".  \n";
  md << "Run: " << started << ", " << (gQuick ? "quick mode (short samples)" : "full run") << ".\n\n";
  md << "| measure | boatd | anchor, same run | ratio | goal |\n|---|---|---|---|---|\n";
  std::stable_sort(gRows.begin(), gRows.end(), [](const Row& a, const Row& b) { return a.section < b.section; });
  int section = -1;
  for (const auto& r : gRows) {
    if (r.section != section) md << "| **" << kSectionTitles[r.section] << "** | | | | |\n";
    section = r.section;
    md << '|';
    for (const auto& cell : r.cells) md << ' ' << cell << " |";
    md << '\n';
  }
  bench::write_file(gOut + "/results.md", md.str());
  std::fputs(md.str().c_str(), stdout);
}

std::string utc_now() {
  time_t t = time(nullptr);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", gmtime(&t));
  return text;
}

void run() {
  std::string started = utc_now();
  bench::fresh_dir(gOut, "data");
  bench::fresh_dir(gOut, "logs");
  bench::Broker broker = bench::start_broker(bench::fresh_dir(gOut + "/logs", "broker"));

  // 1, 2 and 5: one boatd, traced, with the anchors beside it.
  {
    Boatd boatd = start_boatd("traced", broker, true);
    mosquitto* publisher = start_publisher(broker.port);
    auto sub = start_subscriber(broker.port);
    if (!wait_connected(boatd) || !wait_commands_taken(boatd, publisher))
      throw std::runtime_error("boatd takes no commands (traced run)");

    std::vector<BareLoop> loops{bare_loop("default_slack", "default timer slack", {}),
                                bare_loop("slack_1ns", "timer slack 1 ns", {"--slack", "1"})};
    WindowRun window = measure_window(boatd, publisher, loops, 0, false);
    report_window(window, "boatd", "SCHED_OTHER");
    if (window.cyclictest)
      report_cyclictest(*window.cyclictest, "cyclictest", "SCHED_OTHER: wake-up latency of a 1 ms relative sleep",
                        "cyclictest, 2 threads, timer slack 1 ns");
    else
      figure("cyclictest_median_us", "n/a");
    bench::write_tail(gOut + "/data/tick_boatd.dat", window.boatd.periods);
    for (size_t i = 0; i < window.loops.size(); ++i)
      bench::write_tail(gOut + "/data/tick_loop_" + window.loops[i].name + ".dat", window.loop_figures[i].periods);
    WindowRun loaded = measure_window(
        boatd, publisher, {bare_loop("slack_1ns_loaded", "timer slack 1 ns, same load", {"--slack", "1"})}, 0, true);
    report_window(loaded, "boatd_loaded", "SCHED_OTHER, every core busy");

    LatencyRun latency = measure_latency(boatd, publisher, *sub);
    report_latency(latency, window.boatd.period_us.median);
    bench::write_tail(gOut + "/data/latency_boatd.dat", latency.boatd_us);
    bench::write_tail(gOut + "/data/latency_broker.dat", latency.broker_us);

    measure_position_lag(boatd, *sub);
    measure_position_rate(boatd, *sub);

    stop_subscriber(*sub);
    mosquitto_disconnect(publisher);
    mosquitto_destroy(publisher);
    figure("traced_boatd_exit_status", std::to_string(stop_boatd(boatd)));
  }

  // 1 again, under SCHED_FIFO: what the service's real-time option gives.
  {
    Boatd boatd = start_boatd("fifo", broker, true, kFifoPriority);
    mosquitto* publisher = start_publisher(broker.port);
    bool started_fifo = wait_connected(boatd) && wait_commands_taken(boatd, publisher);
    if (started_fifo) {
      std::vector<BareLoop> loops{bare_loop("fifo", "SCHED_FIFO", {"--fifo", std::to_string(kFifoPriority)})};
      WindowRun window = measure_window(boatd, publisher, loops, kFifoPriority, false);
      report_window(window, "boatd_fifo", "SCHED_FIFO " + std::to_string(kFifoPriority));
      if (window.cyclictest)
        report_cyclictest(*window.cyclictest, "cyclictest_fifo", "SCHED_FIFO: wake-up latency", "cyclictest, 2 threads");
      bench::write_tail(gOut + "/data/tick_boatd_fifo.dat", window.boatd.periods);
      if (!window.loop_figures.empty())
        bench::write_tail(gOut + "/data/tick_loop_fifo.dat", window.loop_figures[0].periods);
      WindowRun loaded =
          measure_window(boatd, publisher,
                         {bare_loop("fifo_loaded", "SCHED_FIFO, same load", {"--fifo", std::to_string(kFifoPriority)})},
                         kFifoPriority, true);
      report_window(loaded, "boatd_fifo_loaded", "SCHED_FIFO " + std::to_string(kFifoPriority) + ", every core busy");
    } else {
      figure("boatd_fifo_window_median_ms", "not permitted");
      gSection = 1;
      row({"SCHED_FIFO", "not permitted on this machine", "", "", ""});
    }
    mosquitto_disconnect(publisher);
    mosquitto_destroy(publisher);
    stop_boatd(boatd);
  }

  // 3 and 4: boatd without the trace, which would add its own writes.
  measure_idle_and_flood(broker);

  stop_broker(broker);
  write_results(started);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      gQuick = true;
      gPlan = kQuickPlan;
    } else if (arg == "--boatd" && i + 1 < argc) {
      gBoatdPath = argv[++i];
    } else if (arg == "--bare-loop" && i + 1 < argc) {
      gBareLoopPath = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      gOut = argv[++i];
    } else {
      std::fprintf(stderr, "usage: boatd_bench --boatd PATH --bare-loop PATH --out DIR [--quick]\n");
      return 2;
    }
  }
  if (gBoatdPath.empty() || gBareLoopPath.empty() || gOut.empty()) {
    std::fprintf(stderr, "usage: boatd_bench --boatd PATH --bare-loop PATH --out DIR [--quick]\n");
    return 2;
  }
  gOut = std::filesystem::absolute(gOut).string();
  gBoatdPath = std::filesystem::absolute(gBoatdPath).string();
  gBareLoopPath = std::filesystem::absolute(gBareLoopPath).string();
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  try {
    run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "boatd_bench: %s\n", error.what());
    bench::kill_children();
    return 1;
  }
  mosquitto_lib_cleanup();
  return 0;
}
