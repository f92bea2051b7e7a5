// Links: boatd in the boat's network namespace, its broker and the remote in
// the shore's, the link between them shaped by bench/link.sh. A control held
// as the remote page holds it (a motor command every 50 ms) while positions
// flow at one fix a second, on each link profile and across silent partitions.
// The motor's state comes from the GPIO stand-in's trace.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {

namespace {

constexpr char kShoreAddress[] = "198.18.14.2";
// boatd's availability, retained, with "offline" as its will.
const std::string kStatusTopic = std::string(kDefaultTopic) + kStatusSubtopic;
// The page's command interval (and its former one, beside it), and two levels
// in turn: each command's arrival is the first write of its level, the drive is the same.
constexpr int64_t kCommandIntervalNs = 50'000'000;
constexpr int64_t kFormerCommandIntervalNs = 100'000'000;
// After a heal, how often the trace and the remote are looked at for the recovery.
constexpr int64_t kRecoveryCheckNs = 1'000'000'000;
// A shorter keepalive than boatd's default of 60 s, measured across the longest cut.
constexpr int kShortKeepaliveSeconds = 15;
constexpr int kHeldLevels[] = {50, 51};
// Sent while the link is cut: levels of their own, to see whether they drive after the heal.
constexpr int kCutLevels[] = {52, 53};
constexpr int64_t kFixIntervalNs = 1'000'000'000;
// Each part's fixes carry its number as their minutes of latitude and
// longitude, so it stays below 60: a fix off the earth is no fix.
constexpr int kHeldPartBase = 20;
constexpr int kPartitionPartBase = 40;
// Before a cut, the held control runs this long; after the heal, until the
// motor drives again and positions flowed, and then this long more.
constexpr double kBeforeCutSeconds = 5;
constexpr double kAfterRecoverySeconds = 5;
// A partition's run ends at the latest this long after the heal.
constexpr double kMaxRecoverySeconds = 240;

struct Profile {
  std::string name;   // in keys
  std::string label;  // in the table
  double delay_ms, jitter_ms, loss_percent;
  bool loopback;  // boatd beside the broker, no link at all
};

const std::vector<Profile> kProfiles{
    {"loopback", "loopback (boatd beside its broker)", 0, 0, 0, true},
    {"wifi", "good Wi-Fi: 5 ± 2 ms one way, no loss", 5, 2, 0, false},
    {"wifi_edge", "Wi-Fi at its edge: 20 ± 15 ms, 2 % loss", 20, 15, 2, false},
    {"mobile", "mobile: 60 ± 30 ms, 0.5 % loss", 60, 30, 0.5, false},
    {"bad", "bad: 150 ± 80 ms, 5 % loss", 150, 80, 5, false},
};
const Profile& profile_named(const std::string& name) {
  for (const auto& p : kProfiles)
    if (p.name == name) return p;
  throw std::runtime_error("no link profile " + name);
}

std::string gLinkTool;
std::string gLinkName;

void link_tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{gLinkTool};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.begin() + 2, gLinkName);
  std::string log = gOut + "/logs/link.log";
  if (kit::wait_exit(kit::spawn(argv, gOut + "/logs", kit::environment_with({}), log, log), 20s) != 0)
    throw std::runtime_error("bench/link.sh " + args[0] + " failed: " + log);
}

void shape(const Profile& p) {
  link_tool({"shape", kit::fixed(p.delay_ms, 0), kit::fixed(p.jitter_ms, 0), kit::fixed(p.loss_percent, 1)});
}

// What happened during one held control.
struct Held {
  std::vector<int64_t> sent;      // command send times
  std::vector<int64_t> written;   // sentence write times, by index
  int write_failures = 0;         // sentences the port did not take
  int read_by_boatd = 0;          // of those written, read by boatd's reader
  std::vector<kit::Message> arrivals;  // at the remote
  int64_t cut_ns = 0, heal_ns = 0;
  int64_t broker_drop_ns = 0;      // the broker's "exceeded timeout" for boatd
  int64_t boatd_reconnect_ns = 0;  // boatd's next "Connected to broker"
  int64_t remote_offline_ns = 0;   // the status "offline" at the remote, after the cut
  int64_t remote_online_ns = 0;    // and "online" again after that
  int64_t released_ns = 0;         // the control let go: the first zero command sent
};

