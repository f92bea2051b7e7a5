// The GPIO stand-in's state file: one "<pin> <mode> <level> <pwm>" line per
// pin, as the stand-in writes it and the simulated boat reads it. Pure.
#pragma once

#include <map>
#include <string>
#include <string_view>

// One pin as the stand-in last left it; -1 where never written.
struct PinState {
  int mode = -1;
  int level = -1;
  int pwm = -1;
};
using GpioState = std::map<int, PinState>;

// The file's text, the pins in ascending order.
std::string format_gpio_state(const GpioState& gpio);
// The pins of a file's text. Lines that do not hold four numbers are skipped.
GpioState parse_gpio_state(std::string_view text);
