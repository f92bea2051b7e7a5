// The drive: the two motors' levels and tick counters, their PWM workers, the
// PWM pins' set-up, a motor command's effect and the workers' stop.
#include "drive.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "clock.h"
#include "gpio.h"
#include "pin.h"
#include "stop_flag.h"

std::atomic<int> gLeftPwm{0};
std::atomic<int> gRightPwm{0};
std::atomic<int> gLeftPwmCount{0};
std::atomic<int> gRightPwmCount{0};

namespace {

// The least the kernel takes: the workers' sleeps end as the timer fires.
constexpr unsigned long kWorkerTimerSlackNs = 1;

struct Motor {
  const char* name;
  std::atomic<int>& count;
  std::atomic<int>& level;
  int pin;
  // Set by the worker after every tick, cleared by both_workers_ticked.
  // Relaxed: it carries no data, only that the worker came by.
  std::atomic<bool> ticked{false};
  // Set by the worker while it is inside a tick; read by the stop.
  std::atomic<bool> in_tick{false};
  // Under gWorkersLock.
  pthread_t thread{};
  bool started = false;
  bool ended = false;
};

Motor gLeft{"left", gLeftPwmCount, gLeftPwm, kLeftPwmPin};
Motor gRight{"right", gRightPwmCount, gRightPwm, kRightPwmPin};

// Guards the workers' start, their end and the stop, so a stop that comes
// while start-up is under way either finds the workers started or keeps
// them from starting.
// Never destroyed: a worker that has not ended may still reach them while the
// process ends.
std::mutex& gWorkersLock = *new std::mutex;
std::condition_variable& gWorkerEnded = *new std::condition_variable;
bool gStopped = false;                           // under gWorkersLock
WorkersStop gStopOutcome = WorkersStop::kEnded;  // under gWorkersLock, once gStopped
bool gPwmPinsSetUp = false;                      // under gWorkersLock
// When a motor was last set to a level that turns it: monotonic
// nanoseconds, kNeverDriven until the first. Written by whoever commands the
// drive (the handler, the pilot), read by the pilot.
constexpr long long kNeverDriven = -1;
std::atomic<long long> gLastDrivenNs{kNeverDriven};

void* drive_motor(Motor& motor) {
  // Linux lets an ordinary thread's sleep run up to 50 us past its 1 ms by
  // default (timer slack), which alone stretches every tick by about 5%.
  prctl(PR_SET_TIMERSLACK, kWorkerTimerSlackNs, 0, 0, 0);
  while (!stop_requested()) {
    sleepmsv2(kTickMs);
    // in_tick before the look at the stop, and the stop the other way
    // round (both sequentially consistent): a stop that finds in_tick clear
    // knows this worker writes nothing more.
    motor.in_tick.store(true);
    if (stop_requested()) {
      motor.in_tick.store(false);
      break;
    }
    pwm_tick(motor.count, motor.level, motor.pin);
    motor.in_tick.store(false);
    motor.ticked.store(true, std::memory_order_relaxed);
  }
  // Under the lock, so whoever sees ended also sees everything before it.
  std::lock_guard lock(gWorkersLock);
  motor.ended = true;
  gWorkerEnded.notify_all();
  return nullptr;
}

void setup_pwm_pin(int pin) {
  pinMode(pin, PWM_OUTPUT);
  pwmSetClock(pin, kPwmClockDivisor);
  pwmSetRange(pin, kPwmRange);
}

struct MotorMode {
  int mode;
  void (*direction)();
  Motor& motor;
  const char* line;
};

const MotorMode kMotorModes[] = {
    {1, leftFront, gLeft, "gLeftPwmPin pin:%d ,gLeftPwm:%d\n"},
    {2, rightFront, gRight, "gRightPwmPin pin:%d ,gRightPwm:%d\n"},
    {3, leftBack, gLeft, "gLeftPwmPin pin:%d ,gLeftPwm:%d\n"},
    {4, rightBack, gRight, "gRightPwmPin pin:%d ,gRightPwm:%d\n"},
};

bool gone(const Motor& motor) { return !motor.started || motor.ended; }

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
  return drive_motor(gLeft);
}

void* right_function(void*) { return drive_motor(gRight); }

void setup_pwm_pins() {
  std::lock_guard lock(gWorkersLock);
  setup_pwm_pin(kLeftPwmPin);
  setup_pwm_pin(kRightPwmPin);
  gPwmPinsSetUp = true;
}

void carry_out_motor_command(int mode, int val, bool print_line) {
  for (const MotorMode& row : kMotorModes) {
    if (row.mode != mode) continue;
    row.direction();
    // Reset before the level: a tick between the two writes the old level once.
    row.motor.count.store(0);
    row.motor.level.store(val);
    if (pwm_value(val) > 0) gLastDrivenNs.store(monotonic_ns());
    if (print_line) std::printf(row.line, row.motor.pin, row.motor.level.load());
    return;
  }
}

double last_driven_s() {
  long long ns = gLastDrivenNs.load();
  return ns == kNeverDriven ? -1 : static_cast<double>(ns) / kNsPerSecond;
}

int start_workers() {
  std::lock_guard lock(gWorkersLock);
  if (gStopped) return 0;
  for (Motor* motor : {&gLeft, &gRight}) {
    motor->ended = false;  // stop_workers joins only a worker that has said so, outside its last lock
    int error = pthread_create(&motor->thread, nullptr, motor == &gLeft ? left_function : right_function, nullptr);
    if (error != 0) return error;
    motor->started = true;
  }
  return 0;
}

WorkersStop stop_workers() {
  std::unique_lock lock(gWorkersLock);
  const Motor* hung[2] = {};
  if (!gStopped) {
    gStopped = true;
    // A tick already under way then writes 0, not the level, even from a
    // worker that ends only after the wait below.
    gLeftPwm.store(0);
    gRightPwm.store(0);
    stop_raise();
    auto deadline = monotonic_at(monotonic_ns() + int64_t{kWorkerStopWaitMs} * kNsPerMs);
    gWorkerEnded.wait_until(lock, deadline, [] { return gone(gLeft) && gone(gRight); });
    int n = 0;
    for (Motor* motor : {&gLeft, &gRight}) {
      if (!motor->started) continue;
      if (motor->ended) {
        pthread_join(motor->thread, nullptr);
      } else if (motor->in_tick.load()) {
        gStopOutcome = WorkersStop::kHung;
        hung[n++] = motor;
      } else if (gStopOutcome == WorkersStop::kEnded) {
        gStopOutcome = WorkersStop::kLate;  // not yet woken from its sleep, or not yet begun
      }
    }
  }
  // The board's PWM keeps its last duty after the process is gone. From this
  // thread: a worker hung in its own write cannot hold this one up. Every
  // call writes them (main's end last of all, also after pins set up past a
  // stop that came during start-up); pins never set up are left alone.
  if (gPwmPinsSetUp) {
    pwmWrite(kLeftPwmPin, 0);
    pwmWrite(kRightPwmPin, 0);
  }
  // After the 0s: a console that blocks does not hold them up.
  for (const Motor* motor : hung)
    if (motor != nullptr)
      std::fprintf(stderr,
                   "boatd: the %s motor's worker did not end within %d ms: its PWM pin %d set to 0 without it\n",
                   motor->name, kWorkerStopWaitMs, motor->pin);
  return gStopOutcome;
}

bool both_workers_ticked() {
  bool left = gLeft.ticked.exchange(false, std::memory_order_relaxed);
  bool right = gRight.ticked.exchange(false, std::memory_order_relaxed);
  return left && right;
}
