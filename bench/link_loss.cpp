// How soon the pilot acts on a lost link, with a goto under way and the
// motors driving: a remote page that freezes (a phone leaving its Wi-Fi: its
// connection stays up, nothing more comes) and a broker that hangs (SIGSTOP:
// boatd's connection stays up, nothing comes back). Each figure runs from the
// freeze to boatd's "link lost" line, and is given beside link_loss_s: the
// goal is link_loss_s + 3 s at most.
//   link_loss --boatd PATH --out DIR [--quick]
// Writes DIR/link_loss.md (the table) and DIR/link_loss.tsv (every figure).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "heartbeat.h"
#include "kit/boatd.h"
#include "kit/broker.h"
#include "kit/client.h"
#include "kit/figures.h"
#include "kit/process.h"
#include "kit/pty.h"

namespace {

using namespace std::chrono_literals;

constexpr double kNsPerS = 1e9;
// The receiver's fixes: twice a second, well inside fix_timeout (2 s), all at one point.
constexpr auto kFixPeriod = 500ms;
constexpr double kFixLatitude = 44.068854, kFixLongitude = -121.314135;
// A goto 100 m north of it: under way, the motors driving, for the whole measure.
constexpr const char* kGoto = R"("action":"goto","latitude":44.0697,"longitude":-121.31414)";
// The goal: acted on within link_loss_s + this.
constexpr double kGoalExtraS = 3;
// Under way this long (and a share of a beat, run by run) before the freeze.
constexpr auto kUnderWayFirst = 3s;
// The broker's keepalive would have found either loss at 1.5 x 60 s at the earliest.
constexpr auto kLineWait = 60s;

struct Plan {
  double link_loss_s;
  int runs;  // of each kind
};
constexpr Plan kFullPlan{10, 5};  // the default link_loss_s
constexpr Plan kQuickPlan{2, 1};

enum class Freeze { kPage, kBroker };

// The receiver: one fix at kFixPeriod until stopped.
class Fixes {
 public:
  explicit Fixes(const kit::Pty& pty)
      : thread_([this, &pty] {
          while (!stop_.load()) {
            kit::write_port(pty, kit::good_fix_sentences(kFixLatitude, kFixLongitude),
                            kit::now_ns() + static_cast<int64_t>(kNsPerS));
            std::this_thread::sleep_for(kFixPeriod);
          }
        }) {}
  ~Fixes() {
    stop_.store(true);
    thread_.join();
  }
  Fixes(const Fixes&) = delete;
  Fixes& operator=(const Fixes&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One run: a fresh broker, boatd, receiver and page; the goto, then the freeze.
// Seconds from the freeze to the line.
// phase: where between two beats of the page (and heartbeats of boatd) the freeze comes, 0 to 1.
double run_once(const std::string& boatd_path, const std::string& dir, const Plan& plan, Freeze freeze, double phase) {
  kit::Broker broker = kit::make_broker(kit::fresh_dir(dir, "broker"), "", "");
  kit::start_broker(broker);
  kit::Pty pty = kit::open_pty(dir);
  char pilot[64];
  std::snprintf(pilot, sizeof pilot, "[pilot]\nlink_loss_s = %g\ngood_fix_s = 0\n", plan.link_loss_s);
  kit::write_settings(dir, broker, "127.0.0.1", std::string("[gnss]\ninterval = 0\n") + pilot);
  kit::Boatd boatd = kit::start_boatd({boatd_path}, dir, {"GPIO_SIM_TRACE="});
  double seconds = -1;
  try {
    Fixes fixes(pty);
    if (!kit::wait_commands_taken(boatd)) throw std::runtime_error("boatd takes no commands: " + boatd.err());
    // The page: its own presence topic, its will, "online" once a second.
    const std::string presence = std::string(kDefaultTopic) + kRemoteSubtopic + "/bench-page";
    kit::ClientOptions options;
    options.topics = {presence};
    options.client_id = "bench-page";
    options.will_topic = presence;
    options.will_payload = "offline";
    kit::Client page(broker, options);
    kit::CommandStream beats(page, "online", std::chrono::milliseconds(kHeartbeatPeriodMs));
    kit::Client remote(broker);
    remote.publish(kit::pilot_request(kGoto));
    if (!kit::wait_for([&] { return boatd.out().find("boatd: pilot goto to") != std::string::npos; }, 10s))
      throw std::runtime_error("no goto: " + boatd.out() + boatd.err());
    // Under way for a few of the page's beats and boatd's heartbeats, as a page that has been there a while.
    std::this_thread::sleep_for(kUnderWayFirst +
                                std::chrono::milliseconds(static_cast<long>(phase * kHeartbeatPeriodMs)));
    // The page freezes at any point between two beats: its last one came up to a second before.
    int64_t frozen_ns = kit::now_ns();
    if (freeze == Freeze::kPage) {
      beats.stop();
    } else {
      kill(broker.pid, SIGSTOP);
    }
    char line[96];
    std::snprintf(line, sizeof line, "boatd: link lost for %.0f s: the pilot stops\n", plan.link_loss_s);
    if (kit::wait_for([&] { return boatd.out().find(line) != std::string::npos; }, kLineWait, 5ms))
      seconds = static_cast<double>(kit::now_ns() - frozen_ns) / kNsPerS;
    kill(broker.pid, SIGCONT);
  } catch (...) {
    kill(broker.pid, SIGCONT);
    kit::stop_boatd(boatd, SIGKILL);
    kit::close_pty(pty);
    kit::stop_broker(broker);
    throw;
  }
  kit::stop_boatd(boatd, SIGTERM, 10s);
  kit::close_pty(pty);
  kit::stop_broker(broker);
  return seconds;
}

int usage() {
  std::fprintf(stderr, "usage: link_loss --boatd PATH --out DIR [--quick]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string boatd_path, out;
  Plan plan = kFullPlan;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--boatd" && i + 1 < argc)
      boatd_path = std::filesystem::absolute(argv[++i]).string();
    else if (arg == "--out" && i + 1 < argc)
      out = argv[++i];
    else if (arg == "--quick")
      plan = kQuickPlan;
    else
      return usage();
  }
  if (boatd_path.empty() || out.empty()) return usage();
  try {
    std::string base = kit::fresh_dir(out, "link_loss");
    std::string table = "| Lost link, a goto under way, link_loss_s = " + kit::fixed(plan.link_loss_s, 0) +
                        " | runs | freeze to action, s: min | median | max | max over link_loss_s, s (goal <= " +
                        kit::fixed(kGoalExtraS, 0) + ") |\n|---|---|---|---|---|---|\n";
    std::string tsv = "figure\tvalue\n";
    for (Freeze freeze : {Freeze::kPage, Freeze::kBroker}) {
      const std::string name = freeze == Freeze::kPage ? "page" : "broker";
      std::vector<double> seconds;
      for (int run = 0; run < plan.runs; ++run) {
        double phase = static_cast<double>(run) / plan.runs;
        double s = run_once(boatd_path, kit::fresh_dir(base, name + "-" + std::to_string(run)), plan, freeze, phase);
        if (s < 0) throw std::runtime_error("no action on a frozen " + name + " within 60 s");
        seconds.push_back(s);
      }
      std::sort(seconds.begin(), seconds.end());
      double median = seconds[seconds.size() / 2];
      // To the hundredth, and no "-0.00".
      double over = std::round((seconds.back() - plan.link_loss_s) * 100) / 100 + 0.0;
      const std::string key = "link_loss_" + name;
      tsv += key + "_min_s\t" + kit::fixed(seconds.front(), 2) + "\n";
      tsv += key + "_median_s\t" + kit::fixed(median, 2) + "\n";
      tsv += key + "_max_s\t" + kit::fixed(seconds.back(), 2) + "\n";
      tsv += key + "_max_over_link_loss_s\t" + kit::fixed(over, 2) + "\n";
      table += std::string("| ") +
               (freeze == Freeze::kPage ? "the page frozen (no more beats, its connection up)"
                                        : "the broker frozen (SIGSTOP, boatd's connection up)") +
               " | " + std::to_string(seconds.size()) + " | " + kit::fixed(seconds.front(), 2) + " | " +
               kit::fixed(median, 2) + " | " + kit::fixed(seconds.back(), 2) + " | " + kit::fixed(over, 2) + " |\n";
    }
    tsv += "link_loss_link_loss_s\t" + kit::fixed(plan.link_loss_s, 0) + "\n";
    table += "\nMeasured " + kit::measured_on() + " (bench/link_loss.cpp).\n";
    std::fputs(table.c_str(), stdout);
    kit::write_file(out + "/link_loss.md", table);
    kit::write_file(out + "/link_loss.tsv", tsv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "link_loss: %s\n", error.what());
    return 1;
  }
  return 0;
}
