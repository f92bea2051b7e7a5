// libFuzzer target: the pilot's state file read back from arbitrary text. A
// state it takes keeps the bounds a restart relies on, and comes through
// its own encoding again unchanged.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pilot_state.h"
#include "position.h"

namespace {

// The clocks of the read: within the boot of the seeds, an hour after their write.
const StateClock kNow{10000, 1'800'000'000, "seed-boot"};

// The standard error that the run started with: -close_fd_mask closes the
// target's own.
int gReportFd = STDERR_FILENO;

// A broken invariant is a finding: abort, so libFuzzer saves the input.
void require(bool holds, const char* what) {
  if (holds) return;
  dprintf(gReportFd, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gReportFd = dup(STDERR_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  PilotMemory memory;
  std::string why;
  if (!decode_pilot_state(text, kNow, &memory, &why)) {
    require(!why.empty(), "a refusal without a reason");
    return 0;
  }
  require(!memory.has_home || on_earth(memory.home.latitude, memory.home.longitude), "home off the earth");
  require(memory.track.points.size() <= kTrackMaxPoints, "more track points than the bound");
  double previous = -INFINITY;
  for (const TrackPoint& point : memory.track.points) {
    require(on_earth(point.point.latitude, point.point.longitude), "a track point off the earth");
    require(std::isfinite(point.t_s) && point.t_s <= kNow.mono_s, "a track point from the future");
    require(kNow.mono_s - point.t_s <= kTrackSpanS, "a track point older than the span");
    require(point.t_s >= previous, "track points out of order");
    previous = point.t_s;
  }
  PilotMemory again;
  require(decode_pilot_state(encode_pilot_state(memory, kNow), kNow, &again, &why), "its own encoding refused");
  require(again.has_home == memory.has_home && again.track.points.size() == memory.track.points.size(),
          "its own encoding changed it");
  return 0;
}
