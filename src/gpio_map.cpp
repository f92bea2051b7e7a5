// The board's pin map and the PWM duty arithmetic: pure, built with every backend.
#include "gpio_map.h"

#include <atomic>

#include "board.h"

namespace {

GpioMap gMap;  // written before any thread starts
std::atomic<void (*)()> gFailureHandler{nullptr};
std::atomic<bool> gFailed{false};

}  // namespace

// wiringPiSetup dereferences the result unchecked, so each line pin it opens needs a case here.
const GpioLine* gpio_line_of(const GpioMap& map, int pin) {
  switch (pin) {
    case kLeftPin1:
      return &map.left1;
    case kLeftPin2:
      return &map.left2;
    case kRightPin1:
      return &map.right1;
    case kRightPin2:
      return &map.right2;
    case kStartupLowPin:
      return &map.startup;
    default:
      return nullptr;
  }
}

const PwmChannel* pwm_channel_of(const GpioMap& map, int pin) {
  if (pin == kLeftPwmPin) return &map.left_pwm;
  if (pin == kRightPwmPin) return &map.right_pwm;
  return nullptr;
}

long long pwm_duty_ns(long long value, unsigned range, long long period_ns) {
  if (range == 0 || value <= 0 || period_ns <= 0) return 0;
  if (value > range) value = range;
  // Multiplied before dividing: 500 of 1000 steps over 17083333 ns gives 8541666, the fraction
  // dropped; dividing first would give 0 below full range.
  return period_ns * value / range;
}

// pwmWrite reads the period at each write, so a different one set after wiringPiSetup would not
// match the channels'.
void gpio_set_map(const GpioMap& map) { gMap = map; }
const GpioMap& gpio_map() { return gMap; }

void gpio_on_failure(void (*handler)()) { gFailureHandler = handler; }

void gpio_failed() {
  // The exchange lets one thread through; the flag is set even without a handler, so one
  // registered later is not called.
  if (gFailed.exchange(true)) return;
  if (void (*handler)() = gFailureHandler.load()) handler();
}
