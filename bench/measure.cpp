// The parts every measure of boatd_bench shares.
#include "measure.h"

#include <cjson/cJSON.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

std::string gBoatdPath;
std::string gBareLoopPath;
std::string gOut;
Plan gPlan = kFullPlan;
bool gQuick = false;

// ---- results -------------------------------------------------------------

namespace {

std::vector<std::pair<std::string, std::string>> gFigures;  // key, value: results.tsv
struct Row {
  int section;
  std::vector<std::string> cells;
};
std::vector<Row> gRows;

}  // namespace

int gSection = 0;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void figure(const std::string& key, const std::string& value) { gFigures.emplace_back(key, value); }
void figure(const std::string& key, double value, int decimals) { figure(key, fixed(value, decimals)); }
void row(std::vector<std::string> cells) { gRows.push_back({gSection, std::move(cells)}); }

std::string goal_cell(const std::string& goal, bool met) { return goal + (met ? " — met" : " — **missed**"); }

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
  bool virtual_machine = read_file("/proc/cpuinfo").find(" hypervisor") != std::string::npos;
  long mem_kib = std::atol(first_line_of("/proc/meminfo", "MemTotal").c_str());
  std::string debian = read_file("/etc/debian_version");
  debian.erase(debian.find_last_not_of("\n") + 1);
  return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores" +
         (virtual_machine ? " (virtual machine)" : "") + ", " + fixed(mem_kib / 1048576.0, 0) + " GiB, Linux " +
         u.release + " " + u.machine + ", Debian " + debian;
}

void write_figures() {
  std::ofstream tsv(gOut + "/results.tsv");
  for (const auto& [key, value] : gFigures) tsv << key << '\t' << value << '\n';
}

std::string run_header(const std::string& started) {
  return "Machine: " + machine() + ".  \nRun: " + started + ", " +
         (gQuick ? "quick mode (short samples)" : "full run") + ".\n\n";
}

void write_results(const std::string& started, const std::vector<std::string>& section_titles) {
  write_figures();
  std::ostringstream md;
  md << run_header(started);
  md << "| measure | boatd | anchor, same run | ratio | goal |\n|---|---|---|---|---|\n";
  std::stable_sort(gRows.begin(), gRows.end(), [](const Row& a, const Row& b) { return a.section < b.section; });
  int section = -1;
  for (const auto& r : gRows) {
    if (r.section != section) md << "| **" << section_titles.at(static_cast<size_t>(r.section)) << "** | | | | |\n";
    section = r.section;
    md << '|';
    for (const auto& cell : r.cells) md << ' ' << cell << " |";
    md << '\n';
  }
  write_file(gOut + "/results.md", md.str());
  std::fputs(md.str().c_str(), stdout);
}

std::string utc_now() {
  time_t t = time(nullptr);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", gmtime(&t));
  return text;
}

// ---- the MQTT clients of the bench --------------------------------------

namespace {

void on_subscriber_message(mosquitto*, void* self, const mosquitto_message* message) {
  int64_t at = now_ns();
  auto* sub = static_cast<Subscriber*>(self);
  std::lock_guard guard(sub->lock);
  sub->arrivals.emplace_back(at, std::string(static_cast<const char*>(message->payload), message->payloadlen));
}

}  // namespace

