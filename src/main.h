// Start-up, the PWM drive workers and the end of the process.
#pragma once

#include <atomic>

// The PWM workers run while it is non-zero. Cleared by the orderly stop.
extern std::atomic<int> keepRunning;

#include "board.h"

// A counter past the window stays here, so it never overflows.
constexpr int kHoldValue = kDriveWindowTicks + 1;

// Sleeps ms milliseconds, 0 to 999, with one relative nanosleep.
void sleepmsv2(int ms);
// PWM value for a level: level x 9, limited to 0..kPwmRange, for every int.
int pwm_value(int level);
// One worker tick's work after its sleep.
void pwm_tick(std::atomic<int>& count, const std::atomic<int>& level, int pin);
void* left_function(void*);
void* right_function(void*);
void* usar_Receive(void*);
