// Position: the lag from a $GNRMC sentence written into the GNSS port to its
// latitude at a subscriber, and how many sentences the reader takes at the
// line's full rate and with the port never empty.
#include <map>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {

namespace {

// The part number goes into each sentence and is handed back to latitudes() and positions(), so a
// late arrival from one measurement is not counted in the next.
constexpr int kLagPart = 10;
constexpr int kLineRatePart = 20;
constexpr int kFlatOutPart = 30;

// The result of one offer_sentences() run. received counts distinct sentences, repeats going to
// duplicates, and seconds covers the writing alone, not the wait for the reader afterwards.
struct RateRun {
  int written = 0;
  int received = 0;
  int duplicates = 0;
  double seconds = 0;
  size_t sentence_bytes = 0;
};

// Sentences offered for a while, either at the line's rate (paced) or as fast
// as the port takes them; then waits until the reader has taken what it can.
RateRun offer_sentences(Boat& boatd, kit::Client& sub, int part, bool paced) {
  RateRun run;
  // Drops what reached the subscriber before this run, so arrivals starts empty.
  sub.take();
  run.sentence_bytes = gnrmc_sentence(part, 0).size();
  const double seconds = gPlan.line_rate_seconds;
  int64_t start = kit::now_ns();
  int64_t end = start + static_cast<int64_t>(seconds * kNsPerS);
  double bytes = 0;
  for (int i = 0;; ++i) {
    // The due time comes from the bytes sent so far, not from the last write, so a late wake-up
    // does not slow the whole run. If the line carried 960 characters a second, ten sentences of
    // 72 bytes would put the eleventh at 720 / 960 = 0.75 s.
    if (paced) kit::sleep_until_ns(start + static_cast<int64_t>(bytes / kLineCharsPerSecond * kNsPerS));
    if (kit::now_ns() >= end) break;
    std::string sentence = gnrmc_sentence(part, i);
    // The deadline is the end of the run: a port with no room by then ends the loop, and that
    // sentence is left out of written, so it cannot count as lost.
    if (!kit::write_port(boatd.pty, sentence, end)) break;
    bytes += static_cast<double>(sentence.size());
    run.written = i + 1;
  }
  // Taken before the wait below, so the time spent waiting for stragglers does not lower the
  // rates.
  run.seconds = (kit::now_ns() - start) / kNsPerS;
  std::vector<kit::Message> arrivals;
  int stable_polls = 0;
  size_t last = 0;
  // Done when everything written came, or nothing more came for two polls.
  kit::wait_for(
      [&] {
        // take() hands over only what is new, so the messages are gathered and the whole list is
        // searched again at each poll.
        auto more = sub.take();
        arrivals.insert(arrivals.end(), more.begin(), more.end());
        size_t now = latitudes(arrivals, part, nullptr).size();
        // Counts polls in a row without a new latitude. The 0.05 below is the 50 ms between polls:
        // with kPollSeconds at 3 the limit is 6.5 s, about 130 such polls. Change both together.
        stable_polls = now == last ? stable_polls + 1 : 0;
        last = now;
        return static_cast<int>(now) >= run.written || stable_polls * 0.05 > 2 * kPollSeconds + 0.5;
      },
      std::chrono::milliseconds(static_cast<int>(kPollSeconds * 1000) * 4), 50ms);
  // Repeats are counted once here, over the full list; the polls above pass nullptr.
  run.received = static_cast<int>(latitudes(arrivals, part, &run.duplicates).size());
  return run;
}

}  // namespace

