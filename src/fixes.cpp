// The latest valid fix, kept under a lock with the moment it came.
#include "fixes.h"

#include <chrono>
#include <mutex>

namespace {

std::mutex gFixLock;
bool gHasFix = false;                             // under gFixLock
Position gFix;                                    // under gFixLock
std::chrono::steady_clock::time_point gReceived;  // under gFixLock

}  // namespace

void fix_store(const Position& position) {
  std::lock_guard lock(gFixLock);
  gFix = position;
  gReceived = std::chrono::steady_clock::now();
  gHasFix = true;
}

bool latest_fix(Position* position, double* age_s) {
  std::lock_guard lock(gFixLock);
  if (!gHasFix) return false;
  *position = gFix;
  *age_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - gReceived).count();
  return true;
}