// A span of time the motor was driven: from its first non-zero write to the next zero.
struct Drive {
  int64_t from, to;
};

std::vector<Drive> drives(const std::vector<kit::PwmWrite>& writes) {
  std::vector<Drive> out;
  bool on = false;
  for (const auto& w : writes) {
    if (w.value != 0 && !on) out.push_back({w.ns, w.ns}), on = true;
    if (w.value == 0 && on) out.back().to = w.ns, on = false;
  }
  if (on) out.back().to = writes.back().ns;
  return out;
}

// Driven time within [from, to).
int64_t driven_within(const std::vector<Drive>& spans, int64_t from, int64_t to) {
  int64_t total = 0;
  for (const auto& d : spans) total += std::max<int64_t>(0, std::min(d.to, to) - std::max(d.from, from));
  return total;
}

// Lines of a growing log that appeared since last time, whole lines only.
struct LogWatch {
  std::string path;
  std::streamoff seen = 0;
  std::vector<std::string> fresh() {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    in.seekg(seen);
    for (std::string line; std::getline(in, line) && !in.eof();) {
      seen += static_cast<std::streamoff>(line.size()) + 1;
      lines.push_back(line);
    }
    return lines;
  }
};

// Holds the control for at least hold_s, with a fix a second into the port.
// With cut_s > 0 the link is cut after kBeforeCutSeconds and healed cut_s
// later, and the control is held until the motor drives again and positions
// flow (then kAfterRecoverySeconds more), or kMaxRecoverySeconds pass.
Held hold(Boat& boatd, kit::Client& publisher, kit::Client& remote, const kit::Broker& broker, int part, double hold_s,
          double cut_s, int64_t interval_ns) {
  Held h;
  remote.take();
  LogWatch broker_log{broker.dir + "/broker.log"}, boatd_out{boatd.out_path}, trace{boatd.trace_path};
  broker_log.fresh();
  boatd_out.fresh();
  const int64_t start = kit::now_ns();
  int64_t end = start + static_cast<int64_t>(hold_s * kNsPerS);
  const int64_t cut_at = start + static_cast<int64_t>(kBeforeCutSeconds * kNsPerS);
  const int64_t heal_at = cut_at + static_cast<int64_t>(cut_s * kNsPerS);
  if (cut_s > 0) end = heal_at + static_cast<int64_t>(kMaxRecoverySeconds * kNsPerS);
  int64_t recovered_ns = 0;
  bool driving = false;
  int64_t next_fix = start;
  for (int i = 0;; ++i) {
    int64_t at = start + i * interval_ns;
    if (at >= end) break;
    kit::sleep_until_ns(at);
    h.sent.push_back(kit::now_ns());
    bool cut_now = h.cut_ns != 0 && h.heal_ns == 0;
    publisher.publish(kit::motor_command(1, cut_now ? kCutLevels[i % 2] : kHeldLevels[i % 2], i));
    publisher.service();
    if (kit::now_ns() >= next_fix) {
      int64_t at_write = kit::now_ns();
      if (kit::write_port(boatd.pty, gnrmc_sentence(part, static_cast<int>(h.written.size())),
                          at_write + kFixIntervalNs))
        h.written.push_back(at_write);
      else
        ++h.write_failures;
      next_fix += kFixIntervalNs;
    }
    if (cut_s <= 0) continue;
    if (h.cut_ns == 0 && kit::now_ns() >= cut_at) link_tool({"cut"}), h.cut_ns = kit::now_ns();
    if (h.heal_ns == 0 && kit::now_ns() >= heal_at) link_tool({"heal"}), h.heal_ns = kit::now_ns();
    for (const auto& line : broker_log.fresh())
      if (h.cut_ns != 0 && h.broker_drop_ns == 0 && line.find(kDefaultClientId) != std::string::npos &&
          line.find("exceeded timeout") != std::string::npos)
        h.broker_drop_ns = kit::now_ns();
    for (const auto& line : boatd_out.fresh())
      if (h.cut_ns != 0 && h.boatd_reconnect_ns == 0 && line == "Connected to broker")
        h.boatd_reconnect_ns = kit::now_ns();
    // Recovered: after the heal, a drive in the trace and a fix at the remote.
    if (h.heal_ns != 0 && recovered_ns == 0 && (at - start) % kRecoveryCheckNs == 0) {
      for (const auto& line : trace.fresh()) {
        long long ns = 0;
        int pin = 0, value = 0;
        if (std::sscanf(line.c_str(), "%lld pwmWrite %d %d", &ns, &pin, &value) == 3 && pin == kLeftPwmPin &&
            value != 0 && ns > h.heal_ns)
          driving = true;
      }
      auto more = remote.take();
      h.arrivals.insert(h.arrivals.end(), more.begin(), more.end());
      // The remote's own commands come back to it too: only a latitude counts.
      bool fixes = std::any_of(h.arrivals.begin(), h.arrivals.end(), [&](const kit::Message& a) {
        return a.at_ns > h.heal_ns && a.payload.rfind("48", 0) == 0;
      });
      if (driving && fixes) {
        recovered_ns = kit::now_ns();
        end = std::min(end, recovered_ns + static_cast<int64_t>(kAfterRecoverySeconds * kNsPerS));
      }
    }
  }
  // Released as the page lets go: a command with level 0 at once and kStopSends
  // times over 100 ms, so that the motor stops at its next tick; the drive
  // window stays the net for a command lost.
  constexpr int kStopSends = 5;
  constexpr int64_t kStopRepeatNs = 25'000'000;
  h.released_ns = kit::now_ns();
  for (int k = 0; k < kStopSends; ++k) {
    kit::sleep_until_ns(h.released_ns + k * kStopRepeatNs);
    publisher.publish(kit::motor_command(1, 0, static_cast<int>(h.sent.size()) + k));
    publisher.service();
  }
  // Each fix is first read by boatd's reader (its console shows the
  // latitude), then published: wait for what is measured, until the reader
  // has read every fix written and then until each it read came to the
  // remote, within two polls of that. A fix that the remote never sees is
  // lost on its way; one the reader never read is told apart, as read_by_boatd.
  h.read_by_boatd = wait_read_by_boatd(boatd, part, static_cast<int>(h.written.size()));
  kit::wait_for(
      [&] {
        auto more = remote.take();
        h.arrivals.insert(h.arrivals.end(), more.begin(), more.end());
        return static_cast<int>(latitudes(h.arrivals, part, nullptr).size()) >= h.read_by_boatd;
      },
      std::chrono::milliseconds(static_cast<int>(kPollSeconds * 1000) * 2 + 2000), 50ms);
  kit::sleep_ms(500);
  auto more = remote.take();
  h.arrivals.insert(h.arrivals.end(), more.begin(), more.end());
  for (const auto& a : h.arrivals) {
    if (h.cut_ns == 0 || a.at_ns < h.cut_ns) continue;
    if (a.payload == "offline" && h.remote_offline_ns == 0) h.remote_offline_ns = a.at_ns;
    if (a.payload == "online" && h.remote_offline_ns != 0 && h.remote_online_ns == 0) h.remote_online_ns = a.at_ns;
  }
  return h;
}

