// The latest valid fix, kept under one lock for the units that read it.
#include "fixes.h"

#include <chrono>
#include <mutex>

namespace {

std::mutex gLatestLock;
// Guarded by gLatestLock: written by the GNSS reader, read by the pilot and the heartbeat.
bool gHasLatest = false;
Position gLatest;
std::chrono::steady_clock::time_point gLatestAt;

}  // namespace

void fix_store(const Position& position) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(gLatestLock);
  gLatest = position;
  gLatestAt = now;
  gHasLatest = true;
}

bool latest_fix(Position* position, double* age_s) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(gLatestLock);
  if (!gHasLatest) return false;
  if (position != nullptr) *position = gLatest;
  if (age_s != nullptr) *age_s = std::chrono::duration<double>(now - gLatestAt).count();
  return true;
}
