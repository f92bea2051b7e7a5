// The boat's clocks: the receiver's UTC (its latest dated fix plus the fix's
// age), the system clock with the kernel's word on its synchronisation, and
// the monotonic clock.
#include "boat_clocks.h"

#include <sys/timex.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "clock.h"
#include "fixes.h"
#include "position.h"

namespace {

constexpr int64_t kMsPerS = 1000;

}  // namespace

BoatClocks read_boat_clocks() {
  BoatClocks clocks;
  clocks.monotonic_ms = monotonic_ms();
  Position fix;
  double age_s = 0;
  int64_t fix_ms = 0;
  if (latest_fix(&fix, &age_s) && utc_ms_from_iso(fix.time, &fix_ms)) {
    clocks.has_receiver = true;
    clocks.receiver_ms = fix_ms + std::llround(age_s * kMsPerS);
  }
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return clocks;
  clocks.system_ms = int64_t{now.tv_sec} * kMsPerS + now.tv_nsec / kNsPerMs;
  // Asks only (modes 0). TIME_ERROR: the kernel's clock is not synchronised,
  // as after a boot without a real-time clock before NTP has set it.
  timex state{};
  int status = adjtimex(&state);
  clocks.system_synchronised = status != -1 && status != TIME_ERROR && (state.status & STA_UNSYNC) == 0;
  return clocks;
}