// Positions at the remote: lost, late (beyond the reader's poll interval, which
// bounds the lag on loopback), duplicated, out of order; lag median and max.
struct PositionFigures {
  int written = 0, write_failures = 0, read_by_boatd = 0, lost = 0, late = 0, duplicated = 0, out_of_order = 0;
  kit::Summary lag_s;
};

PositionFigures position_figures(const Held& h, int part) {
  PositionFigures f;
  f.written = static_cast<int>(h.written.size());
  f.write_failures = h.write_failures;
  f.read_by_boatd = h.read_by_boatd;
  auto seen = latitudes(h.arrivals, part, &f.duplicated);
  std::vector<double> lags;
  for (int i = 0; i < f.written; ++i) {
    auto at = seen.find(i);
    if (at == seen.end()) {
      ++f.lost;
      continue;
    }
    double lag = (at->second - h.written[static_cast<size_t>(i)]) / kNsPerS;
    lags.push_back(lag);
    if (lag > kPollSeconds) ++f.late;
  }
  // In order: each latitude's index above the one before it.
  int last = -1;
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "48%02d.", part);
  for (const auto& a : h.arrivals) {
    if (a.payload.rfind(prefix, 0) != 0) continue;
    int index = std::atoi(a.payload.c_str() + 5);
    if (index < last) ++f.out_of_order;
    last = std::max(last, index);
  }
  f.lag_s = kit::summarize(lags);
  return f;
}

