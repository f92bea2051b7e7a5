// The parts every measure of boatd_bench shares.
#include "measure.h"

#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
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
// run_header words the run from this flag and not from gPlan, so the two have to be set together
// or the report describes the wrong plan.
bool gQuick = false;

// ---- results -------------------------------------------------------------

namespace {

// The section is the value of gSection when the row was made; write_results uses it as an index
// into the section titles.
struct Row {
  int section;
  std::vector<std::string> cells;
};
std::vector<Row> gRows;

}  // namespace

int gSection = 0;

void row(std::vector<std::string> cells) { gRows.push_back({gSection, std::move(cells)}); }

std::string goal_cell(const std::string& goal, bool met) { return goal + (met ? " — met" : " — **missed**"); }

// Matches the key as a prefix and returns what follows the first colon, so "MemTotal:   16384 kB"
// gives "16384 kB". A matching line without a colon comes back whole; a missing file or key gives
// an empty string.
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
  bool virtual_machine = kit::read_file("/proc/cpuinfo").find(" hypervisor") != std::string::npos;
  // atol stops at the unit after the number, and gives 0 when the key was not found.
  long mem_kib = std::atol(first_line_of("/proc/meminfo", "MemTotal").c_str());
  std::string debian = kit::read_file("/etc/debian_version");
  // For an empty string or one of newlines only, find_last_not_of gives npos, and npos + 1 wraps
  // to 0, so the erase clears it all.
  debian.erase(debian.find_last_not_of("\n") + 1);
  return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores" +
         (virtual_machine ? " (virtual machine)" : "") + ", " + kit::fixed(mem_kib / 1048576.0, 0) + " GiB, Linux " +
         u.release + " " + u.machine + ", Debian " + debian;
}

void write_figures() { kit::write_figures(gOut + "/results.tsv"); }

std::string run_header(const std::string& started) {
  // The two spaces before the newline are a Markdown hard line break.
  return "Machine: " + machine() + ".  \nRun: " + started + ", " +
         (gQuick ? "quick mode (short samples)" : "full run") + ".\n\n";
}

void write_results(const std::string& started, const std::vector<std::string>& section_titles) {
  write_figures();
  std::ostringstream md;
  md << run_header(started);
  md << "| measure | boatd | anchor, same run | ratio | goal |\n|---|---|---|---|---|\n";
  // Rows may have been added out of section order. The sort must be stable, so that rows of one
  // section keep the order they were made in.
  std::stable_sort(gRows.begin(), gRows.end(), [](const Row& a, const Row& b) { return a.section < b.section; });
  int section = -1;
  for (const auto& r : gRows) {
    // A heading is written only when the section changes, so a section without rows gets none.
    // at() throws when a row's section has no title.
    if (r.section != section) md << "| **" << section_titles.at(static_cast<size_t>(r.section)) << "** | | | | |\n";
    section = r.section;
    md << '|';
    for (const auto& cell : r.cells) md << ' ' << cell << " |";
    md << '\n';
  }
  kit::write_file(gOut + "/results.md", md.str());
  std::fputs(md.str().c_str(), stdout);
}

std::string utc_now() {
  time_t t = time(nullptr);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", gmtime(&t));
  return text;
}

// ---- the MQTT clients of the bench --------------------------------------

kit::Broker bench_broker(const std::string& dir, const std::string& bind, const std::string& extra) {
  kit::Broker broker = kit::make_broker(dir, "", "");
  broker.bind = bind;
  // mosquitto drops a QoS 0 message for a subscriber whose outgoing queue
  // holds max_queued_messages (1000 by default) or max_queued_bytes: both
  // unlimited here, so a consumer that falls behind gets every command late
  // rather than losing some.
  kit::start_broker(broker, "max_queued_messages 0\nmax_queued_bytes 0\n" + extra);
  return broker;
}

std::unique_ptr<kit::Client> make_publisher(const kit::Broker& broker) {
  // TCP_NODELAY keeps small messages from waiting in the kernel to be merged, which would add to
  // the measured latency.
  return std::make_unique<kit::Client>(broker,
                                       kit::ClientOptions{.topics = {}, .network_thread = false, .tcp_nodelay = true});
}

std::unique_ptr<kit::Client> make_subscriber(const kit::Broker& broker) {
  return std::make_unique<kit::Client>(broker);
}

int command_mode(int i) { return i % 2 == 0 ? 1 : 2; }
int command_pin(int i) { return command_mode(i) == 1 ? kLeftPwmPin : kRightPwmPin; }
// i / 2 gives both motors of a pair the same level, and the 1 keeps it off zero: commands 0 and 1
// carry 1, 198 and 199 carry 100, and 200 starts again at 1.
int command_level(int i) { return 1 + (i / 2) % 100; }

// ---- boatd as a process -------------------------------------------------

