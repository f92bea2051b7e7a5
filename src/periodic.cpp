// The periodic loop and its policy after a late wake.
#include "periodic.h"

#include "clock.h"
#include "stop_flag.h"

const LoopClock kMonotonicLoop{monotonic_ns, stop_wait_until};

void run_periodic(int64_t period_ns, const std::function<bool(int64_t)>& step, const std::atomic<bool>* running,
                  const LoopClock& clock) {
  int64_t next = clock.now_ns();
  for (;;) {
    next += period_ns;
    // A stop during the wait ends the loop without another step.
    if (clock.wait_until(next, running)) return;
    const int64_t now = clock.now_ns();
    // With period 100 and a step due at 200, waking at 250 keeps 300 next; waking at 350 moves it
    // to 450.
    if (now - next >= period_ns) next = now;
    if (!step(now)) return;
  }
}