std::unique_ptr<Subscriber> start_subscriber(int port, const std::string& host) {
  auto sub = std::make_unique<Subscriber>();
  sub->client = mosquitto_new(nullptr, true, sub.get());
  mosquitto_message_callback_set(sub->client, on_subscriber_message);
  mosquitto_subscribe_callback_set(sub->client, [](mosquitto*, void* self, int, int, const int*) {
    static_cast<Subscriber*>(self)->subscribed.store(true);
  });
  if (mosquitto_connect(sub->client, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("subscriber cannot connect");
  mosquitto_subscribe(sub->client, nullptr, kTopic, 0);
  mosquitto_loop_start(sub->client);
  if (!wait_for([&] { return sub->subscribed.load(); }, 10'000)) throw std::runtime_error("subscriber not subscribed");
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

mosquitto* start_publisher(int port, const std::string& host) {
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  static std::atomic<bool> connected;
  connected.store(false);
  mosquitto_connect_callback_set(client, [](mosquitto*, void*, int rc) { connected.store(rc == 0); });
  if (mosquitto_connect(client, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("publisher cannot connect");
  if (!wait_for([&] { return mosquitto_loop(client, 10, 1), connected.load(); }, 10'000, 0))
    throw std::runtime_error("publisher not connected");
  return client;
}

void stop_publisher(mosquitto* client) {
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
}

void publish(mosquitto* client, const std::string& payload, const char* topic) {
  mosquitto_publish(client, nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0, false);
}

void service(mosquitto* client) { mosquitto_loop(client, 0, 1); }

void flush(mosquitto* client) {
  wait_for(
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

int command_mode(int i) { return i % 2 == 0 ? 1 : 2; }
int command_pin(int i) { return command_mode(i) == 1 ? kLeftPwmPin : kRightPwmPin; }
int command_level(int i) { return 1 + (i / 2) % 100; }

// ---- boatd as a process -------------------------------------------------

Boatd start_boatd(const std::string& name, const Broker& broker, bool traced, const BoatdPlace& place) {
  Boatd boatd;
  boatd.dir = fresh_dir(gOut + "/logs", name);
  boatd.out = boatd.dir + "/stdout";
  boatd.err = boatd.dir + "/stderr";
  boatd.trace = boatd.dir + "/trace";
  write_file(boatd.dir + "/boatd.conf",
             "[broker]\nhost = " + place.host + "\nport = " + std::to_string(broker.port) + "\n" + place.settings,
             0600);
  boatd.pty = open_pty(boatd.dir + "/gnss");
  // The stand-in's own variables: only the trace, when asked for.
  std::vector<std::string> env{"GPIO_SIM_TRACE=" + (traced ? boatd.trace : std::string()),
                               "GPIO_SIM_STATE=", "GPIO_SIM_SETUP="};
  std::vector<std::string> argv{gBoatdPath};
  if (place.fifo_priority > 0) argv = {"chrt", "--fifo", std::to_string(place.fifo_priority), gBoatdPath};
  // ip execs the command in the namespace, so the pid is boatd's own.
  if (!place.netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", place.netns});
  boatd.pid = spawn(argv, boatd.dir, boatd.out, boatd.err, env);
  return boatd;
}

bool wait_connected(const Boatd& boatd) {
  bool connected = false;
  wait_for(
      [&] {
        connected = read_file(boatd.out).find("Connected to broker\n") != std::string::npos;
        return connected || exited(boatd.pid);
      },
      20'000, 10);
  return connected;
}

// Commands count from the end of boatd's quiet period after start: probes
// with a message type that does nothing until boatd prints the type line.
bool wait_commands_taken(const Boatd& boatd, mosquitto* publisher, const char* topic) {
  const std::string probe = R"({"head":{"message_type":9},"body":{}})";
  return wait_for(
      [&] {
        publish(publisher, probe, topic);
        service(publisher);
        return read_file(boatd.out).find("message_type: 9\n") != std::string::npos;
      },
      20'000, 200);
}

int stop_boatd(Boatd& boatd) {
  int status = stop_process(boatd.pid, SIGTERM, 20'000);
  boatd.pid = -1;
  close_pty(boatd.pty);
  return status;
}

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

size_t first_write_after(const std::vector<PwmWrite>& writes, int64_t ns) {
  return static_cast<size_t>(
      std::lower_bound(writes.begin(), writes.end(), ns, [](const PwmWrite& w, int64_t t) { return w.ns < t; }) -
      writes.begin());
}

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

std::vector<double> windows_ms(const std::vector<int64_t>& ticks) {
  std::vector<double> windows;
  for (size_t i = kDriveWindowTicks; i < ticks.size(); ++i)
    windows.push_back((ticks[i] - ticks[i - kDriveWindowTicks]) / kNsPerMs);
  return windows;
}

// ---- the bare loop ------------------------------------------------------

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
  loop.pid = spawn(argv, gOut + "/logs", log, log);
}

TickFigures finish_bare_loop(BareLoop& loop, double seconds) {
  TickFigures figures;
  int status = wait_exit(loop.pid, static_cast<int>(seconds * 1000) + 20'000);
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
  figures.period_us = summarize(figures.periods);
  figures.window_ms = summarize(windows);
  figures.available = figures.period_us.count > 0;
  return figures;
}

// ---- the GNSS port ------------------------------------------------------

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

bool write_port(const Pty& pty, const std::string& text, int64_t deadline) {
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

}  // namespace bench
