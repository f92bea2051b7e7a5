// The position sources by setting, and the wait they share: a file
// descriptor, a time, or a stop, whichever comes first.
#include "source.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "clock.h"
#include "stop_flag.h"

const PositionSource& source_for(GnssSource source) {
  switch (source) {
    case GnssSource::Gpsd:
      return kGpsdSource;
    case GnssSource::Serial:
      break;
  }
  return kSerialSource;
}

SourceWait source_wait(int fd, short events, int timeout_ms, short* revents) {
  const int64_t deadline_ns = monotonic_ns() + int64_t{timeout_ms} * kNsPerMs;
  pollfd waits[2] = {{stop_fd(), POLLIN, 0}, {fd, events, 0}};
  int ready = 0;
  for (int wait_ms = timeout_ms;;) {
    if (stop_requested()) return SourceWait::kStopped;
    ready = poll(waits, fd >= 0 ? 2 : 1, wait_ms);
    if (ready >= 0) break;
    if (errno != EINTR) return SourceWait::kFailed;
    // A signal is no event: the wait goes on for what is left of it.
    if (timeout_ms >= 0)
      wait_ms = static_cast<int>(std::max<int64_t>(0, (deadline_ns - monotonic_ns() + kNsPerMs - 1) / kNsPerMs));
  }
  if (stop_requested() || (waits[0].revents & POLLIN) != 0) return SourceWait::kStopped;
  if (ready == 0) return SourceWait::kTimeout;
  if (revents != nullptr) *revents = waits[1].revents;
  return SourceWait::kReady;
}

void source_request_stop() { stop_raise(); }

void source_clear_stop() { stop_clear(); }
