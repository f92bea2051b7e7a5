// Read-back of the GPIO stand-in, for tests and tools that run boatd without a board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GpioCall {
  int64_t ns;             // CLOCK_MONOTONIC
  std::string operation;  // the library's function name
  std::vector<long long> args;
};

// Keeps every call in memory from now on (off by default: the workers call
// the library 2000 times a second, for the life of the process).
void gpio_sim_record(bool on);
std::vector<GpioCall> gpio_sim_calls();
void gpio_sim_clear_calls();

// Last state the stand-in was given; -1 where the pin was never written.
int gpio_sim_mode(int pin);
int gpio_sim_level(int pin);
int gpio_sim_pwm(int pin);
