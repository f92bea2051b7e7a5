// The latest valid fix and when it came, under one lock.
#include "fixes.h"

#include <ctime>
#include <mutex>

namespace {

std::mutex gFixLock;
// Under gFixLock.
bool gHasFix = false;
Position gFix;
timespec gFixAt{};

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

}  // namespace

void fix_store(const Position& position) {
  timespec now = monotonic_now();
  std::lock_guard lock(gFixLock);
  gFix = position;
  gFixAt = now;
  // Nothing clears this again, so latest_fix returns a fix however old, with its age.
  gHasFix = true;
}

bool latest_fix(Position* position, double* age_s) {
  timespec now = monotonic_now();
  std::lock_guard lock(gFixLock);
  // Both outputs stay untouched here.
  if (!gHasFix) return false;
  if (position != nullptr) *position = gFix;
  // The nanosecond difference may be negative: stored at 10.9 s and read at 12.1 s, it gives 2 -
  // 0.8 = 1.2 s.
  if (age_s != nullptr)
    *age_s = static_cast<double>(now.tv_sec - gFixAt.tv_sec) + static_cast<double>(now.tv_nsec - gFixAt.tv_nsec) / 1e9;
  return true;
}
