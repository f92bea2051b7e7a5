// What every measure of boatd_bench shares: the run's settings, the table
// and figures it writes, the bench's MQTT clients, boatd as a process with
// its GPIO trace, and the GNSS port's sentences. The processes, the broker,
// the pseudo-terminal, the client and the figures come from the test kit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "kit/boatd.h"
#include "kit/broker.h"
#include "kit/client.h"
#include "kit/figures.h"
#include "kit/process.h"
#include "kit/pty.h"

namespace bench {

using namespace std::chrono_literals;

constexpr double kNsPerUs = 1e3;
constexpr double kNsPerMs = 1e6;
constexpr double kNsPerS = 1e9;
// The reader's poll interval, and the GNSS line: 9600 baud, 10 bit times a character.
constexpr double kPollSeconds = 3;
constexpr double kLineCharsPerSecond = 9600.0 / 10;
constexpr int kFifoPriority = 10;

// How long each part runs.
struct Plan {
  double tick_seconds;
  int latency_commands;
  int lag_sentences;
  double line_rate_seconds;
  double idle_seconds;
  int flood_commands;
  double held_seconds;  // a control held on an emulated link
  int fleet_boats;      // boats on one broker, each with a control held
  double fleet_seconds;
};
constexpr Plan kFullPlan{20, 2000, 30, 30, 20, 200'000, 30, 50, 30};
constexpr Plan kQuickPlan{2, 100, 3, 4, 3, 20'000, 4, 5, 3};

extern std::string gBoatdPath;
extern std::string gBareLoopPath;
extern std::string gOut;
extern Plan gPlan;
extern bool gQuick;

// ---- results: results.tsv (every figure by key) and the table's rows ----

// The table's sections; a row goes under the section current when it is made.
extern int gSection;
// Figures go to the kit's list under their key (kit::figure); rows to the table.
void row(std::vector<std::string> cells);
std::string goal_cell(const std::string& goal, bool met);
// Writes every figure so far to results.tsv.
void write_figures();
// The table's first lines: the machine and when and how the run ran.
std::string run_header(const std::string& started);
// Writes results.tsv and results.md (with the given section titles) and prints the table.
void write_results(const std::string& started, const std::vector<std::string>& section_titles);
std::string utc_now();

// ---- the MQTT clients of the bench --------------------------------------

// An anonymous broker on loopback (or every address, for bind ""), configured
// so that it drops no message however far a subscriber falls behind.
kit::Broker bench_broker(const std::string& dir, const std::string& bind = "127.0.0.1", const std::string& extra = "");
// The publisher has no network thread: it writes each message to its socket
// inside publish(), so the time taken just before the call is the send time.
std::unique_ptr<kit::Client> make_publisher(const kit::Broker& broker);
// A subscriber of boatd's topic that notes when each message arrives.
std::unique_ptr<kit::Client> make_subscriber(const kit::Broker& broker);

// Left forward and right forward in turn.
int command_mode(int i);
int command_pin(int i);
// Successive commands for one motor carry different levels, so the first
// write of a level after a command's publish is that command's.
int command_level(int i);

// ---- boatd as a process -------------------------------------------------

// boatd in a directory of its own under the run's logs, and the
// pseudo-terminal that is its GNSS port.
struct Boat : kit::Boatd {
  kit::Pty pty;
};

// Where boatd runs and which broker it is given.
struct BoatdPlace {
  std::string host = "127.0.0.1";  // the broker's address as boatd sees it
  std::string netns;               // a named network namespace to run in, or none
  int fifo_priority = 0;
  std::string settings;  // more lines for [broker] in its settings file
};

// Makes the directory, writes boatd's settings for the broker there, opens
// the pseudo-terminal, and starts boatd with the kit; with a trace of every
// GPIO call when traced.
Boat start_boat(const std::string& name, const kit::Broker& broker, bool traced, const BoatdPlace& place = {});
// Stops boatd (SIGTERM) and closes its port; boatd's exit status as kit::stop_boatd's.
int stop_boat(Boat& boat);

// The periods between ticks (the stand-in's pwmWrite times), in us.
std::vector<double> periods_us(const std::vector<int64_t>& ticks);
// Every span of kDriveWindowTicks consecutive periods: what a drive window lasts.
std::vector<double> windows_ms(const std::vector<int64_t>& ticks);

// ---- the bare loop: the anchor for boatd's pacing ------------------------

struct TickFigures {
  kit::Summary period_us;
  kit::Summary window_ms;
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

BareLoop bare_loop(const std::string& name, const std::string& label, std::vector<std::string> options);
// Runs it for seconds beside what is measured; its ticks in DIR/data.
void start_bare_loop(BareLoop& loop, double seconds);
TickFigures finish_bare_loop(BareLoop& loop, double seconds);

// ---- the GNSS port ------------------------------------------------------

// A valid fix whose latitude text "48PP.NNNNN" and longitude text
// "011PP.NNNNN" name the part of the benchmark (0 to 59, minutes) and the
// sentence.
std::string gnrmc_sentence(int part, int index);
// Waits until boatd's reader has read count fixes of a part (its console
// shows each latitude) or a reader that has read none by then must be broken;
// how many it read. Its publishes come after that: a wait for the positions
// at a subscriber counts from here.
int wait_read_by_boatd(const Boat& boatd, int part, int count);
// First arrival at the subscriber of each latitude (or longitude) of a part,
// by sentence; duplicates counts the arrivals of one already seen.
std::map<int, int64_t> positions(const std::vector<kit::Message>& arrivals, int part, bool longitude, int* duplicates);
std::map<int, int64_t> latitudes(const std::vector<kit::Message>& arrivals, int part, int* duplicates);

// ---- the measures, one unit each ----------------------------------------

// window.cpp: drive window and tick, beside bare loops and cyclictest. The
// tick period's median (us) of the first run, for the latency's bound.
double measure_windows(Boat& boatd, kit::Client& publisher);
void measure_windows_fifo(const kit::Broker& broker);
// latency.cpp: publish -> first PWM write, beside a plain subscriber.
void measure_latencies(Boat& boatd, kit::Client& publisher, kit::Client& sub, double tick_us);
// position.cpp: lag and rate of the position publishes.
void measure_position_lag(Boat& boatd, kit::Client& sub);
void measure_position_rate(Boat& boatd, kit::Client& sub);
// flood.cpp: idle CPU, throughput, CPU per command and memory under a flood.
void measure_idle_and_flood(const kit::Broker& broker);
// fleet.cpp: boats on one broker, each with a control held at the page's
// rate: each boat driven only by its own commands, latency beside one boat's, CPU.
void measure_fleet();
// link.cpp: held controls on each link profile and across partitions, run in
// the shore namespace of the link that tool (bench/link.sh) set up as name.
// parts: held (the profiles), rates (the page's rate and the broker's
// set_tcp_nodelay), partitions, keepalive (the longest cut with a shorter one).
void measure_links(const std::string& tool, const std::string& name, const std::string& started,
                   const std::set<std::string>& parts);

}  // namespace bench