void report_positions(const std::string& key, const PositionFigures& f) {
  kit::figure(key + "_positions_written", std::to_string(f.written));
  kit::figure(key + "_positions_not_taken_by_the_port", std::to_string(f.write_failures));
  kit::figure(key + "_positions_read_by_boatd", std::to_string(f.read_by_boatd));
  kit::figure(key + "_positions_lost", std::to_string(f.lost));
  kit::figure(key + "_positions_late", std::to_string(f.late));
  kit::figure(key + "_positions_duplicated", std::to_string(f.duplicated));
  kit::figure(key + "_positions_out_of_order", std::to_string(f.out_of_order));
  kit::figure(key + "_position_lag_median_s", f.lag_s.count > 0 ? kit::fixed(f.lag_s.median, 2) : "n/a");
  kit::figure(key + "_position_lag_max_s", f.lag_s.count > 0 ? kit::fixed(f.lag_s.max, 2) : "n/a");
}

std::string positions_cell(const PositionFigures& f) {
  std::string cell =
      std::to_string(f.lost) + " lost, " + std::to_string(f.late) + " late of " + std::to_string(f.written);
  if (f.read_by_boatd < f.written)
    cell += " (**" + std::to_string(f.written - f.read_by_boatd) + " never read by boatd**)";
  if (f.write_failures > 0) cell += " (**" + std::to_string(f.write_failures) + " not taken by the port**)";
  if (f.lag_s.count > 0)
    cell += "; lag " + kit::fixed(f.lag_s.median, 2) + " s (max " + kit::fixed(f.lag_s.max, 2) + ")";
  if (f.duplicated + f.out_of_order > 0)
    cell += "; **" + std::to_string(f.duplicated) + " twice, " + std::to_string(f.out_of_order) + " out of order**";
  return cell;
}

struct Rig {
  Boat boatd;
  std::unique_ptr<kit::Client> publisher;
  std::unique_ptr<kit::Client> remote;
};

Rig start_rig(const std::string& name, const kit::Broker& broker, bool loopback, int keepalive_s = 0) {
  Rig rig;
  BoatdPlace place;
  if (keepalive_s > 0) place.settings = "keepalive = " + std::to_string(keepalive_s) + "\n";
  if (!loopback) {
    place.host = kShoreAddress;
    place.netns = gLinkName + "-boat";
  }
  rig.boatd = start_boat(name, broker, true, place);
  rig.publisher = make_publisher(broker);
  rig.remote = make_subscriber(broker);
  if (!kit::wait_connected(rig.boatd) || !kit::wait_commands_taken(rig.boatd, *rig.publisher))
    throw std::runtime_error("boatd takes no commands (" + name + ")");
  // The remote also follows the boat's status, as the page does.
  rig.remote->subscribe(kStatusTopic, 1);
  if (!kit::wait_for(
          [&] {
            auto arrivals = rig.remote->take();
            return std::any_of(arrivals.begin(), arrivals.end(),
                               [](const kit::Message& a) { return a.payload == "online"; });
          },
          10s, 20ms))
    throw std::runtime_error("the remote sees no status \"online\" (" + name + ")");
  return rig;
}

