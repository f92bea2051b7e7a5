// The check of a pilot request's id and sent time, and the bounded memory of
// the ids taken.
#include "request_guard.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kMsPerS = 1000;
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int kLastMonth = 12;
constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kLastSecond = 60;  // a leap second
constexpr int kLineChars = 200;

// Refuses blanks, control characters and bytes above '~'. A byte of 0x80 or more fails whether
// char is signed (below ' ') or unsigned (above '~').
bool id_ok(const char* id) {
  if (id == nullptr) return false;
  size_t length = std::strlen(id);
  if (length == 0 || length > kRequestIdMaxChars) return false;
  for (size_t i = 0; i < length; ++i)
    if (id[i] <= ' ' || id[i] > '~') return false;
  return true;
}

// kNone would fall through to the system clock, so callers rule it out first.
int64_t now_by(BoatClock clock, const BoatClocks& clocks) {
  return clock == BoatClock::kReceiver ? clocks.receiver_ms : clocks.system_ms;
}

// An entry goes once its time is over by the monotonic clock and, when a UTC
// is known, its sent time is stale by it too: a UTC that steps back (the
// system clock, then the receiver's) keeps it until a copy would be stale.
void forget_old(RequestMemory* memory, const BoatClocks& clocks, BoatClock clock) {
  // Packs the entries that stay to the front in their order. Slots from count on may still hold
  // old ids, so readers must stop at count.
  size_t kept = 0;
  for (size_t i = 0; i < memory->count; ++i) {
    RequestMemory::Entry& entry = memory->entries[i];
    // A request sent 5 s ahead turns stale just past 25 s after it was taken, inside the 26 s it
    // is remembered.
    bool over = clocks.monotonic_ms - entry.taken_ms >= kRequestMemoryMs &&
                (clock == BoatClock::kNone || now_by(clock, clocks) - entry.sent_ms > kRequestMaxAgeMs);
    if (over) continue;
    if (kept != i) std::swap(memory->entries[kept], entry);
    ++kept;
  }
  memory->count = kept;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so a leap day falls at its end and shifts no later month.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

BoatClock chosen_clock(const BoatClocks& clocks) {
  if (clocks.has_receiver) return BoatClock::kReceiver;
  if (clocks.system_synchronised) return BoatClock::kSystem;
  return BoatClock::kNone;
}

}  // namespace

RequestCheck request_check(RequestMemory* memory, const char* id, const double* sent_ms, const BoatClocks& clocks) {
  RequestCheck check;
  check.clock = chosen_clock(clocks);
  // Runs before the checks, so even a refused request frees the places of ids whose time is over.
  forget_old(memory, clocks, check.clock);
  // The verdict is still its default, kNoId.
  if (!id_ok(id)) return check;
  // NaN, infinities and out-of-range values must go here: converting them to int64_t below could
  // be undefined.
  if (sent_ms == nullptr || !std::isfinite(*sent_ms) || *sent_ms < kRequestSentMinMs || *sent_ms > kRequestSentMaxMs) {
    check.verdict = RequestVerdict::kNoSent;
    return check;
  }
  if (check.clock == BoatClock::kNone) {
    check.verdict = RequestVerdict::kNoClock;
    return check;
  }
  const auto sent = static_cast<int64_t>(*sent_ms);
  check.age_ms = now_by(check.clock, clocks) - sent;
  // Both bounds are inclusive: an age of 20000 ms passes and 20001 is stale; -5000 passes and
  // -5001 is ahead.
  if (check.age_ms > kRequestMaxAgeMs) {
    check.verdict = RequestVerdict::kStale;
    return check;
  }
  if (-check.age_ms > kRequestMaxAheadMs) {
    check.verdict = RequestVerdict::kAhead;
    return check;
  }
  // Looked up before the test for room, so a copy is reported as a repeat even when the memory is
  // full.
  for (size_t i = 0; i < memory->count; ++i) {
    if (memory->entries[i].id == id) {
      check.verdict = RequestVerdict::kRepeat;
      return check;
    }
  }
  if (memory->count == memory->entries.size()) {
    check.verdict = RequestVerdict::kFull;
    return check;
  }
  // An id is stored on this path alone, so a refused request may come again under the same id.
  memory->entries[memory->count++] = RequestMemory::Entry{id, sent, clocks.monotonic_ms};
  check.verdict = RequestVerdict::kTake;
  return check;
}

