// The stop flag, its wait and its descriptor.
#include "stop_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "clock.h"

namespace {

std::atomic<bool> gStopRaised{false};
// Never destroyed: a thread still in a wait may meet them while the process ends.
std::mutex& gWaitLock = *new std::mutex;
std::condition_variable& gWaitWake = *new std::condition_variable;

}  // namespace

int stop_fd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void stop_raise() {
  {
    std::lock_guard lock(gWaitLock);
    gStopRaised.store(true);
  }
  gWaitWake.notify_all();
  uint64_t one = 1;
  if (stop_fd() >= 0 && write(stop_fd(), &one, sizeof one) < 0) {
    // Already signalled (the counter is full): the flag alone is seen at the next wait.
  }
}

bool stop_requested() { return gStopRaised.load(); }

bool stop_wait_until(int64_t deadline_ns, const std::atomic<bool>* running) {
  auto ends = [running] { return gStopRaised.load() || (running != nullptr && !running->load()); };
  std::unique_lock lock(gWaitLock);
  return gWaitWake.wait_until(lock, monotonic_at(deadline_ns), ends);
}

void stop_wake() {
  { std::lock_guard lock(gWaitLock); }  // a wait between its look and its sleep sees the flag
  gWaitWake.notify_all();
}

void stop_clear() {
  uint64_t count = 0;
  while (stop_fd() >= 0 && read(stop_fd(), &count, sizeof count) > 0) {
  }
  std::lock_guard lock(gWaitLock);
  gStopRaised.store(false);
}
