// The board's pins as the kernel names them: each of boatd's pin numbers
// (board.h) on a GPIO chip's line or a PWM chip's channel, from [gpio] of
// the settings. Only the kernel backend drives them; the others ignore it.
#pragma once

#include <string>

// Ranges of the [gpio] settings.
constexpr int kMaxGpioLine = 4095;
constexpr int kMaxPwmChip = 1023;
constexpr int kMaxPwmChannel = 63;
constexpr int kMinPwmPeriodNs = 10'000;         // 100 kHz
constexpr int kMaxPwmPeriodNs = 1'000'000'000;  // 1 Hz
// The rate the motors run at today through wiringPi: its 19.2 MHz PWM clock,
// divided by kPwmClockDivisor (328), over kPwmRange (1000) steps.
constexpr int kDefaultPwmPeriodNs = 17'083'333;

struct GpioLine {
  std::string chip;  // a name under /dev, as gpiod_chip_open_by_name takes it
  int line;
};
struct PwmChannel {
  int chip;  // pwmchipN
  int channel;
};

// Defaults: a Raspberry Pi-class 40-pin board (BCM numbers on gpiochip0),
// the PWM pins on the pwm-2chan overlay's two channels (GPIO 18 and 13).
struct GpioMap {
  GpioLine left1{"gpiochip0", 12};    // pin 26
  GpioLine left2{"gpiochip0", 19};    // pin 24
  GpioLine right1{"gpiochip0", 24};   // pin 5
  GpioLine right2{"gpiochip0", 4};    // pin 7
  GpioLine startup{"gpiochip0", 17};  // pin 0
  PwmChannel left_pwm{0, 0};          // pin 21
  PwmChannel right_pwm{0, 1};         // pin 2
  int pwm_period_ns = kDefaultPwmPeriodNs;
};

// The line or channel of one of boatd's pins; null for a pin off the map.
const GpioLine* gpio_line_of(const GpioMap& map, int pin);
const PwmChannel* pwm_channel_of(const GpioMap& map, int pin);

// A PWM value of range steps as a duty cycle of the period, in ns: the same
// fraction of the period as of the range, the value limited to 0..range
// (a duty above the period the kernel refuses); 0 for a range of 0.
long long pwm_duty_ns(long long value, unsigned range, long long period_ns);

// The map the backend takes at wiringPiSetup: main and the stop step set it
// before, from the settings.
void gpio_set_map(const GpioMap& map);
const GpioMap& gpio_map();

// Called, at most once, when the backend meets a failure after set-up (a
// write the kernel refuses); the failure's line is printed already. Set
// before wiringPiSetup; none: nothing more is done.
void gpio_on_failure(void (*handler)());
void gpio_failed();
