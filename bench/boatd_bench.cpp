// boatd's benchmarks: each figure beside the anchor that shows this machine's
// limit for it, measured in the same run.
//   boatd_bench --boatd PATH --bare-loop PATH --out DIR [--quick] [--only MEASURE,...]
//   boatd_bench --boatd PATH --link NAME --link-tool PATH --out DIR [--quick] [--only PART,...]
// The second form measures emulated links; it runs in the shore namespace
// of the link that bench/link.sh set up (bench/links.sh does all of it).
// boatd must be built with the GPIO stand-in and the relative paths
// "boatd.conf" and "gnss"; every run of it gets a directory of its own.
// Writes DIR/results.md (the table), DIR/results.tsv (every figure, by key),
// DIR/data/*.dat (the samples behind the plot) and DIR/logs/.
// Each measure has a unit of its own (window, latency, position, flood, fleet);
// --only runs just the ones named.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "measure.h"

namespace {

const std::vector<std::string> kSectionTitles{
    "",        "1. Drive window and tick", "2. Command latency", "3. Command throughput", "4. Cost", "5. Position",
    "6. Fleet"};
const std::set<std::string> kMeasures{"window", "latency", "position", "flood", "fleet"};
const std::set<std::string> kLinkParts{"held", "rates", "partitions", "keepalive"};
std::set<std::string> gOnly;
std::string gLinkName, gLinkTool;

bool wanted(const std::string& measure) { return gOnly.count(measure) > 0; }

void run() {
  using namespace bench;
  std::string started = utc_now();
  kit::fresh_dir(gOut, "data");
  kit::fresh_dir(gOut, "logs");
  kit::Broker broker = bench_broker(kit::fresh_dir(gOut + "/logs", "broker"));

  // Window, latency and position: one boatd, traced, with the anchors beside it.
  if (wanted("window") || wanted("latency") || wanted("position")) {
    Boat boatd = start_boat("traced", broker, true);
    auto publisher = make_publisher(broker);
    auto sub = make_subscriber(broker);
    if (!kit::wait_connected(boatd) || !kit::wait_commands_taken(boatd, *publisher))
      throw std::runtime_error("boatd takes no commands (traced run)");
    // Without the window's run the latency's bound takes the nominal tick.
    double tick_us = 1000;
    if (wanted("window")) tick_us = measure_windows(boatd, *publisher);
    if (wanted("latency")) measure_latencies(boatd, *publisher, *sub, tick_us);
    if (wanted("position")) {
      measure_position_lag(boatd, *sub);
      measure_position_rate(boatd, *sub);
    }
    sub.reset();
    publisher.reset();
    kit::figure("traced_boatd_exit_status", std::to_string(stop_boat(boatd)));
  }
  if (wanted("window")) measure_windows_fifo(broker);
  // Throughput and cost: boatd without the trace, which would add its own writes.
  if (wanted("flood")) measure_idle_and_flood(broker);
  // Each on a broker of its own.
  if (wanted("fleet")) measure_fleet();

  kit::stop_broker(broker);
  write_results(started, kSectionTitles);
}

int usage() {
  std::fprintf(stderr,
               "usage: boatd_bench --boatd PATH --bare-loop PATH --out DIR [--quick] "
               "[--only window,latency,position,flood,fleet]\n"
               "       boatd_bench --boatd PATH --link NAME --link-tool PATH --out DIR [--quick] "
               "[--only held,rates,partitions,keepalive]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bench;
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
    } else if (arg == "--link" && i + 1 < argc) {
      gLinkName = argv[++i];
    } else if (arg == "--link-tool" && i + 1 < argc) {
      gLinkTool = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string measure; std::getline(list, measure, ',');) gOnly.insert(measure);
    } else {
      return usage();
    }
  }
  bool links = !gLinkName.empty();
  const std::set<std::string>& known = links ? kLinkParts : kMeasures;
  if (gOnly.empty()) gOnly = known;
  for (const auto& measure : gOnly)
    if (known.count(measure) == 0) return usage();
  if (gBoatdPath.empty() || gOut.empty() || (links ? gLinkTool.empty() : gBareLoopPath.empty())) return usage();
  gOut = std::filesystem::absolute(gOut).string();
  gBoatdPath = std::filesystem::absolute(gBoatdPath).string();
  if (!links) gBareLoopPath = std::filesystem::absolute(gBareLoopPath).string();
  signal(SIGPIPE, SIG_IGN);
  try {
    if (links) {
      kit::fresh_dir(gOut, "logs");
      measure_links(std::filesystem::absolute(gLinkTool).string(), gLinkName, utc_now(), gOnly);
    } else {
      run();
    }
  } catch (const std::exception& error) {
    // What it started ends with it: SIGKILL is their parent-death signal.
    std::fprintf(stderr, "boatd_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
