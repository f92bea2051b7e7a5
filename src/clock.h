// boatd's one monotonic clock: windows, timeouts, periods, ages and traces.
// Header only, so the GPIO stand-in, the kit and the simulator read it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kNsPerMs = 1'000'000;

// CLOCK_MONOTONIC: for the waits that take a std::chrono time (a condition
// variable's, the cadence of the serial source).
using MonotonicClock = std::chrono::steady_clock;

inline int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now().time_since_epoch()).count();
}
inline double monotonic_s() { return static_cast<double>(monotonic_ns()) / kNsPerSecond; }
// Whole seconds, for the quiet period after start.
inline time_t monotonic_seconds() { return static_cast<time_t>(monotonic_ns() / kNsPerSecond); }
inline int64_t monotonic_ms() { return monotonic_ns() / kNsPerMs; }
// The clock's time of ns, for a std::chrono wait.
inline MonotonicClock::time_point monotonic_at(int64_t ns) {
  return MonotonicClock::time_point(std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::nanoseconds(ns)));
}
