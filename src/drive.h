// The drive: the two motors' levels and tick counters, their PWM workers, the
// PWM pins' set-up, a motor command's effect and the workers' stop.
#pragma once

#include <atomic>

#include "board.h"

// Motor levels: written by the message handler (and by stop_workers), read
// by the motor's worker.
extern std::atomic<int> gLeftPwm;
extern std::atomic<int> gRightPwm;
// Ticks since the motor's latest command: reset to 0 only by the handler,
// advanced and held by the motor's worker.
extern std::atomic<int> gLeftPwmCount;
extern std::atomic<int> gRightPwmCount;

// A counter past the window stays here, so it never overflows.
constexpr int kHoldValue = kDriveWindowTicks + 1;
// How long the stop waits for both workers to end. A worker looks at
// the stop flag every tick (kTickMs), so one that has not ended by then is
// stalled (a hung driver call): the stop goes on without it.
constexpr int kWorkerStopWaitMs = 50;

// Sleeps ms milliseconds, 0 to 999, with one relative nanosleep.
void sleepmsv2(int ms);
// PWM value for a level: level x 9, limited to 0..kPwmRange, for every int.
int pwm_value(int level);
// One worker tick's work after its sleep.
void pwm_tick(std::atomic<int>& count, const std::atomic<int>& level, int pin);
// The workers' thread entries: one tick per kTickMs until the stop.
void* left_function(void*);
void* right_function(void*);

// PWM output, clock divisor and range, on the left PWM pin, then the right.
void setup_pwm_pins();
// One element of a motor command: mode 1 left forward, 2 right forward,
// 3 left back, 4 right back sets the directions, restarts that motor's window
// at level val and prints its line (unless print_line is false: the pilot's
// steps, 20 a second, print their own lines only); any other mode does nothing.
void carry_out_motor_command(int mode, int val, bool print_line = true);
// When a motor command (the remote's or the pilot's) last set a level that
// turns a motor: monotonic seconds, -1 before the first. Any thread.
double last_driven_s();

// Starts the left worker, then the right: 0, or the error number of the start
// that failed. Starts nothing once stop_workers has run.
int start_workers();
// How the workers' stop went.
enum class WorkersStop {
  kEnded,  // every worker started has ended
  kLate,   // one has not ended yet, but is past its last write: it will write nothing more
  kHung,   // one is stuck inside a tick, in its PWM write (one line on standard error)
};
// Raises the stop, waits up to kWorkerStopWaitMs for the workers to end,
// then writes 0 to both PWM pins from the calling thread, also past a worker
// that hangs in its write. The wait comes once (a later call returns its
// outcome); every call writes the 0s, once the PWM pins are set up. Safe
// from any thread.
WorkersStop stop_workers();
// True when both workers have ticked since the last call; clears the answer.
bool both_workers_ticked();
