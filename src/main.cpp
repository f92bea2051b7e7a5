// boatd: start-up, the two PWM drive workers, the GPS reader's entry and the end of the process.
#include "main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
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

void ignore_wake(int) {}

// SIGINT and SIGTERM are blocked in every thread and taken here, so the stop
// can use the MQTT client (nothing of it is safe in a signal handler).
void* stop_on_signal(void* signals) {
  int signal_number = 0;
  while (sigwait(static_cast<sigset_t*>(signals), &signal_number) != 0) {
  }
  gStopRequested.store(true);
  mqtt_stop();
  // While the broker is away the loop sleeps between reconnect attempts;
  // interrupt that sleep so it sees the stop now, not at its next attempt.
  while (!gLoopEnded.load()) {
    pthread_kill(gMainThread, kWakeSignal);
    nanosleep(&kWakeInterval, nullptr);
  }
  return nullptr;
}

void* drive_motor(std::atomic<int>& count, const std::atomic<int>& level, const int& pin) {
  // Linux lets an ordinary thread's sleep run up to 50 us past its 1 ms by
  // default (timer slack), which alone stretches every tick by about 5%.
  prctl(PR_SET_TIMERSLACK, kWorkerTimerSlackNs, 0, 0, 0);
  while (keepRunning.load() != 0) {
    sleepmsv2(kTickMs);
    pwm_tick(count, level, pin);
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
  // Unsigned arithmetic wraps without undefined behaviour; the conversion back is modular.
  return static_cast<int>(static_cast<unsigned>(level) * static_cast<unsigned>(kLevelScale));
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
  return drive_motor(gLeftPwmCount, gLeftPwm, gLeftPwmPin);
}

void* right_function(void*) { return drive_motor(gRightPwmCount, gRightPwm, gRightPwmPin); }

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

  mosquitto_lib_init();
  mqtt_Init();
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

  // Only main writes mosq, so it reads it here without the lock.
  if (!gStopRequested.load()) mosquitto_loop_forever(mosq, -1, 1);
  gLoopEnded.store(true);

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
