// Drive window and tick: boatd's PWM writes beside bare loops that only sleep
// 1 ms, and cyclictest's wake-up latency, idle and with every core busy.
#include <cjson/cJSON.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "measure.h"

namespace bench {

namespace {

// A motor command every 250 ms, each motor every 500 ms, so each window of
// 200 ticks ends before the next.
constexpr int kWindowCommandIntervalMs = 250;

// ---- the anchors --------------------------------------------------------

// cyclictest: two threads, 1 ms relative sleeps, wake-up latency histogram.
struct Cyclictest {
  // Set by start_cyclictest() and waited for by finish_cyclictest(), which must be called once for
  // each start so that the child is reaped.
  pid_t pid = -1;
  // Where cyclictest writes its result; complete only once the process has exited.
  std::string json;
  std::string label;
};

// Starts cyclictest beside the other loops and returns at once. A fifo_priority of 0 means the
// ordinary scheduling policy.
Cyclictest start_cyclictest(const std::string& name, double seconds, int fifo_priority) {
  Cyclictest ct;
  ct.json = gOut + "/logs/cyclictest_" + name + ".json";
  std::string log = gOut + "/logs/cyclictest_" + name + ".log";
  // The duration is given in whole seconds, at least one: 0.4 becomes 1 and 2.5 becomes 3.
  int whole_seconds = std::max(1, static_cast<int>(std::lround(seconds)));
  // -i is in microseconds and -r makes the sleeps relative. --default-system keeps cyclictest from
  // holding the CPUs out of their power-saving states, which would also change what boatd and the
  // bare loops see. -h sets the histogram's range in microseconds; longer latencies are missing
  // from it but still show in the reported max.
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
  // Set just before the spawn and put back right after, so only the child keeps it and this
  // thread's own sleeps stay as they were. The kernel applies no timer slack to SCHED_FIFO
  // threads, so that case needs none.
  if (fifo_priority == 0) prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  ct.pid = kit::spawn(argv, gOut + "/logs", kit::environment_with({}), log, log);
  prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
  return ct;
}

// Wake-up latency in us: median and p99 from the histogram, max as reported.
std::optional<kit::Summary> finish_cyclictest(const Cyclictest& ct, double seconds) {
  // The 20 s on top cover start-up, writing the JSON and the rounding to whole seconds. An exit
  // code other than 0 gives no result rather than a partial one.
  if (kit::wait_exit(ct.pid, std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 20s) != 0)
    return std::nullopt;
  std::string text = kit::read_file(ct.json);
  // Owns the parsed tree; the cJSON pointers below point into it and hold only while root lives.
  // If parsing fails root is null, the lookup gives null too, and the object check below returns.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  const cJSON* threads = cJSON_GetObjectItem(root.get(), "thread");
  if (!cJSON_IsObject(threads)) return std::nullopt;
  // Ordered by latency, which the walk to the percentiles below needs. The threads' histograms are
  // added together, so the percentiles are those of all their wake-ups.
  std::map<int, double> histogram;
  double max = 0;
  double count = 0;
  for (const cJSON* thread = threads->child; thread != nullptr; thread = thread->next) {
    const cJSON* hist = cJSON_GetObjectItem(thread, "histogram");
    for (const cJSON* bucket = hist != nullptr ? hist->child : nullptr; bucket != nullptr; bucket = bucket->next) {
      // A bucket's key is the latency in microseconds as text, its value the number of wake-ups.
      histogram[std::atoi(bucket->string)] += bucket->valuedouble;
      count += bucket->valuedouble;
    }
    const cJSON* m = cJSON_GetObjectItem(thread, "max");
    if (cJSON_IsNumber(m)) max = std::max(max, m->valuedouble);
  }
  // With no wake-ups there is no percentile to give.
  if (count == 0) return std::nullopt;
  kit::Summary s;
  s.count = static_cast<size_t>(count);
  s.max = max;
  double seen = 0;
  bool median_done = false;
  // Adds up the counts from the lowest latency until they reach each share. With 50 wake-ups at 3
  // us, 48 at 5 and 2 at 9, the median is 3 (50 of 100) and p99 is 9, as only 98 are reached at 5.
  // The break cannot skip the median, whose share is reached no later.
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
  // Built from boatd's PWM writes on both motor pins; available only if at least one whole window
  // was found.
  TickFigures boatd;
  std::vector<int> window_ticks;                          // level writes per command: one window each
  std::vector<std::pair<int64_t, double>> timed_windows;  // start (ns), length (ms)
  int64_t start = 0, end = 0;
  // loop_figures[i] belongs to loops[i]; best_loop() and report_window() rely on the two having
  // the same order and length.
  std::vector<BareLoop> loops;
  std::vector<TickFigures> loop_figures;
  // Empty under load, where cyclictest does not run, and when it gave no usable result.
  std::optional<kit::Summary> cyclictest;
};

// While the anchors run beside it, boatd gets a motor command every 250 ms,
// each motor every 500 ms, so each window of 200 ticks ends before the next.
// With loaded, every core also runs a busy thread of ordinary priority
// meanwhile, and cyclictest is left out.
WindowRun measure_window(Boat& boatd, kit::Client& publisher, std::vector<BareLoop> loops, int fifo_priority,
                         bool loaded) {
  WindowRun run;
  run.loops = std::move(loops);
  const double seconds = gPlan.tick_seconds;
  // The burners hold a reference to this flag, so they must be joined before the function returns.
  std::atomic<bool> burning{loaded};
  std::vector<std::thread> burners;
  for (unsigned i = 0; loaded && i < std::thread::hardware_concurrency(); ++i)
    burners.emplace_back([&] {
      // Relaxed order is enough: the flag only ends the loop and passes no other data between
      // threads.
      while (burning.load(std::memory_order_relaxed)) {
      }
    });
  // Taken before the bare loops and cyclictest start, so that all of them and boatd are measured
  // over nearly the same stretch of time.
  int64_t start = kit::now_ns();
  for (auto& loop : run.loops) start_bare_loop(loop, seconds);
  std::optional<Cyclictest> ct;
  if (!loaded) ct = start_cyclictest(fifo_priority > 0 ? "fifo" : "other", seconds, fifo_priority);

  struct Sent {
    int64_t ns;
    int pin, value;
  };
  std::vector<Sent> sent;
  // Leaves 0.3 s for the last command, so that its window of 200 ticks of 1 ms can end inside the
  // run.
  int64_t last_send = start + static_cast<int64_t>((seconds - 0.3) * kNsPerS);
  for (int i = 0;; ++i) {
    // Times count from start, so delays do not add up. In a run of 10 s commands go out at 50,
    // 300, 550 ms and so on to 9550; the next, at 9800, is past the last send time of 9700, which
    // makes 39 commands.
    int64_t at = start + int64_t{i} * kWindowCommandIntervalMs * 1'000'000 + 50'000'000;
    if (at > last_send) break;
    kit::sleep_until_ns(at);
    // Stamped before the publish, so the search for the first level write cannot start after it.
    // The value is scaled as boatd scales a level, to be compared directly with the PWM writes.
    sent.push_back({kit::now_ns(), command_pin(i), command_level(i) * kLevelScale});
    publisher.publish(kit::motor_command(command_mode(i), command_level(i), i));
    publisher.service();
  }
  // Waits out the full time even though the last command went earlier, so the tick periods cover
  // the whole run.
  kit::sleep_until_ns(start + static_cast<int64_t>(seconds * kNsPerS));
  int64_t end = kit::now_ns();
  run.start = start;
  run.end = end;

  // The load stops only after end is taken, so the measured span is busy throughout. The joins
  // come before the results are collected.
  burning.store(false);
  for (auto& burner : burners) burner.join();
  for (auto& loop : run.loops) run.loop_figures.push_back(finish_bare_loop(loop, seconds));
  if (ct) run.cyclictest = finish_cyclictest(*ct, seconds);

  std::vector<double> periods, windows;
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    // Each pin is handled by itself, so no period is taken between a write on one motor and a
    // write on the other; only the finished periods are pooled.
    auto writes = kit::pwm_writes_of(boatd, pin);
    std::vector<int64_t> ticks;
    for (const auto& w : writes)
      if (w.ns >= start && w.ns <= end) ticks.push_back(w.ns);
    auto p = periods_us(ticks);
    periods.insert(periods.end(), p.begin(), p.end());
    for (const Sent& s : sent) {
      if (s.pin != pin) continue;
      // Finds where boatd began to act on the command. If no write of its level comes within 1 s,
      // the command gives no window.
      auto first = kit::first_write_of(writes, s.ns, s.value, s.ns + static_cast<int64_t>(kNsPerS));
      if (!first) continue;
      size_t i = *first;
      while (i < writes.size() && writes[i].value == s.value) ++i;
      // Without a later write of another value the window has no known end, so it is left out.
      // There can thus be fewer windows than commands.
      if (i == writes.size()) continue;
      // Measured to the first write of a different value, not to the last write of the level: 200
      // writes 1 ms apart give 200 ms, not 199. The count of writes below is then 200 as well.
      windows.push_back((writes[i].ns - writes[*first].ns) / kNsPerMs);
      run.timed_windows.emplace_back(writes[*first].ns, windows.back());
      run.window_ticks.push_back(static_cast<int>(i - *first));
    }
  }
  // The raw periods are kept beside their summary because the callers write them out as data
  // files.
  run.boatd.periods = periods;
  run.boatd.period_us = kit::summarize(periods);
  run.boatd.window_ms = kit::summarize(windows);
  run.boatd.available = run.boatd.window_ms.count > 0;
  return run;
}

std::string tick_cell(const kit::Summary& s) {
  return kit::fixed(s.median, 0) + " / " + kit::fixed(s.p99, 0) + " / " + kit::fixed(s.max, 0) + " µs";
}

// cyclictest's wake-up latency, as figures under key and a row of section 1.
void report_cyclictest(const kit::Summary& ct, const std::string& key, const std::string& title,
                       const std::string& anchor) {
  kit::figure(key + "_median_us", ct.median, 0);
  kit::figure(key + "_p99_us", ct.p99, 0);
  kit::figure(key + "_max_us", ct.max, 0);
  // row() is not told its section, so this shared variable has to be set before the call.
  gSection = 1;
  row({title + ", median / p99 / max", "", anchor + ": " + tick_cell(ct), "", ""});
}

std::string window_cell(const kit::Summary& s) {
  return kit::fixed(s.median, 2) + " ms (max " + kit::fixed(s.max, 2) + ")";
}

void report_tick_figures(const std::string& prefix, const TickFigures& f) {
  if (!f.available) {
    // The same keys are written whether or not there is a result, so whoever reads the figures
    // finds them either way.
    for (const char* key : {"_window_median_ms", "_window_max_ms", "_tick_median_us", "_tick_p99_us", "_tick_max_us"})
      kit::figure(prefix + key, "n/a");
    return;
  }
  kit::figure(prefix + "_window_median_ms", f.window_ms.median, 3);
  kit::figure(prefix + "_window_max_ms", f.window_ms.max, 3);
  kit::figure(prefix + "_tick_median_us", f.period_us.median, 1);
  kit::figure(prefix + "_tick_p99_us", f.period_us.p99, 1);
  kit::figure(prefix + "_tick_max_us", f.period_us.max, 1);
}

// The best bare loop: the shortest median window among those that ran.
const TickFigures* best_loop(const WindowRun& run, std::string* label) {
  // The result points into run.loop_figures, so it is valid only while run lives unchanged. It is
  // null, and label untouched, if no loop ran; in a tie the first loop wins.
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

// The window ratio over each third of the run, sorted: three repeats of one
// sample side by side, for the spread beside the whole run's ratio. The bare
// loop's windows come from its periods, which cover the run evenly.
std::vector<double> window_ratio_by_third(const WindowRun& run, const TickFigures& loop) {
  std::vector<double> ratios;
  const int64_t span = run.end - run.start;
  const size_t periods = loop.periods.size();
  for (int k = 0; k < 3; ++k) {
    std::vector<double> boatd;
    // A window belongs to the third in which it starts. The bounds include the start and exclude
    // the end, so one that starts right on a border is counted once.
    for (const auto& [at, ms] : run.timed_windows)
      if (at >= run.start + span * k / 3 && at < run.start + span * (k + 1) / 3) boatd.push_back(ms);
    std::vector<double> windows;
    double sum = 0;
    // The bare loop's periods are split by index, not by time. Ten periods would give 0 to 2, 3 to
    // 5 and 6 to 9, so none is dropped in rounding.
    size_t from = periods * static_cast<size_t>(k) / 3, to = periods * static_cast<size_t>(k + 1) / 3;
    for (size_t i = from; i < to; ++i) {
      // A sliding sum over kDriveWindowTicks periods: each step adds one and drops the one that
      // has left the window. At 200 ticks the first full sum comes at the 200th period, and a
      // third of 1000 periods gives 801 overlapping windows. The sum starts anew in each third, so
      // no window spans two.
      sum += loop.periods[i];
      if (i >= from + kDriveWindowTicks) sum -= loop.periods[i - kDriveWindowTicks];
      if (i + 1 >= from + kDriveWindowTicks) windows.push_back(sum * kNsPerUs / kNsPerMs);
    }
    // A third without windows on either side gives no ratio, so the result can have fewer than
    // three entries; the caller checks for that.
    if (boatd.empty() || windows.empty()) continue;
    ratios.push_back(kit::summarize(boatd).median / kit::summarize(windows).median);
  }
  // With three entries the first is now the lowest, the second the median and the third the
  // highest.
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

// Writes the figures and table rows of one run and returns boatd's median window over the best
// bare loop's, or NaN if either is missing.
double report_window(const WindowRun& run, const std::string& key, const std::string& title) {
  gSection = 1;
  report_tick_figures(key, run.boatd);
  // A tick inside the handler's command writes moves one level write: the kit's one window.
  bool ticks_ok = !run.window_ticks.empty() && std::all_of(run.window_ticks.begin(), run.window_ticks.end(),
                                                           [](int n) { return kit::is_one_window(n); });
  kit::figure(key + "_windows", std::to_string(run.window_ticks.size()));
  // A run without any window counts as "not all", since the check above asks for at least one.
  kit::figure(key + "_windows_of_200_ticks", ticks_ok ? "all" : "not all");
  // The keys are built from the loop's name, so loops of different runs need different names, as
  // with slack_1ns and slack_1ns_loaded.
  for (size_t i = 0; i < run.loops.size(); ++i) report_tick_figures("loop_" + run.loops[i].name, run.loop_figures[i]);

  std::string best_label;
  const TickFigures* best = best_loop(run, &best_label);
  double ratio = NAN;
  if (run.boatd.available && best != nullptr) ratio = run.boatd.window_ms.median / best->window_ms.median;
  kit::figure(key + "_window_ratio", std::isnan(ratio) ? "n/a" : kit::fixed(ratio, 4));
  std::string thirds_cell;
  if (run.boatd.available && best != nullptr) {
    auto thirds = window_ratio_by_third(run, *best);
    if (thirds.size() == 3) {
      kit::figure(key + "_window_ratio_thirds_median", thirds[1], 4);
      kit::figure(key + "_window_ratio_thirds_spread", kit::fixed(thirds[0], 3) + "–" + kit::fixed(thirds[2], 3));
      thirds_cell = " (by thirds of the run: median " + kit::fixed(thirds[1], 3) + ", " + kit::fixed(thirds[0], 3) +
                    "–" + kit::fixed(thirds[2], 3) + ")";
    }
  }
  if (run.boatd.available && best != nullptr) {
    const std::string ticks = std::to_string(kDriveWindowTicks);
    // The goal allows boatd's median window to be 2 % longer than the best bare loop's: beside 212
    // ms it may be up to 216.24 ms.
    row({title + ": drive window of " + ticks + " ticks, median (max), " + std::to_string(run.window_ticks.size()) +
             " windows" +
             (ticks_ok ? ", each " + ticks + " level writes (one either way)"
                       : ", **not all of " + ticks + " level writes**"),
         window_cell(run.boatd.window_ms), "bare loop, " + best_label + ": " + window_cell(best->window_ms),
         kit::fixed(ratio, 3) + thirds_cell, goal_cell("≤ 1.02", ratio <= 1.02)});
    row({title + ": tick period, median / p99 / max", tick_cell(run.boatd.period_us),
         "bare loop, " + best_label + ": " + tick_cell(best->period_us),
         kit::fixed(run.boatd.period_us.p99 / best->period_us.p99, 3) + " (p99)", ""});
  }
  for (size_t i = 0; i < run.loops.size(); ++i) {
    const TickFigures& f = run.loop_figures[i];
    // The best loop is already in the rows above. It is recognised by its address, so f has to
    // stay a reference.
    if (!f.available || &f == best) continue;
    row({title + ": the same bare loop, " + run.loops[i].label, "",
         window_cell(f.window_ms) + "; tick " + tick_cell(f.period_us), "", ""});
  }
  return ratio;
}

}  // namespace

// Measures boatd under the ordinary policy, first idle and then under load, and returns the median
// tick period of the idle run in microseconds.
double measure_windows(Boat& boatd, kit::Client& publisher) {
  // The two loops differ only in timer slack, which shows how much of a window's length comes from
  // the kernel's freedom to delay a wake-up.
  std::vector<BareLoop> loops{bare_loop("default_slack", "default timer slack", {}),
                              bare_loop("slack_1ns", "timer slack 1 ns", {"--slack", "1"})};
  WindowRun window = measure_window(boatd, publisher, loops, 0, false);
  report_window(window, "boatd", "SCHED_OTHER");
  if (window.cyclictest)
    report_cyclictest(*window.cyclictest, "cyclictest", "SCHED_OTHER: wake-up latency of a 1 ms relative sleep",
                      "cyclictest, 2 threads, timer slack 1 ns");
  else
    kit::figure("cyclictest_median_us", "n/a");
  kit::write_tail(gOut + "/data/tick_boatd.dat", window.boatd.periods);
  for (size_t i = 0; i < window.loops.size(); ++i)
    kit::write_tail(gOut + "/data/tick_loop_" + window.loops[i].name + ".dat", window.loop_figures[i].periods);
  // The bare loop runs again under the same load, so the loaded ratio compares like with like and
  // not with the idle loop.
  WindowRun loaded = measure_window(
      boatd, publisher, {bare_loop("slack_1ns_loaded", "timer slack 1 ns, same load", {"--slack", "1"})}, 0, true);
  report_window(loaded, "boatd_loaded", "SCHED_OTHER, every core busy");
  return window.boatd.period_us.median;
}

// The same under SCHED_FIFO: what the service's real-time option gives.
void measure_windows_fifo(const kit::Broker& broker) {
  // Uses a boatd of its own, started with the FIFO priority, so the one that measure_windows() was
  // given is not touched.
  BoatdPlace place;
  place.fifo_priority = kFifoPriority;
  Boat boatd = start_boat("fifo", broker, true, place);
  auto publisher = make_publisher(broker);
  // The commands are tried only once boatd has connected. If either wait fails, nothing is
  // measured and the last branch writes its row instead.
  bool started_fifo = kit::wait_connected(boatd) && kit::wait_commands_taken(boatd, *publisher);
  if (started_fifo) {
    std::vector<BareLoop> loops{bare_loop("fifo", "SCHED_FIFO", {"--fifo", std::to_string(kFifoPriority)})};
    WindowRun window = measure_window(boatd, *publisher, loops, kFifoPriority, false);
    report_window(window, "boatd_fifo", "SCHED_FIFO " + std::to_string(kFifoPriority));
    if (window.cyclictest)
      report_cyclictest(*window.cyclictest, "cyclictest_fifo", "SCHED_FIFO: wake-up latency", "cyclictest, 2 threads");
    kit::write_tail(gOut + "/data/tick_boatd_fifo.dat", window.boatd.periods);
    if (!window.loop_figures.empty())
      kit::write_tail(gOut + "/data/tick_loop_fifo.dat", window.loop_figures[0].periods);
    // The busy threads have ordinary priority, so the scheduler puts boatd's and the bare loop's
    // SCHED_FIFO threads ahead of them. That is the difference to look for against the loaded run
    // under SCHED_OTHER.
    WindowRun loaded =
        measure_window(boatd, *publisher,
                       {bare_loop("fifo_loaded", "SCHED_FIFO, same load", {"--fifo", std::to_string(kFifoPriority)})},
                       kFifoPriority, true);
    report_window(loaded, "boatd_fifo_loaded", "SCHED_FIFO " + std::to_string(kFifoPriority) + ", every core busy");
  } else {
    kit::figure("boatd_fifo_window_median_ms", "not permitted");
    gSection = 1;
    row({"SCHED_FIFO", "not permitted on this machine", "", "", ""});
  }
  publisher.reset();
  // Reached on both paths, because boatd was started even if no measurement followed.
  stop_boat(boatd);
}

}  // namespace bench