void stop_rig(Rig& rig) {
  rig.remote.reset();
  rig.publisher.reset();
  stop_boat(rig.boatd);
}

std::vector<std::string> gHeldRows, gPartitionRows;

std::string ms_cell(double ns) { return kit::fixed(ns / kNsPerMs, 0) + " ms"; }

// suffix: in the keys and the label, for a broker other than the default one.
// interval_ns: the remote's command interval; a faster one than the page's is named in the label.
void measure_held(const kit::Broker& broker, const Profile& p, int index, const std::string& suffix = "",
                  const std::string& broker_label = "", int64_t interval_ns = kCommandIntervalNs) {
  shape(p);
  const std::string rate_suffix =
      interval_ns == kCommandIntervalNs ? "" : "_" + kit::fixed(kNsPerS / interval_ns, 0) + "hz";
  Rig rig = start_rig("held_" + p.name + suffix + rate_suffix, broker, p.loopback);
  const int part = kHeldPartBase + index;
  Held h = hold(rig.boatd, *rig.publisher, *rig.remote, broker, part, gPlan.held_seconds, 0, interval_ns);
  stop_rig(rig);

  auto writes = kit::pwm_writes_of(rig.boatd, kLeftPwmPin);
  auto spans = drives(writes);
  const int64_t pressed = h.sent.front(), released = h.released_ns;
  const int64_t held_until = h.sent.back() + interval_ns;
  const std::string key = "link_" + p.name + suffix + rate_suffix;
  const std::string label =
      p.label + broker_label +
      (rate_suffix.empty() ? "" : ", " + kit::fixed(kNsPerS / interval_ns, 0) + " commands a second");
  kit::figure(key + "_commands", std::to_string(h.sent.size()));
  auto first = std::find_if(spans.begin(), spans.end(), [&](const Drive& d) { return d.to > pressed; });
  if (first == spans.end()) {
    for (const char* k : {"_driven_share", "_start_ms", "_longest_gap_ms", "_stops", "_release_to_stop_ms"})
      kit::figure(key + k, "n/a");
    gHeldRows.push_back("| " + label + " | **never driven** | | | | |");
    return;
  }
  double share =
      static_cast<double>(driven_within(spans, pressed, held_until)) / static_cast<double>(held_until - pressed);
  // Gaps: from a stop to the next drive, after the first drive and before the release.
  int64_t longest = 0;
  int stops = 0;
  for (auto d = first; d + 1 != spans.end() && (d + 1)->from < held_until; ++d) {
    longest = std::max(longest, (d + 1)->from - d->to);
    ++stops;
  }
  // The zero commands follow the release: the trace's last drive ends at the first one taken.
  int64_t release_to_stop = spans.back().to - released;
  kit::figure(key + "_driven_share", share, 4);
  kit::figure(key + "_start_ms", (first->from - pressed) / kNsPerMs, 1);
  kit::figure(key + "_longest_gap_ms", longest / kNsPerMs, 1);
  kit::figure(key + "_stops", std::to_string(stops));
  kit::figure(key + "_release_to_stop_ms", release_to_stop / kNsPerMs, 1);
  PositionFigures f = position_figures(h, part);
  report_positions(key, f);
  gHeldRows.push_back("| " + label + " | " + kit::fixed(share * 100, 2) + " % | " + ms_cell(first->from - pressed) +
                      " | " + (stops == 0 ? "none" : ms_cell(longest) + " (" + std::to_string(stops) + " stops)") +
                      " | " + ms_cell(release_to_stop) + " | " + positions_cell(f) + " |");
}

std::string seconds_after(int64_t at, int64_t from) { return at == 0 ? "none" : kit::fixed((at - from) / kNsPerS, 1); }

