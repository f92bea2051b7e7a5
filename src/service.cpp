// The service manager's side of boatd: readiness and the watchdog.
#include "service.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drive.h"
#include "periodic.h"

namespace {

// Start-up's phase, for the service watch: main sets them, the watch reads them.
std::atomic<bool> gWaitingForBroker{false};
std::atomic<bool> gServiceReady{false};

// The service manager's watchdog interval (WATCHDOG_USEC); when it sets none,
// the interval the start timeout is extended by while start-up waits for the broker.
constexpr uint64_t kDefaultServiceIntervalUsec = 1'000'000;
// Pings per watchdog interval: a check that finds a worker late costs one
// ping, and the manager still sees three more before the interval is out.
constexpr uint64_t kChecksPerInterval = 4;
// Written by start_service_watch before the watch thread exists.
uint64_t gServiceIntervalUsec = kDefaultServiceIntervalUsec;
bool gWatchdogEnabled = false;

// The network loop can be held by a long message, so the pings come from
// this thread of their own.
void* watch_service(void*) {
  const auto period_ns = static_cast<int64_t>(gServiceIntervalUsec / kChecksPerInterval * 1000);
  run_periodic(period_ns, [](int64_t) {
    if (!gServiceReady.load()) {
      // The first broker connect blocks start-up as long as TCP retries
      // (minutes to a host that drops it): that alone does not time it out.
      if (gWaitingForBroker.load())
        sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%llu", static_cast<unsigned long long>(gServiceIntervalUsec));
      return true;
    }
    if (!gWatchdogEnabled) return false;
    // A ping says that both workers have ticked since the one before.
    if (both_workers_ticked()) sd_notify(0, "WATCHDOG=1");
    return true;
  });
  return nullptr;
}

}  // namespace

void start_service_watch() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;  // not under systemd: nothing changes
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    gWatchdogEnabled = true;
    gServiceIntervalUsec = usec;
  }
  pthread_t watch;
  int error = pthread_create(&watch, nullptr, watch_service, nullptr);
  if (error != 0) {
    // Under a watchdog the manager then ends boatd: without pings it cannot see the workers.
    std::fprintf(stderr, "boatd: cannot start the service watchdog thread: %s\n", std::strerror(error));
    return;
  }
  pthread_detach(watch);
}

void service_waiting_for_broker(bool waiting) { gWaitingForBroker.store(waiting); }

void service_ready() {
  // Ready once the workers run; from here on the pings wait for their ticks.
  sd_notify(0, "READY=1");
  gServiceReady.store(true);
}

void service_stopping() { sd_notify(0, "STOPPING=1"); }