std::string request_check_line(const RequestCheck& check, const char* id) {
  // With no clock this names the system clock, but the verdicts that print it are reached with a
  // clock chosen.
  const char* clock = check.clock == BoatClock::kReceiver ? "the receiver's UTC" : "the system clock";
  const double age_s = static_cast<double>(check.age_ms) / kMsPerS;
  char line[kLineChars];
  switch (check.verdict) {
    case RequestVerdict::kTake:
      // Empty, as a request taken has no line to print.
      return "";
    case RequestVerdict::kNoId:
      std::snprintf(line, sizeof line, "boatd: pilot request refused: id must be a text of 1 to %zu characters\n",
                    kRequestIdMaxChars);
      break;
    case RequestVerdict::kNoSent:
      std::snprintf(line, sizeof line, "boatd: pilot request refused: sent must be Unix time in ms\n");
      break;
    case RequestVerdict::kNoClock:
      std::snprintf(line, sizeof line,
                    "boatd: pilot request refused: no clock to check its age by: no fix with a date, and the "
                    "system clock is not synchronised\n");
      break;
    case RequestVerdict::kStale:
      std::snprintf(line, sizeof line, "boatd: pilot request refused: sent %.1f s ago by %s, more than %.0f s\n", age_s,
                    clock, static_cast<double>(kRequestMaxAgeMs) / kMsPerS);
      break;
    case RequestVerdict::kAhead:
      std::snprintf(line, sizeof line,
                    "boatd: pilot request refused: sent %.1f s ahead of %s, more than %.0f s: is the sender's "
                    "clock right?\n",
                    -age_s, clock, static_cast<double>(kRequestMaxAheadMs) / kMsPerS);
      break;
    case RequestVerdict::kRepeat:
      std::snprintf(line, sizeof line, "boatd: pilot request dropped: id %s was taken already\n", id);
      break;
    case RequestVerdict::kFull:
      std::snprintf(line, sizeof line,
                    "boatd: pilot request refused: %zu requests taken within %.0f s, no room to remember another\n",
                    kRequestsRemembered, static_cast<double>(kRequestMemoryMs) / kMsPerS);
      break;
  }
  return line;
}

// Writes *ms only on success; on false the caller's value is untouched.
bool utc_ms_from_iso(const std::string& text, int64_t* ms) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores the characters read without counting as a field. Requiring 19 refuses shortened
  // fields such as "2026-1-2T3:4:5".
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
          6 ||
      used != 19)
    return false;
  // The month is tested before days_in_month uses it. A second of 60 is let through and counts as
  // the first of the next minute.
  if (month < 1 || month > kLastMonth || day < 1 || day > days_in_month(year, month) || hour > kLastHour ||
      minute > kLastMinute || second > kLastSecond || hour < 0 || minute < 0 || second < 0)
    return false;
  // The fraction: digits after a point, then the Z.
  size_t at = static_cast<size_t>(used);
  double fraction = 0, scale = 0.1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t digits = 0;
    // Each digit weighs a tenth of the one before: ".25" gives 2 * 0.1 + 5 * 0.01, so 250 ms. A
    // fraction that rounds up to 1000 ms carries into the next second through the sum.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits, scale /= 10)
      fraction += (text[at] - '0') * scale;
    // A point with no digit after it is refused.
    if (digits == 0) return false;
  }
  // The Z must be the last character. Text that ends before it fails the length test first, so
  // text[at] is not read past the end.
  if (at + 1 != text.size() || text[at] != 'Z') return false;
  *ms = days_from_civil(year, month, day) * kMsPerDay +
        ((int64_t{hour} * 60 + minute) * 60 + second) * static_cast<int64_t>(kMsPerS) +
        static_cast<int64_t>(std::llround(fraction * kMsPerS));
  return true;
}