// Sentences at 1 a second; the lag from each write into the port to its latitude at the subscriber.
void measure_position_lag(Boat& boatd, kit::Client& sub) {
  gSection = 5;
  sub.take();
  const int n = gPlan.lag_sentences;
  std::vector<int64_t> written(static_cast<size_t>(n));
  int64_t start = kit::now_ns();
  for (int i = 0; i < n; ++i) {
    // Each sentence has its own time counted from start, so a slow write does not push back those
    // after it.
    kit::sleep_until_ns(start + int64_t{i} * 1'000'000'000);
    // Stamped before the write, so the lag includes the time the port needs to take the sentence.
    written[static_cast<size_t>(i)] = kit::now_ns();
    kit::write_port(boatd.pty, gnrmc_sentence(kLagPart, i), kit::now_ns() + 1'000'000'000);
  }
  std::map<int, int64_t> seen;
  int duplicates = 0;
  std::vector<kit::Message> arrivals;
  // Each is read by boatd's reader, then published: waits for both.
  const int read = wait_read_by_boatd(boatd, kLagPart, n);
  // Waits only for the sentences boatd has read, so one that never got that far does not use up
  // the whole timeout. With kPollSeconds at 3 the timeout is 7 s.
  kit::wait_for(
      [&] {
        auto more = sub.take();
        arrivals.insert(arrivals.end(), more.begin(), more.end());
        seen = latitudes(arrivals, kLagPart, nullptr);
        return static_cast<int>(seen.size()) >= read &&
               static_cast<int>(positions(arrivals, kLagPart, true, nullptr).size()) >= read;
      },
      std::chrono::milliseconds(static_cast<int>(kPollSeconds * 1000) * 2 + 1000), 20ms);
  latitudes(arrivals, kLagPart, &duplicates);
  auto longitudes = positions(arrivals, kLagPart, true, nullptr);
  std::vector<double> lags, pair_gaps;
  for (auto [index, at] : seen) {
    // Keeps an index beyond this run from reading past the end of written.
    if (index >= n) continue;
    lags.push_back((at - written[static_cast<size_t>(index)]) / kNsPerS);
    // A latitude without its longitude still counts for the lag; it only gives no gap.
    if (auto lon = longitudes.find(index); lon != longitudes.end()) pair_gaps.push_back((lon->second - at) / kNsPerUs);
  }
  auto s = kit::summarize(lags);
  auto gap = kit::summarize(pair_gaps);
  bool ok = !lags.empty() && !pair_gaps.empty();
  kit::figure("position_lag_sentences", std::to_string(n));
  kit::figure("position_lag_received", std::to_string(lags.size()));
  kit::figure("position_lag_read_by_boatd", std::to_string(read));
  kit::figure("position_lag_median_s", ok ? kit::fixed(s.median, 3) : "n/a");
  kit::figure("position_lag_max_s", ok ? kit::fixed(s.max, 3) : "n/a");
  kit::figure("position_lag_duplicates", std::to_string(duplicates));
  kit::figure("position_longitude_after_latitude_median_us", ok ? kit::fixed(gap.median, 0) : "n/a");
  kit::figure("position_longitude_after_latitude_max_us", ok ? kit::fixed(gap.max, 0) : "n/a");
  if (!ok) {
    row({"Position lag at 1 sentence/s", "**no latitude arrived**",
         "poll interval " + kit::fixed(kPollSeconds, 0) + " s", "", ""});
    return;
  }
  // Loss is judged against the n sentences sent, not the number boatd read, so one lost before the
  // reader counts too.
  bool all = static_cast<int>(lags.size()) == n;
  row({"Position lag, $GNRMC written into the port → latitude at a subscriber, median (max); " + std::to_string(n) +
           " sentences at 1/s" + (all ? "" : ", **" + std::to_string(n - static_cast<int>(lags.size())) + " lost**"),
       kit::fixed(s.median, 2) + " s (" + kit::fixed(s.max, 2) + ")",
       "reader's poll interval: " + kit::fixed(kPollSeconds, 0) + " s",
       kit::fixed(s.max / kPollSeconds, 3) + " (max ÷ poll)",
       goal_cell("≤ 1, none lost", all && s.max <= kPollSeconds)});
  row({"Position: its longitude after its latitude at the subscriber (two publishes back to back), median (max)",
       kit::fixed(gap.median, 0) + " µs (" + kit::fixed(gap.max, 0) + ")", "", "", ""});
}

// Runs the paced load first, then the unpaced one, each with its own part number. Only the paced
// run has a goal, since only there does the line set a limit to compare with.
void measure_position_rate(Boat& boatd, kit::Client& sub) {
  gSection = 5;
  RateRun line = offer_sentences(boatd, sub, kLineRatePart, true);
  RateRun flat = offer_sentences(boatd, sub, kFlatOutPart, false);
  // Both rates are divided by the same writing time, so taken / offered equals received / written.
  double offered = line.written / line.seconds;
  double taken = line.received / line.seconds;
  int lost = line.written - line.received;
  kit::figure("position_line_rate_offered_per_s", offered, 2);
  kit::figure("position_line_rate_taken_per_s", taken, 2);
  kit::figure("position_line_rate_lost", std::to_string(lost));
  kit::figure("position_line_rate_duplicates", std::to_string(line.duplicates));
  double flat_rate = flat.received / flat.seconds;
  kit::figure("position_flat_out_taken_per_s", flat_rate, 1);
  kit::figure("position_flat_out_lost", std::to_string(flat.written - flat.received));
  // The most the line could carry, taking the first sentence's length for all: at 960 characters a
  // second and 72 bytes, 13.33 sentences a second.
  double line_limit = kLineCharsPerSecond / static_cast<double>(line.sentence_bytes);
  // The goal also asks for at least one arrival, because a run that wrote nothing has zero lost as
  // well.
  row({"Position at full speed: $GNRMC sentences (" + std::to_string(line.sentence_bytes) +
           " bytes) back to back at 9600 baud for " + kit::fixed(line.seconds, 0) + " s",
       kit::fixed(taken, 2) + " sentences/s, " + std::to_string(lost) + " lost",
       "the line: " + kit::fixed(line_limit, 2) + " sentences/s", kit::fixed(taken / line_limit, 3),
       goal_cell("1, none lost", lost == 0 && line.received > 0)});
  row({"Position, port never empty (the writer waits for room in the pseudo-terminal)",
       kit::fixed(flat_rate, 1) + " sentences/s, " + std::to_string(flat.written - flat.received) + " lost", "", "",
       ""});
}

}  // namespace bench