Boat start_boat(const std::string& name, const kit::Broker& broker, bool traced, const BoatdPlace& place) {
  std::string dir = kit::fresh_dir(gOut + "/logs", name);
  kit::write_settings(dir, broker, place.host, place.settings);
  kit::Pty pty = kit::open_pty(dir);
  // The stand-in's own variables: only the trace, when asked for.
  std::vector<std::string> env{"GPIO_SIM_STATE=", "GPIO_SIM_SETUP="};
  if (!traced) env.push_back("GPIO_SIM_TRACE=");
  kit::Program program{gBoatdPath};
  // ip execs the command in the namespace, and chrt execs it: the pid is boatd's own.
  if (!place.netns.empty()) program.prefix = {"ip", "netns", "exec", place.netns};
  // Appended after any namespace prefix, so the order is ip netns exec NAME chrt --fifo 10, then
  // boatd.
  if (place.fifo_priority > 0)
    program.prefix.insert(program.prefix.end(), {"chrt", "--fifo", std::to_string(place.fifo_priority)});
  return Boat{kit::start_boatd(program, dir, env), pty};
}

// boatd is stopped before its pseudo-terminal is closed, so it does not lose its port while still
// running.
int stop_boat(Boat& boat) {
  int status = kit::stop_boatd(boat, SIGTERM);
  kit::close_pty(boat.pty);
  return status;
}

// n ticks give n - 1 periods, and none or one gives an empty list. The subtraction is done in
// integers, so large timestamps lose no precision.
std::vector<double> periods_us(const std::vector<int64_t>& ticks) {
  std::vector<double> periods;
  for (size_t i = 1; i < ticks.size(); ++i) periods.push_back((ticks[i] - ticks[i - 1]) / kNsPerUs);
  return periods;
}

// The windows overlap, each starting one tick after the last: kDriveWindowTicks + 1 ticks give one
// window, two more ticks give three.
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

// Sets loop.out and loop.pid, which finish_bare_loop needs to wait for the process and read its
// ticks.
void start_bare_loop(BareLoop& loop, double seconds) {
  loop.out = gOut + "/data/ticks_" + loop.name + ".raw";
  std::vector<std::string> argv{gBareLoopPath, kit::fixed(seconds, 3), loop.out};
  argv.insert(argv.end(), loop.options.begin(), loop.options.end());
  std::string log = gOut + "/logs/bare_loop_" + loop.name + ".log";
  loop.pid = kit::spawn(argv, gOut + "/logs", kit::environment_with({}), log, log);
}

TickFigures finish_bare_loop(BareLoop& loop, double seconds) {
  TickFigures figures;
  // Allows the run's own length plus 20 s. A nonzero status returns empty figures with available
  // still false.
  int status = kit::wait_exit(loop.pid, std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 20s);
  if (status != 0) return figures;
  // Ticks are kept apart by thread, since a period or window taken across two threads would mean
  // nothing; only the results are pooled.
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
  figures.period_us = kit::summarize(figures.periods);
  figures.window_ms = kit::summarize(windows);
  figures.available = figures.period_us.count > 0;
  return figures;
}

// ---- the GNSS port ------------------------------------------------------

std::string gnrmc_sentence(int part, int index) {
  // Index 3725 of part 7 gives time 010205 and latitude 4807.03725. The time wraps at 86400 and
  // the fraction at 100000, so positions within a part are distinct for indexes below 100000.
  char body[128];
  int seconds = index % 86400;
  std::snprintf(body, sizeof body, "GNRMC,%02d%02d%02d.00,A,48%02d.%05d,N,011%02d.%05d,E,0.02,,230394,,,A",
                seconds / 3600, seconds / 60 % 60, seconds % 60, part, index % 100000, part, index % 100000);
  return kit::nmea_sentence(body);
}

int wait_read_by_boatd(const Boat& boatd, int part, int count) {
  // A poll on an idle machine, more on a busy one.
  constexpr auto kMaxRead = 60s;
  char line[32];
  // The leading newline ties the match to the start of a console line, and the dot ends the
  // minutes, so other parts are not counted.
  std::snprintf(line, sizeof line, "\nLatitude: 48%02d.", part);
  auto read = [&] {
    std::string out = boatd.out();
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return std::min(n, count);
  };
  // The result of the wait is not used: the count is read afresh below, so a timeout still reports
  // how many arrived.
  kit::wait_for([&] { return read() >= count; }, kMaxRead, 50ms);
  return read();
}

std::map<int, int64_t> positions(const std::vector<kit::Message>& arrivals, int part, bool longitude, int* duplicates) {
  std::map<int, int64_t> first;
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, longitude ? "011%02d." : "48%02d.", part);
  // Five fraction digits follow the prefix, making 10 characters for a latitude and 11 for a
  // longitude.
  const size_t size = std::strlen(prefix) + 5;
  for (const auto& arrival : arrivals) {
    const std::string& payload = arrival.payload;
    if (payload.size() != size || payload.rfind(prefix, 0) != 0) continue;
    int index = std::atoi(payload.c_str() + std::strlen(prefix));
    // emplace leaves an existing entry alone, so the first arrival in list order stays. The
    // caller's counter is added to, not reset, and may be null.
    if (!first.emplace(index, arrival.at_ns).second && duplicates != nullptr) ++*duplicates;
  }
  return first;
}

std::map<int, int64_t> latitudes(const std::vector<kit::Message>& arrivals, int part, int* duplicates) {
  return positions(arrivals, part, false, duplicates);
}

}  // namespace bench
