// The position sources by setting, and the wait they share: a file
// descriptor, a time, or a stop, whichever comes first.
#include "source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace {

// Made once, on first use; written by source_request_stop, read by source_wait.
int stop_fd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}
std::atomic<bool> gStopRequested{false};

}  // namespace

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
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd waits[2] = {{stop_fd(), POLLIN, 0}, {fd, events, 0}};
  int ready = 0;
  for (int wait_ms = timeout_ms;;) {
    if (gStopRequested.load()) return SourceWait::kStopped;
    ready = poll(waits, fd >= 0 ? 2 : 1, wait_ms);
    if (ready >= 0) break;
    if (errno != EINTR) return SourceWait::kFailed;
    // A signal is no event: the wait goes on for what is left of it.
    if (timeout_ms >= 0)
      wait_ms = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  }
  if (gStopRequested.load() || (waits[0].revents & POLLIN) != 0) return SourceWait::kStopped;
  if (ready == 0) return SourceWait::kTimeout;
  if (revents != nullptr) *revents = waits[1].revents;
  return SourceWait::kReady;
}

void source_request_stop() {
  gStopRequested.store(true);
  uint64_t one = 1;
  if (write(stop_fd(), &one, sizeof one) < 0) {
    // Already signalled (the counter is full) or no eventfd: the flag alone is seen at the next wait.
  }
}

void source_clear_stop() {
  uint64_t count = 0;
  while (read(stop_fd(), &count, sizeof count) > 0) {
  }
  gStopRequested.store(false);
}
