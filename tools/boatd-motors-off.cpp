// boatd-motors-off: stops both motors, whatever way boatd ended. The service
// runs it after every stop of boatd (ExecStopPost), because a crash or SIGKILL
// leaves the board's PWM at its last duty. It reaches the pins through the
// same GPIO layer as boatd (src/gpio.h), with the pin map of boatd's
// settings file ([gpio]), and takes no arguments.
#include <cstdio>

#include "board.h"
#include "gpio.h"
#include "gpio_map.h"
#include "settings.h"

namespace {

// boatd's motor pins, in the GPIO library's numbering.
constexpr int kPwmPins[] = {kLeftPwmPin, kRightPwmPin};
constexpr int kDirectionPins[] = {kLeftPin1, kLeftPin2, kRightPin1, kRightPin2};

}  // namespace

int main() {
  // A file refused now (boatd started with it, or never drove): the built-in
  // map all the same, rather than no stop at all.
  Settings settings;
  if (!read_settings(BOATD_CONFIG_FILE, &settings))
    std::fprintf(stderr, "boatd-motors-off: the built-in [gpio] map is used\n");
  gpio_set_map(settings.gpio);
  if (wiringPiSetup() == -1) {
    std::fprintf(stderr, "boatd-motors-off: GPIO library setup failed; the motors may still run\n");
    return 1;
  }
  // PWM mode again before the 0: a pin command may have left a PWM pin a
  // plain output driven high, which a PWM write alone would not stop.
  for (int pin : kPwmPins) {
    pinMode(pin, PWM_OUTPUT);
    pwmWrite(pin, 0);
  }
  for (int pin : kDirectionPins) {
    pinMode(pin, OUTPUT);
    digitalWrite(pin, LOW);
  }
  std::printf("boatd-motors-off: PWM pins %d and %d at 0, direction pins %d, %d, %d and %d low\n", kLeftPwmPin,
              kRightPwmPin, kLeftPin1, kLeftPin2, kRightPin1, kRightPin2);
  return 0;
}
