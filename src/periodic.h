// The one periodic loop of boatd's threads (the heartbeat, the pilot's steps,
// the service watch): fixed-rate steps on the monotonic clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// What the loop reads the time with and waits on; the real one is the
// monotonic clock and the stop flag, a test's can be stepped by hand.
struct LoopClock {
  int64_t (*now_ns)();
  // Until ns, the stop or *running turning false: true when the loop is to end.
  bool (*wait_until)(int64_t ns, const std::atomic<bool>* running);
};
extern const LoopClock kMonotonicLoop;

// Calls step(now_ns) every period_ns, the first a period from now, on
// absolute times so the period does not drift by each step's work, until the
// stop (or *running turning false), which ends a wait at once, or until step
// returns false. Woken a period or more late (a stall, a step that blocked):
// one step at once and the next a period after it, never the missed ones in
// a burst.
void run_periodic(int64_t period_ns, const std::function<bool(int64_t now_ns)>& step,
                  const std::atomic<bool>* running = nullptr, const LoopClock& clock = kMonotonicLoop);
