// The latest valid fix, kept under one lock for the units that read it, and
// the good stretch of fixes that the pilot starts on.
#include "fixes.h"

#include <chrono>
#include <mutex>

#include "clock.h"
#include "settings.h"

namespace {

using Clock = MonotonicClock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

FixGate built_in_gate() {
  PilotSettings pilot;
  return {pilot.min_satellites, pilot.max_hdop, pilot.good_fix_s, pilot.fix_timeout};
}

std::mutex gLatestLock;
// Guarded by gLatestLock: written by the GNSS reader, read by the pilot and the heartbeat.
bool gHasLatest = false;
Position gLatest;
Clock::time_point gLatestAt;
unsigned long long gLatestNumber = 0;  // one more for each fix kept
// Guarded by gLatestLock: the gate, written by the pilot; whether the latest
// fix is good, and since when the fixes have been good without a break.
FixGate gGate = built_in_gate();
bool gGood = false;
Clock::time_point gGoodSince;

}  // namespace

void fix_gate(const FixGate& gate) {
  std::lock_guard<std::mutex> hold(gLatestLock);
  gGate = gate;
  gGood = false;
}

bool fix_store(const Position& position) {
  auto now = Clock::now();
  std::lock_guard<std::mutex> hold(gLatestLock);
  bool good = quality_good(position, gGate.min_satellites, gGate.max_hdop);
  bool unbroken = gGood && gHasLatest && seconds_between(gLatestAt, now) <= gGate.max_gap_s;
  if (good && !unbroken) gGoodSince = now;
  gGood = good;
  gLatest = position;
  gLatestAt = now;
  ++gLatestNumber;
  gHasLatest = true;
  return good && seconds_between(gGoodSince, now) >= gGate.good_for_s;
}

void fix_requalify(const Position& quality) {
  std::lock_guard<std::mutex> hold(gLatestLock);
  if (!gHasLatest) return;
  gLatest.quality = quality.quality;
  gLatest.has_satellites = quality.has_satellites;
  gLatest.satellites = quality.satellites;
  gLatest.has_hdop = quality.has_hdop;
  gLatest.hdop = quality.hdop;
  bool good = quality_good(gLatest, gGate.min_satellites, gGate.max_hdop);
  if (good && !gGood) gGoodSince = gLatestAt;  // the stretch starts at this fix
  gGood = good;
}

bool latest_fix(Position* position, double* age_s, double* good_s, unsigned long long* number) {
  auto now = Clock::now();
  std::lock_guard<std::mutex> hold(gLatestLock);
  if (!gHasLatest) return false;
  if (position != nullptr) *position = gLatest;
  if (age_s != nullptr) *age_s = seconds_between(gLatestAt, now);
  if (good_s != nullptr) *good_s = gGood ? seconds_between(gGoodSince, now) : -1;
  if (number != nullptr) *number = gLatestNumber;
  return true;
}
