// The GPIO stand-in's state file: its one writer and its one reader.
#include "gpio_state.h"

#include <cstdio>

namespace {

// Four numbers of int's width, their spaces and the line feed.
constexpr int kLineSize = 64;

}  // namespace

std::string format_gpio_state(const GpioState& gpio) {
  std::string text;
  char line[kLineSize];
  for (const auto& [pin, state] : gpio) {
    std::snprintf(line, sizeof line, "%d %d %d %d\n", pin, state.mode, state.level, state.pwm);
    text += line;
  }
  return text;
}

GpioState parse_gpio_state(std::string_view text) {
  GpioState gpio;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    int number = 0;
    PinState state;
    char rest = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d %c", &number, &state.mode, &state.level, &state.pwm, &rest) == 4)
      gpio[number] = state;
  }
  return gpio;
}