// keepalive_s: boatd's setting, when not its default.
void measure_partition(const kit::Broker& broker, const Profile& p, double cut_s, int index, int keepalive_s = 0) {
  shape(p);
  const std::string name =
      kit::fixed(cut_s, 0) + "s" + (keepalive_s > 0 ? "_keepalive_" + std::to_string(keepalive_s) + "s" : "");
  Rig rig = start_rig("partition_" + name, broker, false, keepalive_s);
  const int part = kPartitionPartBase + index;
  Held h = hold(rig.boatd, *rig.publisher, *rig.remote, broker, part, 0, cut_s, kCommandIntervalNs);
  stop_rig(rig);

  auto spans = drives(kit::pwm_writes_of(rig.boatd, kLeftPwmPin));
  const std::string key = "partition_" + name;
  // The last command that arrived before the cut stopped being followed: the
  // drive that runs across the cut, and the last level change within it.
  auto writes = kit::pwm_writes_of(rig.boatd, kLeftPwmPin);
  auto across = std::find_if(spans.begin(), spans.end(), [&](const Drive& d) { return d.to > h.cut_ns; });
  std::string stop_after_arrival = "n/a", stop_after_cut = "n/a", drive_again = "none";
  if (across != spans.end()) {
    int64_t last_arrival = across->from;
    for (size_t i = kit::first_write_after(writes, across->from) + 1; i < writes.size() && writes[i].ns < across->to;
         ++i)
      if (writes[i].value != writes[i - 1].value) last_arrival = writes[i].ns;
    stop_after_arrival = kit::fixed((across->to - last_arrival) / kNsPerMs, 1);
    stop_after_cut = kit::fixed((across->to - h.cut_ns) / kNsPerMs, 1);
    auto again = std::find_if(spans.begin(), spans.end(), [&](const Drive& d) { return d.from > h.heal_ns; });
    if (again != spans.end() && across->to <= h.heal_ns)
      drive_again = kit::fixed((again->from - h.heal_ns) / kNsPerS, 2);
    if (across->to > h.heal_ns) drive_again = "never stopped";
  }
  int64_t fix_again = 0;
  for (const auto& a : h.arrivals)
    if (a.at_ns > h.heal_ns && a.payload.rfind("48", 0) == 0 && (fix_again == 0 || a.at_ns < fix_again))
      fix_again = a.at_ns;
  // Ticks driven after the heal on commands sent during the cut.
  int stale_ticks = 0;
  for (const auto& w : writes)
    if (w.ns > h.heal_ns && (w.value == kCutLevels[0] * kLevelScale || w.value == kCutLevels[1] * kLevelScale))
      ++stale_ticks;
  kit::figure(key + "_cut_s", (h.heal_ns - h.cut_ns) / kNsPerS, 2);
  kit::figure(key + "_cut_commands_ticks_after_heal", std::to_string(stale_ticks));
  kit::figure(key + "_stop_after_last_command_ms", stop_after_arrival);
  kit::figure(key + "_stop_after_cut_ms", stop_after_cut);
  kit::figure(key + "_broker_drop_after_cut_s", seconds_after(h.broker_drop_ns, h.cut_ns));
  kit::figure(key + "_boatd_reconnect_after_cut_s", seconds_after(h.boatd_reconnect_ns, h.cut_ns));
  kit::figure(key + "_remote_offline_after_cut_s", seconds_after(h.remote_offline_ns, h.cut_ns));
  kit::figure(key + "_remote_online_after_heal_s", seconds_after(h.remote_online_ns, h.heal_ns));
  kit::figure(key + "_drive_again_after_heal_s", drive_again);
  kit::figure(key + "_positions_again_after_heal_s", seconds_after(fix_again, h.heal_ns));
  PositionFigures f = position_figures(h, part);
  report_positions(key, f);
  auto unit = [](const std::string& value, const char* unit) {
    return value == "none" || value == "n/a" || value == "never stopped" ? value : value + unit;
  };
  std::vector<std::string> cells{
      kit::fixed(cut_s, 0) + " s" + (keepalive_s > 0 ? ", keepalive " + std::to_string(keepalive_s) + " s" : ""),
      unit(stop_after_arrival, " ms") + " (" + unit(stop_after_cut, " ms") + " after the cut)",
      h.broker_drop_ns == 0 ? "not during the cut" : seconds_after(h.broker_drop_ns, h.cut_ns) + " s",
      h.remote_offline_ns == 0 ? "never"
                               : seconds_after(h.remote_offline_ns, h.cut_ns) + " s after the cut; \"online\" " +
                                     unit(seconds_after(h.remote_online_ns, h.heal_ns), " s") + " after the heal",
      h.boatd_reconnect_ns == 0 ? "same connection throughout"
                                : "reconnects " + seconds_after(h.boatd_reconnect_ns, h.cut_ns) + " s after the cut",
      unit(drive_again, " s") +
          (stale_ticks > 0 ? "; " + std::to_string(stale_ticks) + " ticks on commands sent during the cut" : ""),
      unit(seconds_after(fix_again, h.heal_ns), " s"),
      positions_cell(f)};
  std::string line = "|";
  for (const auto& cell : cells) line += " " + cell + " |";
  gPartitionRows.push_back(line);
}

}  // namespace

