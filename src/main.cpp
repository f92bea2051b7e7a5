// boatd: start-up, the two PWM drive workers, the GPS reader's entry and the end of the process.
#include "main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gpio.h"
#include "ip.h"
#include "mqttjson.h"
#include "pin.h"
#include "serial.h"

std::atomic<int> keepRunning{1};

namespace {

// Set by the stop thread on SIGINT or SIGTERM.
std::atomic<bool> gStopRequested{false};
// Set by main once the network loop has returned.
std::atomic<bool> gLoopEnded{false};
pthread_t gMainThread;

constexpr int kWakeSignal = SIGUSR1;
// The least the kernel takes: the workers' sleeps end as the timer fires.
constexpr unsigned long kWorkerTimerSlackNs = 1;
constexpr timespec kWakeInterval{0, 50'000'000};
constexpr int kOfflineAckPollMs = 5;
constexpr timespec kOfflineAckPoll{0, kOfflineAckPollMs * 1'000'000L};

// Each worker sets its flag after every tick; the service watch clears both
// at each check, so a ping says that both have ticked since the one before.
// Relaxed: the flags carry no data, only that the worker came by.
std::atomic<bool> gLeftTicked{false};
std::atomic<bool> gRightTicked{false};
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
    bool left = gLeftTicked.exchange(false, std::memory_order_relaxed);
    bool right = gRightTicked.exchange(false, std::memory_order_relaxed);
    if (left && right) sd_notify(0, "WATCHDOG=1");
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

// SIGINT and SIGTERM are blocked in every thread and taken here, so the stop
// can use the MQTT client (nothing of it is safe in a signal handler).
void* stop_on_signal(void* signals) {
  int signal_number = 0;
  while (sigwait(static_cast<sigset_t*>(signals), &signal_number) != 0) {
  }
  gStopRequested.store(true);
  if (mqtt_stop()) {
    // The network loop ends once the broker has acknowledged "offline"; a
    // broker that does not answer gets the DISCONNECT anyway.
    for (int waited = 0; waited < kOfflineAckWaitMs && !gLoopEnded.load(); waited += kOfflineAckPollMs)
      nanosleep(&kOfflineAckPoll, nullptr);
    if (!gLoopEnded.load()) mqtt_disconnect();
  }
  // While the broker is away the loop sleeps between reconnect attempts;
  // interrupt that sleep so it sees the stop now, not at its next attempt.
  while (!gLoopEnded.load()) {
    pthread_kill(gMainThread, kWakeSignal);
    nanosleep(&kWakeInterval, nullptr);
  }
  return nullptr;
}

void* drive_motor(std::atomic<int>& count, const std::atomic<int>& level, const int& pin, std::atomic<bool>& ticked) {
  // Linux lets an ordinary thread's sleep run up to 50 us past its 1 ms by
  // default (timer slack), which alone stretches every tick by about 5%.
  prctl(PR_SET_TIMERSLACK, kWorkerTimerSlackNs, 0, 0, 0);
  while (keepRunning.load() != 0) {
    sleepmsv2(kTickMs);
    pwm_tick(count, level, pin);
    ticked.store(true, std::memory_order_relaxed);
  }
  return nullptr;
}

void setup_pwm_pin(int pin) {
  pinMode(pin, PWM_OUTPUT);
  pwmSetClock(pin, kPwmClockDivisor);
  pwmSetRange(pin, kPwmRange);
}

void start_thread(pthread_t* thread, void* (*entry)(void*)) {
  int error = pthread_create(thread, nullptr, entry, nullptr);
  if (error != 0) {
    std::fprintf(stderr, "Failed to create thread 1: %s\n", std::strerror(error));
    _exit(1);
  }
}

}  // namespace

void sleepmsv2(int ms) {
  timespec delay{0, ms * 1'000'000L};
  nanosleep(&delay, nullptr);
}

int pwm_value(int level) {
  // The board's PWM register takes the value as unsigned: a negative one would
  // be full duty. Compared before the multiply, so no level overflows.
  constexpr int kRange = static_cast<int>(kPwmRange);
  if (level <= 0) return 0;
  if (level > kRange / kLevelScale) return kRange;
  return level * kLevelScale;
}

void pwm_tick(std::atomic<int>& count, const std::atomic<int>& level, int pin) {
  int ticks = count.fetch_add(1) + 1;
  if (ticks > kDriveWindowTicks) {
    pwmWrite(pin, 0);
    // Holds unless the handler reset the counter since the increment: that reset stands.
    count.compare_exchange_strong(ticks, kHoldValue);
  } else {
    pwmWrite(pin, pwm_value(level.load()));
  }
}

void* left_function(void*) {
  std::printf("Thread speed is runing\n");
  std::fflush(stdout);
  return drive_motor(gLeftPwmCount, gLeftPwm, gLeftPwmPin, gLeftTicked);
}

void* right_function(void*) { return drive_motor(gRightPwmCount, gRightPwm, gRightPwmPin, gRightTicked); }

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
  struct sigaction wake{};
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
  gWaitingForBroker.store(true);
  mqtt_Init();
  gWaitingForBroker.store(false);
  serial_Init();
  ipaddr();
  std::fflush(stdout);
  mqtt_wirte(ip_address);

  if (wiringPiSetup() == -1) {
    std::printf("pin set fail\n");
    std::fflush(stdout);
    _exit(1);
  }
  setinit();
  std::fflush(stdout);
  setup_pwm_pin(gLeftPwmPin);
  setup_pwm_pin(gRightPwmPin);

  pthread_t left, right, reader;
  start_thread(&left, left_function);
  start_thread(&right, right_function);
  start_thread(&reader, usar_Receive);
  // Ready once the workers run; from here on the pings wait for their ticks.
  sd_notify(0, "READY=1");
  gServiceReady.store(true);

  if (!gStopRequested.load()) mqtt_loop();
  gLoopEnded.store(true);
  sd_notify(0, "STOPPING=1");

  mqtt_destroy();
  mosquitto_lib_cleanup();

  // However the loop ended: stop the workers, then leave both motors at 0,
  // since the board's PWM keeps its last duty after the process is gone.
  keepRunning.store(0);
  pthread_join(left, nullptr);
  pthread_join(right, nullptr);
  pwmWrite(gLeftPwmPin, 0);
  pwmWrite(gRightPwmPin, 0);
  return 0;
}
