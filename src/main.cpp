// boatd: start-up, the GPS reader's entry, the service watch and the orderly stop.
#include "main.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "commands.h"
#include "drive.h"
#include "gpio.h"
#include "ip.h"
#include "mqttjson.h"
#include "pin.h"
#include "serial.h"

namespace {

// Set by the stop thread on SIGINT or SIGTERM.
std::atomic<bool> gStopRequested{false};
// Set by main once the network loop has returned.
std::atomic<bool> gLoopEnded{false};
pthread_t gMainThread;

constexpr int kWakeSignal = SIGUSR1;
constexpr int kWakeIntervalMs = 50;
constexpr timespec kWakeInterval{0, kWakeIntervalMs * 1'000'000L};
constexpr int kOfflineAckPollMs = 5;
constexpr timespec kOfflineAckPoll{0, kOfflineAckPollMs * 1'000'000L};
// The whole stop, from the signal to the end of the process: the workers'
// wait and the broker's "offline" take a little over a second at most; what
// else may hold main (a host name lookup in a reconnect that a dead name
// server stretches to many seconds) is cut off here, far inside the
// service's 10 s stop timeout.
constexpr int kStopDeadlineMs = 5000;
// Start-up's phase, for the service watch: main sets them, the watch reads them.
std::atomic<bool> gWaitingForBroker{false};
std::atomic<bool> gServiceReady{false};

// The service manager's watchdog interval (WATCHDOG_USEC); when it sets none,
// the interval the start timeout is extended by while start-up waits for the broker.
constexpr uint64_t kDefaultServiceIntervalUsec = 1'000'000;
// Pings per watchdog interval: a check that finds a worker late costs one
// ping, and the manager still sees three more before the interval is out.
constexpr uint64_t kChecksPerInterval = 4;
uint64_t gServiceIntervalUsec = kDefaultServiceIntervalUsec;
bool gWatchdogEnabled = false;

void ignore_wake(int) {}

timespec after(timespec time, uint64_t usec) {
  uint64_t ns = static_cast<uint64_t>(time.tv_nsec) + usec % 1'000'000 * 1000;
  time.tv_sec += static_cast<time_t>(usec / 1'000'000 + ns / 1'000'000'000);
  time.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return time;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Under systemd only (NOTIFY_SOCKET set). The network loop can be held by a
// long message, so the pings come from this thread of their own.
void* watch_service(void*) {
  const uint64_t period_usec = gServiceIntervalUsec / kChecksPerInterval;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next = after(next, period_usec);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (earlier(after(next, period_usec), now)) next = now;  // woken late: no burst to catch up
    if (!gServiceReady.load()) {
      // The first broker connect blocks start-up as long as TCP retries
      // (minutes to a host that drops it): that alone does not time it out.
      if (gWaitingForBroker.load())
        sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%llu", static_cast<unsigned long long>(gServiceIntervalUsec));
      continue;
    }
    if (!gWatchdogEnabled) return nullptr;
    // A ping says that both workers have ticked since the one before.
    if (both_workers_ticked()) sd_notify(0, "WATCHDOG=1");
  }
}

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

// True when a write to the console would not block now (a full pipe to a
// stalled journal would), without changing how others share it.
bool console_ready(int console) {
  pollfd ready{console, POLLOUT, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// Ends the process now, from the stop thread: the line and what standard
// output holds are written if the console takes them at once.
[[noreturn]] void end_now(const char* line) {
  if (console_ready(STDERR_FILENO)) {
    ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
    (void)ignored;
  }
  if (console_ready(STDOUT_FILENO) && ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  _exit(1);
}

// SIGINT and SIGTERM are blocked in every thread and taken here, so the stop
// can use the MQTT client (nothing of it is safe in a signal handler).
void* stop_on_signal(void* signals) {
  int signal_number = 0;
  while (sigwait(static_cast<sigset_t*>(signals), &signal_number) != 0) {
  }
  timespec signalled{};
  clock_gettime(CLOCK_MONOTONIC, &signalled);
  const timespec deadline = after(signalled, uint64_t{kStopDeadlineMs} * 1000);
  char too_late[64];
  std::snprintf(too_late, sizeof too_late, "boatd: the stop did not end within %d ms; ending now\n", kStopDeadlineMs);
  gStopRequested.store(true);
  // The motors first: no command that still arrives reaches them, and a
  // stalled worker holds up nothing (main's end finds them stopped).
  stop_workers();
  if (mqtt_stop()) {
    // The network loop ends once the broker has acknowledged "offline"; a
    // broker that does not answer gets the DISCONNECT anyway.
    for (int waited = 0; waited < kOfflineAckWaitMs && !gLoopEnded.load(); waited += kOfflineAckPollMs)
      nanosleep(&kOfflineAckPoll, nullptr);
    if (!gLoopEnded.load()) mqtt_disconnect();
  }
  // While the broker is away the loop sleeps between reconnect attempts;
  // interrupt that sleep so it sees the stop now, not at its next attempt.
  // main ends the process; past the deadline this thread does.
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!earlier(now, deadline)) end_now(too_late);
    if (!gLoopEnded.load()) pthread_kill(gMainThread, kWakeSignal);
    nanosleep(&kWakeInterval, nullptr);
  }
}

void start_thread(pthread_t* thread, void* (*entry)(void*)) {
  int error = pthread_create(thread, nullptr, entry, nullptr);
  if (error != 0) {
    std::fprintf(stderr, "Failed to create thread 1: %s\n", std::strerror(error));
    _exit(1);
  }
}

}  // namespace

void* usar_Receive(void*) {
  std::printf("serial receive runing");
  std::fflush(stdout);
  serial_Receive();
  return nullptr;
}

int main() {
  gStart = time(nullptr);
  gStartMonotonic = monotonic_seconds();
  // Standard output is flushed at the end of each event that prints (a start-up
  // step, a message, a sentence), so a pipe or the journal gets the texts as
  // they happen, each event's lines in one write rather than one per line.
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

  // A write to a broker that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  gMainThread = pthread_self();
  struct sigaction wake {};
  wake.sa_handler = ignore_wake;  // no SA_RESTART: the wake interrupts the loop's wait
  sigaction(kWakeSignal, &wake, nullptr);
  static sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  pthread_t stopper;
  if (pthread_create(&stopper, nullptr, stop_on_signal, &stop_signals) == 0) pthread_detach(stopper);
  start_service_watch();

  mosquitto_lib_init();
  BrokerSettings broker;
  if (!read_broker_settings(BOATD_CONFIG_FILE, &broker)) {
    mosquitto_lib_cleanup();
    return 1;
  }
  gWaitingForBroker.store(true);
  BrokerLink link = mqtt_Init(broker);
  gWaitingForBroker.store(false);
  if (link == BrokerLink::kNone) {
    // A boat without a broker takes no command and reports nothing: a failure
    // for the service manager to show (and to start boatd again), not a boat
    // that seems to run. Its reason is on standard error already.
    mosquitto_lib_cleanup();
    return 1;
  }
  serial_Init();
  ipaddr();
  mqtt_set_address(ip_address);
  std::fflush(stdout);
  mqtt_wirte(ip_address);

  if (wiringPiSetup() == -1) {
    std::printf("pin set fail\n");
    std::fflush(stdout);
    _exit(1);
  }
  setinit();
  std::fflush(stdout);
  setup_pwm_pins();

  if (int error = start_workers(); error != 0) {
    std::fprintf(stderr, "Failed to create thread 1: %s\n", std::strerror(error));
    _exit(1);
  }
  pthread_t reader;
  start_thread(&reader, usar_Receive);
  // Ready once the workers run; from here on the pings wait for their ticks.
  sd_notify(0, "READY=1");
  gServiceReady.store(true);

  if (!gStopRequested.load()) mqtt_loop();
  gLoopEnded.store(true);
  sd_notify(0, "STOPPING=1");

  mqtt_destroy();
  mosquitto_lib_cleanup();

  // However the loop ended: both motors at 0 (done already after a stop
  // signal). A worker that has not ended stays behind: the process ends at
  // once, without the clean-up that the thread could still meet; one hung
  // in its write is a failure.
  WorkersStop workers = stop_workers();
  if (workers != WorkersStop::kEnded) {
    std::fflush(stdout);
    _exit(workers == WorkersStop::kHung ? 1 : 0);
  }
  return 0;
}