void measure_links(const std::string& tool, const std::string& name, const std::string& started,
                   const std::set<std::string>& parts) {
  gLinkTool = tool;
  gLinkName = name;
  kit::Broker broker = bench_broker(kit::fresh_dir(gOut + "/logs", "broker"), "");
  std::vector<std::string> held = gQuick ? std::vector<std::string>{"loopback", "mobile"}
                                         : std::vector<std::string>{"loopback", "wifi", "wifi_edge", "mobile", "bad"};
  std::vector<double> cuts = gQuick ? std::vector<double>{2} : std::vector<double>{5, 30, 120};
  int index = 0;
  if (parts.count("held"))
    for (const auto& profile : held) measure_held(broker, profile_named(profile), index++);
  // mosquitto leaves Nagle's algorithm on for its clients unless told: on a
  // link whose round trip outlasts the command interval it holds each command
  // until the one before is acknowledged. Beside it, the page at its former rate.
  if (!gQuick && parts.count("rates")) {
    index = static_cast<int>(held.size());
    measure_held(broker, profile_named("mobile"), index++, "", "", kFormerCommandIntervalNs);
    kit::Broker nodelay = bench_broker(kit::fresh_dir(gOut + "/logs", "broker_nodelay"), "", "set_tcp_nodelay true\n");
    for (const char* profile : {"mobile", "bad"})
      measure_held(nodelay, profile_named(profile), index++, "_nodelay", ", broker with set_tcp_nodelay true");
    measure_held(nodelay, profile_named("mobile"), index++, "_nodelay", ", broker with set_tcp_nodelay true",
                 kFormerCommandIntervalNs);
    kit::stop_broker(nodelay);
  }
  index = 0;
  if (parts.count("partitions"))
    for (double cut : cuts) measure_partition(broker, profile_named("wifi"), cut, index++);
  if (!gQuick && parts.count("keepalive"))
    measure_partition(broker, profile_named("wifi"), cuts.back(), index++, kShortKeepaliveSeconds);
  shape(profile_named("loopback"));
  kit::stop_broker(broker);

  write_figures();
  std::ostringstream md;
  md << run_header(started);
  md << "A control held for " << kit::fixed(gPlan.held_seconds, 0) << " s as the page holds it (a motor command every "
     << kCommandIntervalNs / 1'000'000 << " ms, unless the row says otherwise), a fix a second into the GNSS port.\n\n"
     << "| link | driven, share of the held time | press → first drive | longest gap | release → stop | "
        "positions at the remote |\n|---|---|---|---|---|---|\n";
  for (const auto& r : gHeldRows) md << r << '\n';
  md << "\nThe good Wi-Fi link cut silently (every frame dropped, no reset) while the control is held, and healed.\n\n"
     << "| cut | motor stops after the last command that arrived | broker drops the boat, after the cut | "
        "remote sees \"offline\" | boatd | "
        "drives again after the heal | positions again after the heal | positions at the remote |\n"
        "|---|---|---|---|---|---|---|---|\n";
  for (const auto& r : gPartitionRows) md << r << '\n';
  kit::write_file(gOut + "/results.md", md.str());
  std::fputs(md.str().c_str(), stdout);
}

}  // namespace bench
