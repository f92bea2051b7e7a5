// A fleet on a three-node nats-server cluster, and the same load on one
// mosquitto beside it: boats (some real boatd processes, the rest the
// stand-in's), a tenth of them commanded by phones at the page's rate, ten
// phones a boat. Three phases of commands: steady; a node killed meanwhile;
// steady again on the two nodes left. Measured: the time until each boat that
// was on the dead node is online through another (its "online" seen there),
// commands lost in the steady phases and during the failover, commands
// delivered to another boat, the real boats' drive windows (each stop one
// window after its last command), CPU and memory of each node and each boat.
//   fleet_cluster --boatd PATH --standin PATH --out DIR [--quick] [--boats N]
// Writes DIR/fleet_cluster.md (the table), DIR/fleet_cluster.tsv (every
// figure) and DIR/data/reconnect_*.dat (the reconnection times' tails).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "kit/boatd.h"
#include "kit/broker.h"
#include "kit/client.h"
#include "kit/cluster.h"
#include "kit/figures.h"
#include "kit/process.h"
#include "kit/pty.h"

namespace {

using namespace std::chrono_literals;

constexpr double kNsPerS = 1e9;
// The failover and steady loads both follow from this. With 100 commanded boats there are 1,000
// phones, and at 20 commands a second each boat is sent 200 a second.
constexpr int kPhonesPerBoat = 10;   // 1,000 phones for a tenth of 1,000 boats
constexpr int kCommandedShare = 10;  // one boat in ten is commanded
constexpr int kStandinProcesses = 2;
constexpr double kCommandRate = 20;  // the page's: one command each 50 ms
constexpr auto kOnlineWait = 120s;   // every boat online at the start
constexpr auto kBackWait = 60s;      // every boat of the dead node online elsewhere
constexpr auto kSettle = 2s;         // commands in flight delivered before a phase is counted
constexpr double kKillAfterS = 2;    // into the failover phase
// Boat 17's topic is this root followed by 17. The length of the root is used to find the number
// in a status topic, so the number must follow it directly.
const std::string kRoot = "controlship/fleet/";

// steady_s sets the commands of phases 0 and 2, failover_s those of phase 1. In the full plan a
// phone gets 10 × 20 = 200 commands in a steady phase and 15 × 20 = 300 around the kill.
struct Plan {
  int boats, real_boats;
  double steady_s, failover_s;
};
constexpr Plan kFullPlan{1000, 20, 10, 15};
constexpr Plan kQuickPlan{100, 5, 3, 8};

struct RealBoat {
  int number = 0;
  kit::Pty gnss;
  kit::Boatd boatd;
  // Running totals since the boat started, not counts per phase: run() adds one entry for each
  // phase and later takes the differences between neighbours.
  std::vector<size_t> taken;  // commands on its console at the end of each phase
};

std::string boatd_path, standin_path, out_dir;
Plan plan = kFullPlan;

// Where the boats connect: the cluster's nodes, or the one mosquitto.
struct Target {
  // Chooses which of the two members below is in use. main() sets it before run(), which fills the
  // chosen member; the other keeps its defaults and is not read.
  bool cluster = false;
  kit::Cluster nodes;
  kit::Broker single;
  // Returns copies in node order, so an index here is also the node's index in the cluster. Call
  // it after the brokers have started: what a start fills in later does not reach a list already
  // taken.
  std::vector<kit::Broker> brokers() const {
    if (!cluster) return {single};
    std::vector<kit::Broker> list;
    for (const auto& node : nodes.nodes) list.push_back(node.mqtt);
    return list;
  }
  std::string list() const { return cluster ? kit::broker_list(nodes) : "127.0.0.1:" + std::to_string(single.port); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> pids;
    for (const auto& broker : brokers()) pids.push_back(broker.pid);
    return pids;
  }
};

// Boat 0 counts as commanded, so 1,000 boats give the numbers 0, 10, … 990, a hundred of them.
bool commanded(int boat) { return boat % kCommandedShare == 0; }

// A blank line gives a row without cells, and an empty cell at the end of a line is dropped, so
// callers must check a row's size before they index it.
std::vector<std::vector<std::string>> read_tsv(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(kit::read_file(path));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The boat numbers of the MQTT clients on a node, from one request.
std::set<int> boats_on(const kit::ClusterNode& node) {
  // A set, so a number listed more than once counts as one boat. Clients whose identifier has
  // neither prefix are left out, which is why the real boats' client_id in run() must keep the
  // form device/fleet followed by the number.
  std::set<int> on;
  const std::string body = kit::read_connz(node);
  for (const std::string prefix : {"\"mqtt_client\": \"standin/", "\"mqtt_client\": \"device/fleet"})
    for (size_t at = body.find(prefix); at != std::string::npos; at = body.find(prefix, at + 1))
      on.insert(std::atoi(body.c_str() + at + prefix.size()));
  return on;
}

// Starts the phones of one phase: kPhonesPerBoat for each boat, commands each.
pid_t start_phones(const Target& target, const std::string& dir, const std::vector<int>& boats, int commands, int phase,
                   const std::string& user, const std::string& password) {
  // Joined with commas and no trailing one: boats 0, 10 and 20 become "0,10,20".
  std::string list;
  for (int b : boats) list += (list.empty() ? "" : ",") + std::to_string(b);
  // One file for each phase, so that sent_of() can give the sent commands of a phase on their own.
  const std::string file = dir + "/phones" + std::to_string(phase) + ".tsv";
  return kit::spawn({standin_path, "phones", "--brokers", target.list(), "--boats", list, "--per-boat",
                     std::to_string(kPhonesPerBoat), "--commands", std::to_string(commands), "--phase",
                     std::to_string(phase), "--user", user, "--password", password, "--out", file},
                    dir, kit::environment_with({}), dir + "/phones.log", dir + "/phones.log");
}

// Adds up the phones of each boat: column 2 is the boat, column 3 that phone's count, so ten rows
// of 200 for boat 30 give 2,000. Other kinds of row are passed over. A boat without a row is
// absent from the map and reads as 0 when run() indexes it.
std::map<int, long> sent_of(const std::string& file) {
  std::map<int, long> sent;
  for (const auto& row : read_tsv(file))
    if (row.size() == 4 && row[0] == "phone") sent[std::stoi(row[2])] += std::stol(row[3]);
  return sent;
}

// Each stop of a motor one window after the command before it: for every
// run of levels that ends in 0, the levels since its last direction write.
struct Windows {
  // off is a part of stops, so the stops that came on time are stops - off.
  long stops = 0, off = 0;
};
// Replays the left motor's part of the trace as a small state machine. The count restarts at each
// direction write, so after a series of commands only the levels following the last one are
// measured. A motor still driving when the trace ends adds no stop, because only a 0 closes a run.
Windows windows_of(const kit::Boatd& boatd) {
  Windows w;
  auto trace = kit::parse_trace(boatd.trace());
  long ticks = 0;
  bool driving = false;
  for (const auto& line : trace) {
    // Only a 1 on this pin restarts the count; writes of 0 to it and writes to other direction
    // pins leave it alone.
    if (line.operation == "digitalWrite" && line.args.size() == 2 && line.args[0] == kLeftPin2 && line.args[1] == 1) {
      ticks = 0;
    } else if (line.operation == "pwmWrite" && line.args.size() == 2 && line.args[0] == kLeftPwmPin) {
      if (line.args[1] != 0) {
        ++ticks;
        driving = true;
      } else if (driving) {
        // driving is cleared with the first 0, so further zeros while the motor rests are not
        // counted as more stops.
        ++w.stops;
        if (!kit::is_one_window(ticks)) ++w.off;
        driving = false;
        ticks = 0;
      }
    }
  }
  return w;
}

// cpu0 and cpu1 are CPU time totals read before and after the steady phase. Their difference
// divided by the elapsed nanoseconds is a share of one core: 2 s of CPU in 10 s gives 0.2.
struct Usage {
  int64_t cpu0 = 0, cpu1 = 0;
  long rss_kib = 0;
};

// The sent and lost counts are sums over the commanded boats. For the single mosquitto the
// failover members stay 0, and on_killed at 0 is what makes figures_of() leave those figures out.
struct Result {
  std::string name;
  int boats = 0, real = 0, on_killed = 0, back = 0;
  kit::Summary reconnect_s;
  long steady_sent = 0, steady_lost = 0, failover_sent = 0, failover_lost = 0, after_sent = 0, after_lost = 0;
  long foreign = 0;
  Windows windows;
  std::vector<double> node_core, node_rss_mib;  // per node
  double standin_core_per_boat = 0, standin_kib_per_boat = 0, boatd_core = 0, boatd_rss_kib = 0;
  double steady_s = 0;
  double phones_core = 0;  // the phones' process over the steady phase
};

// seconds is how long the phones may still need; a minute is added for connecting and finishing.
// An exit status other than 0 ends the whole benchmark through the exception.
void wait_phones(pid_t pid, double seconds) {
  const auto bound = std::chrono::milliseconds(static_cast<int64_t>((seconds + 60) * 1000));
  if (kit::wait_exit(pid, bound) != 0) throw std::runtime_error("the phones did not finish");
}

Result run(Target& target, const std::string& name) {
  Result r;
  r.name = name;
  r.boats = plan.boats;
  r.real = plan.real_boats;
  const std::string dir = kit::fresh_dir(out_dir + "/fleet_cluster", name);
  std::string user, password, phone_user, phone_password;
  if (target.cluster) {
    target.nodes = kit::make_cluster(dir + "/cluster");
    kit::start_cluster(target.nodes);
    user = target.nodes.boat_user;
    password = target.nodes.boat_password;
    phone_user = target.nodes.remote_user;
    phone_password = target.nodes.remote_password;
  } else {
    target.single = kit::make_broker(kit::fresh_dir(dir, "mosquitto"), "boat", "fleet-" + std::to_string(getpid()));
    // For mosquitto a 0 here means no limit. With its default limit on queued messages, a
    // subscriber that falls behind could have commands dropped, and they would appear as losses.
    kit::start_broker(target.single, "max_queued_messages 0\nmax_queued_bytes 0\n");
    user = phone_user = target.single.username;
    password = phone_password = target.single.password;
  }
  const std::vector<kit::Broker> brokers = target.brokers();

  // An observer on each node, before the boats: every boat's status as it
  // comes, not only as the node retained it.
  std::vector<std::unique_ptr<kit::Client>> observers;
  // observers[i] belongs to brokers[i]. The failover phase relies on this when it drops observer 0
  // together with node 0.
  for (size_t i = 0; i < brokers.size(); ++i) {
    kit::Broker login = brokers[i];
    login.username = phone_user;
    login.password = phone_password;
    observers.push_back(
        std::make_unique<kit::Client>(login, kit::ClientOptions{.topics = {kRoot + "+/status"}, .qos = 1}));
  }
  // The real boats: every boats / real_boats-th number, so a tenth of them are commanded too.
  std::vector<RealBoat> real(static_cast<size_t>(plan.real_boats));
  for (int i = 0; i < plan.real_boats; ++i) {
    RealBoat& boat = real[static_cast<size_t>(i)];
    // With 20 real boats the numbers are 0, 10, … 190, all of them commanded. They must lie below
    // plan.boats, because the start waits for that many boats and the phones are only given
    // numbers below it.
    boat.number = i * kCommandedShare;
    const std::string bdir = kit::fresh_dir(dir, "boatd" + std::to_string(boat.number));
    boat.gnss = kit::open_pty(bdir);
    // The number appears in both the identifier and the topic: boats_on() finds the boat by the
    // first, the observers and phones by the second.
    const std::string identity = "client_id = device/fleet" + std::to_string(boat.number) + "\ntopic = " + kRoot +
                                 std::to_string(boat.number) + "\n";
    if (target.cluster)
      kit::write_cluster_settings(bdir, target.nodes, identity);
    else
      kit::write_settings(bdir, target.single, "127.0.0.1", identity);
    boat.boatd = kit::start_boatd(kit::Program{boatd_path}, bdir, {"GPIO_SIM_STATE=", "GPIO_SIM_SETUP="});
  }
  // The stand-ins: the other numbers, in a few processes.
  std::vector<pid_t> standins;
  std::vector<std::string> standin_files;
  {
    // Rounded up so that no number is left over: 1,000 boats give 500 and 500, 101 give 51 and
    // then the remaining 50. The count includes the numbers to be skipped, so --first and --count
    // describe a plain range.
    const int per = (plan.boats + kStandinProcesses - 1) / kStandinProcesses;
    for (int p = 0; p < kStandinProcesses; ++p) {
      const std::string file = dir + "/standin" + std::to_string(p) + ".tsv";
      standin_files.push_back(file);
      // Its numbers: per of them from p × per, the real boats' left to them.
      standins.push_back(kit::spawn(
          {standin_path, "boats", "--brokers", target.list(), "--first", std::to_string(p * per), "--count",
           std::to_string(std::min(per, plan.boats - p * per)), "--skip-every", std::to_string(kCommandedShare),
           "--skip-below", std::to_string(plan.real_boats * kCommandedShare), "--user", user, "--password", password,
           "--out", file},
          dir, kit::environment_with({}), dir + "/standin.log", dir + "/standin.log"));
    }
  }
  // Maps each boat to the first "online" received at or after since. Later ones do not replace it,
  // so a boat that reports twice keeps its earlier time. atoi stops at the slash before "status",
  // which leaves just the number.
  auto online_boats = [&](kit::Client& observer, int64_t since) {
    std::map<int, int64_t> first;
    for (const auto& m : observer.received())
      if (m.payload == "online" && m.at_ns >= since) {
        int b = std::atoi(m.topic.c_str() + kRoot.size());
        if (!first.count(b)) first[b] = m.at_ns;
      }
    return first;
  };
  // One observer is enough, since a status published on any node has to reach node 0 as well. A
  // since of 0 accepts whatever has been received so far.
  if (!kit::wait_for([&] { return static_cast<int>(online_boats(*observers[0], 0).size()) >= plan.boats; }, kOnlineWait,
                     200ms)) {
    // Collected again after the timeout, so a boat that came online at the last moment is not
    // named as missing.
    auto online = online_boats(*observers[0], 0);
    std::string missing;
    for (int b = 0; b < plan.boats; ++b)
      if (!online.count(b)) missing += " " + std::to_string(b);
    throw std::runtime_error(name + ": not online:" + missing);
  }
  {
    // The last broker: in the cluster that is not node 0, which is killed later, and with
    // mosquitto it is the only one.
    kit::Broker login = brokers.back();
    login.username = phone_user;
    login.password = phone_password;
    kit::Client probe(login, kit::ClientOptions{.topics = {}});
    for (auto& boat : real)
      if (!kit::wait_commands_taken(boat.boatd, probe, kRoot + std::to_string(boat.number), 30s))
        throw std::runtime_error(name + ": boat " + std::to_string(boat.number) + " takes no commands");
  }
  std::vector<int> commanded_boats;
  for (int b = 0; b < plan.boats; ++b)
    if (commanded(b)) commanded_boats.push_back(b);
  // Searches the whole console output, so the result is a total since the start. The newline in
  // the text searched for keeps a type such as 30 from matching.
  auto console_commands = [](const RealBoat& boat) {
    const std::string out = boat.boatd.out();
    size_t n = 0;
    for (size_t at = out.find("message_type: 3\n"); at != std::string::npos; at = out.find("message_type: 3\n", at + 1))
      ++n;
    return n;
  };

  // Phase 0: steady. CPU over it, memory at its end.
  const int steady_commands = static_cast<int>(plan.steady_s * kCommandRate);
  std::vector<Usage> node_use(brokers.size());
  std::vector<Usage> standin_use(standins.size()), boatd_use(real.size());
  // All first readings come before the phones start, so the CPU of their connecting falls within
  // the measured span, just as its time does.
  for (size_t i = 0; i < brokers.size(); ++i) node_use[i].cpu0 = kit::cpu_ns(brokers[i].pid);
  for (size_t i = 0; i < standins.size(); ++i) standin_use[i].cpu0 = kit::cpu_ns(standins[i]);
  for (size_t i = 0; i < real.size(); ++i) boatd_use[i].cpu0 = kit::cpu_ns(real[i].boatd.pid);
  const int64_t steady_start = kit::now_ns();
  pid_t phones = start_phones(target, dir, commanded_boats, steady_commands, 0, phone_user, phone_password);
  int64_t phones_cpu = 0;
  // A process's CPU time can't be read once it is gone, so it is sampled every 100 ms and the
  // highest reading kept. What the phones use after the last sample is not included.
  kit::wait_for(
      [&] {
        int64_t cpu = kit::cpu_ns(phones);
        if (cpu > phones_cpu) phones_cpu = cpu;
        return kit::exited(phones);
      },
      std::chrono::milliseconds(static_cast<int64_t>((plan.steady_s + 60) * 1000)), 100ms);
  // The phones have normally ended by now; this call collects their exit status and throws if it
  // is not 0.
  wait_phones(phones, 0);
  // Taken before the settling pause, because idle time in the divisor would make every CPU share
  // look smaller. It is the real duration, with the phones' start and end, and so longer than
  // plan.steady_s.
  const int64_t steady_ns = kit::now_ns() - steady_start;
  r.phones_core = phones_cpu / static_cast<double>(steady_ns);
  r.steady_s = steady_ns / kNsPerS;
  for (size_t i = 0; i < brokers.size(); ++i) {
    node_use[i].cpu1 = kit::cpu_ns(brokers[i].pid);
    node_use[i].rss_kib = kit::rss_kib(brokers[i].pid);
  }
  for (size_t i = 0; i < standins.size(); ++i) {
    standin_use[i].cpu1 = kit::cpu_ns(standins[i]);
    standin_use[i].rss_kib = kit::rss_kib(standins[i]);
  }
  for (size_t i = 0; i < real.size(); ++i) {
    boatd_use[i].cpu1 = kit::cpu_ns(real[i].boatd.pid);
    boatd_use[i].rss_kib = kit::rss_kib(real[i].boatd.pid);
  }
  kit::sleep_ms(static_cast<int>(std::chrono::milliseconds(kSettle).count()));
  // Read only after the pause: a command still on its way would otherwise be missing here and turn
  // up in the next phase.
  for (auto& boat : real) boat.taken.push_back(console_commands(boat));
  std::map<int, long> sent0 = sent_of(dir + "/phones0.tsv");

  // Phase 1: a node killed while the phones command (the cluster only).
  std::map<int, long> sent1;
  std::set<int> on_killed;
  if (target.cluster) {
    // Asked before the kill, as a dead node can't list its clients.
    on_killed = boats_on(target.nodes.nodes[0]);
    phones = start_phones(target, dir, commanded_boats, static_cast<int>(plan.failover_s * kCommandRate), 1, phone_user,
                          phone_password);
    kit::sleep_ms(static_cast<int>(kKillAfterS * 1000));
    // Its connection would die with the node. The slot stays in the vector as a null pointer, so
    // the loop below has to begin at 1.
    observers[0].reset();
    // Taken before the call, so the time the kill itself needs is part of each reconnection time.
    const int64_t killed_at = kit::now_ns();
    kit::kill_node(target.nodes, 0);
    std::map<int, int64_t> back;
    kit::wait_for(
        [&] {
          // Built anew at each poll from everything the live observers have received since the
          // kill. Several of them can see the same boat, and the earliest sighting wins: 3.1 s on
          // one node and 3.0 s on the other count as 3.0 s.
          back.clear();
          for (size_t i = 1; i < observers.size(); ++i)
            for (auto [b, at] : online_boats(*observers[i], killed_at))
              if (on_killed.count(b) && (!back.count(b) || at < back[b])) back[b] = at;
          return back.size() >= on_killed.size();
        },
        kBackWait, 100ms);
    std::vector<double> seconds;
    for (auto [b, at] : back) seconds.push_back((at - killed_at) / kNsPerS);
    // A boat that is not back within kBackWait does not stop the run. It shows as back below
    // on_killed, and it has no time in the reconnection statistics.
    r.on_killed = static_cast<int>(on_killed.size());
    r.back = static_cast<int>(back.size());
    r.reconnect_s = kit::summarize(seconds);
    std::filesystem::create_directories(out_dir + "/data");
    kit::write_tail(out_dir + "/data/reconnect_" + name + ".dat", seconds);
    wait_phones(phones, plan.failover_s);
    kit::sleep_ms(static_cast<int>(std::chrono::milliseconds(kSettle).count()));
    for (auto& boat : real) boat.taken.push_back(console_commands(boat));
    sent1 = sent_of(dir + "/phones1.tsv");
  } else {
    // Repeats the last total, which makes phase 1 a difference of 0 and keeps phase 2 at index 2
    // for both targets.
    for (auto& boat : real) boat.taken.push_back(boat.taken.back());
  }

  // Phase 2: steady again.
  phones = start_phones(target, dir, commanded_boats, steady_commands, 2, phone_user, phone_password);
  wait_phones(phones, plan.steady_s);
  kit::sleep_ms(static_cast<int>(std::chrono::milliseconds(kSettle).count()));
  for (auto& boat : real) boat.taken.push_back(console_commands(boat));
  std::map<int, long> sent2 = sent_of(dir + "/phones2.tsv");

  // The end: the stand-ins' counts, the real boats' windows.
  for (pid_t pid : standins) kit::stop_process(pid, SIGTERM, 30s);
  std::map<int, std::vector<long>> taken;  // boat → commands taken in phases 0, 1, 2
  for (const auto& file : standin_files)
    for (const auto& row : read_tsv(file))
      if (row.size() >= 8 && row[0] == "boat") {
        int b = std::stoi(row[1]);
        // Columns 2 to 4 are already counts per phase, unlike the real boats' totals, and column 5
        // holds the commands meant for another boat.
        taken[b] = {std::stol(row[2]), std::stol(row[3]), std::stol(row[4])};
        r.foreign += std::stol(row[5]);
      }
  for (const auto& boat : real) {
    // Turns totals into counts per phase: totals of 2,000, 5,000 and 7,000 become 2,000, 3,000 and
    // 2,000.
    taken[boat.number] = {static_cast<long>(boat.taken[0]), static_cast<long>(boat.taken[1] - boat.taken[0]),
                          static_cast<long>(boat.taken[2] - boat.taken[1])};
    Windows w = windows_of(boat.boatd);
    r.windows.stops += w.stops;
    r.windows.off += w.off;
  }
  for (int b : commanded_boats) {
    auto& t = taken[b];
    if (t.size() < 3) t.resize(3, 0);
    // The differences are summed with their sign, so a boat that took more than it was sent lowers
    // the total lost.
    r.steady_sent += sent0[b];
    r.steady_lost += sent0[b] - t[0];
    r.failover_sent += sent1[b];
    r.failover_lost += sent1[b] - t[1];
    r.after_sent += sent2[b];
    r.after_lost += sent2[b] - t[2];
  }
  // A real boat's console shows no other boat's commands: its foreign ones
  // would show as more taken than sent, counted here.
  for (const auto& boat : real)
    for (int phase = 0; phase < 3; ++phase) {
      long sent = phase == 0 ? sent0[boat.number] : phase == 1 ? sent1[boat.number] : sent2[boat.number];
      if (taken[boat.number][static_cast<size_t>(phase)] > sent)
        r.foreign += taken[boat.number][static_cast<size_t>(phase)] - sent;
    }

  for (size_t i = 0; i < brokers.size(); ++i) {
    // Both readings date from phase 0, so the node killed later has valid figures too.
    r.node_core.push_back((node_use[i].cpu1 - node_use[i].cpu0) / static_cast<double>(steady_ns));
    r.node_rss_mib.push_back(node_use[i].rss_kib / 1024.0);
  }
  // The divisor for the averages below, 980 in the full plan. It must stay above 0, so plan.boats
  // has to be larger than plan.real_boats.
  const int standin_boats = plan.boats - plan.real_boats;
  double standin_cpu = 0, standin_kib = 0;
  for (const auto& u : standin_use) {
    standin_cpu += u.cpu1 - u.cpu0;
    standin_kib += u.rss_kib;
  }
  r.standin_core_per_boat = standin_cpu / steady_ns / standin_boats;
  r.standin_kib_per_boat = standin_kib / standin_boats;
  double boatd_cpu = 0, boatd_kib = 0;
  for (const auto& u : boatd_use) {
    boatd_cpu += u.cpu1 - u.cpu0;
    boatd_kib += u.rss_kib;
  }
  r.boatd_core = boatd_cpu / steady_ns / plan.real_boats;
  r.boatd_rss_kib = boatd_kib / plan.real_boats;

  // Clients go first and brokers last, so the real boats shut down while they still have a broker
  // to talk to.
  observers.clear();
  for (auto& boat : real) {
    kit::stop_boatd(boat.boatd, SIGTERM);
    kit::close_pty(boat.gnss);
  }
  if (target.cluster)
    kit::stop_cluster(target.nodes);
  else
    kit::stop_broker(target.single);
  return r;
}

std::string mib(double kib) { return kit::fixed(kib / 1024.0, 1); }

void figures_of(const Result& r) {
  // Gives keys such as fleet_cluster_boats and fleet_mosquitto_boats, so the two results don't
  // collide in the one file of figures.
  const std::string k = "fleet_" + r.name + "_";
  kit::figure(k + "boats", std::to_string(r.boats));
  kit::figure(k + "real_boats", std::to_string(r.real));
  kit::figure(k + "steady_sent", std::to_string(r.steady_sent));
  kit::figure(k + "steady_lost", std::to_string(r.steady_lost));
  kit::figure(k + "after_sent", std::to_string(r.after_sent));
  kit::figure(k + "after_lost", std::to_string(r.after_lost));
  kit::figure(k + "foreign", std::to_string(r.foreign));
  kit::figure(k + "window_stops", std::to_string(r.windows.stops));
  kit::figure(k + "window_stops_off", std::to_string(r.windows.off));
  for (size_t i = 0; i < r.node_core.size(); ++i) {
    // Nodes are numbered from 1 in the keys, so the killed node, index 0 in run(), is node1.
    // Shares become percentages only here.
    kit::figure(k + "node" + std::to_string(i + 1) + "_core_percent", r.node_core[i] * 100, 1);
    kit::figure(k + "node" + std::to_string(i + 1) + "_rss_mib", r.node_rss_mib[i], 1);
  }
  kit::figure(k + "standin_core_percent_per_boat", r.standin_core_per_boat * 100, 3);
  kit::figure(k + "standin_kib_per_boat", r.standin_kib_per_boat, 1);
  kit::figure(k + "boatd_core_percent", r.boatd_core * 100, 2);
  kit::figure(k + "boatd_rss_kib", r.boatd_rss_kib, 0);
  kit::figure(k + "phones_core_percent", r.phones_core * 100, 1);
  kit::figure(k + "steady_s", r.steady_s, 1);
  // Also skipped when the killed node had no boats on it, since there is then no reconnection to
  // report.
  if (r.on_killed > 0) {
    kit::figure(k + "on_killed_node", std::to_string(r.on_killed));
    kit::figure(k + "back_online", std::to_string(r.back));
    kit::figure(k + "reconnect_median_s", r.reconnect_s.median, 2);
    kit::figure(k + "reconnect_p99_s", r.reconnect_s.p99, 2);
    kit::figure(k + "reconnect_max_s", r.reconnect_s.max, 2);
    kit::figure(k + "failover_sent", std::to_string(r.failover_sent));
    kit::figure(k + "failover_lost", std::to_string(r.failover_lost));
  }
}

std::string nodes_cell(const Result& r) {
  std::string text;
  for (size_t i = 0; i < r.node_core.size(); ++i)
    text += (text.empty() ? "" : "; ") + kit::fixed(r.node_core[i] * 100, 0) + " % of a core, " +
            kit::fixed(r.node_rss_mib[i], 0) + " MiB";
  return text;
}

// c is the cluster and m the mosquitto beside it. Rows about the killed node have a dash in the
// mosquitto column, where no such phase was run.
std::string table_of(const Result& c, const Result& m) {
  std::string t =
      "Measured " + kit::measured_on() + ".\n\n| " + std::to_string(c.boats) + " boats (" + std::to_string(c.real) +
      " real boatd), " + std::to_string(c.boats / kCommandedShare * kPhonesPerBoat) +
      " phones at 20 commands/s to a tenth of them | three nats-server 2.9 nodes | one mosquitto (anchor) |\n"
      "|---|---|---|\n";
  auto lost = [](long lost, long sent) { return std::to_string(lost) + " of " + std::to_string(sent); };
  t += "| commands lost, steady (" + kit::fixed(c.steady_s, 0) + " s) | " + lost(c.steady_lost, c.steady_sent) + " | " +
       lost(m.steady_lost, m.steady_sent) + " |\n";
  t += "| commands lost, steady again after the failover | " + lost(c.after_lost, c.after_sent) + " | " +
       lost(m.after_lost, m.after_sent) + " |\n";
  t += "| commands delivered to another boat | " + std::to_string(c.foreign) + " | " + std::to_string(m.foreign) +
       " |\n";
  t += "| node killed: boats on it, online elsewhere | " + std::to_string(c.on_killed) + ", " + std::to_string(c.back) +
       " | — |\n";
  t += "| kill → each one's \"online\" on a live node, median / p99 / max | " + kit::fixed(c.reconnect_s.median, 2) +
       " / " + kit::fixed(c.reconnect_s.p99, 2) + " / " + kit::fixed(c.reconnect_s.max, 2) + " s | — |\n";
  // The duration comes from the plan, not from a measurement as in the steady row.
  t += "| commands lost while the node died (sent in the " + kit::fixed(plan.failover_s, 0) + " s around it) | " +
       lost(c.failover_lost, c.failover_sent) + " | — |\n";
  t += "| real boats' stops one window after their last command | " + std::to_string(c.windows.stops - c.windows.off) +
       " of " + std::to_string(c.windows.stops) + " | " + std::to_string(m.windows.stops - m.windows.off) + " of " +
       std::to_string(m.windows.stops) + " |\n";
  t += "| each broker, steady: CPU, resident memory | " + nodes_cell(c) + " | " + nodes_cell(m) + " |\n";
  t += "| a stand-in boat: CPU, memory | " + kit::fixed(c.standin_core_per_boat * 100, 3) + " %, " +
       kit::fixed(c.standin_kib_per_boat, 0) + " KiB | " + kit::fixed(m.standin_core_per_boat * 100, 3) + " %, " +
       kit::fixed(m.standin_kib_per_boat, 0) + " KiB |\n";
  t += "| a real boatd: CPU, memory | " + kit::fixed(c.boatd_core * 100, 2) + " %, " + mib(c.boatd_rss_kib) +
       " MiB | " + kit::fixed(m.boatd_core * 100, 2) + " %, " + mib(m.boatd_rss_kib) + " MiB |\n";
  return t;
}

int usage() {
  std::fprintf(stderr, "usage: fleet_cluster --boatd PATH --standin PATH --out DIR [--quick] [--boats N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Paths are made absolute because the children are started in directories of their own, where a
  // relative path would lead elsewhere. --quick replaces the whole plan, so --boats must come
  // after it to take effect. An unknown option or a missing value ends in usage().
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--boatd" && i + 1 < argc)
      boatd_path = std::filesystem::absolute(argv[++i]).string();
    else if (arg == "--standin" && i + 1 < argc)
      standin_path = std::filesystem::absolute(argv[++i]).string();
    else if (arg == "--out" && i + 1 < argc)
      out_dir = std::filesystem::absolute(argv[++i]).string();
    else if (arg == "--quick")
      plan = kQuickPlan;
    else if (arg == "--boats" && i + 1 < argc)  // where it stops scaling: more boats, the same share commanded
      plan.boats = std::atoi(argv[++i]);
    else
      return usage();
  }
  if (boatd_path.empty() || standin_path.empty() || out_dir.empty()) return usage();
  // A connection each for a thousand boats and phones, in the brokers and the stand-ins.
  rlimit files{};
  // Raises the soft limit to the hard one, the most a process may do without privileges. Child
  // processes inherit it, so this has to happen before run() starts any.
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  try {
    Target cluster;
    cluster.cluster = true;
    Result c = run(cluster, "cluster");
    Target single;
    // Begins only after the cluster has been stopped, so the two do not compete for the machine.
    Result m = run(single, "mosquitto");
    figures_of(c);
    figures_of(m);
    // Reached only when both runs succeed. If the second one throws, neither the figures nor the
    // table are written, though the first run's reconnection data already is.
    kit::write_figures(out_dir + "/fleet_cluster.tsv");
    const std::string table = table_of(c, m);
    kit::write_file(out_dir + "/fleet_cluster.md", table, 0644);
    std::printf("%s", table.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fleet_cluster: %s\n", error.what());
    return 1;
  }
  return 0;
}
