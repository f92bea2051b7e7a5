// The PWM duty arithmetic of the kernel backend and its pin lookup.
#include "gpio_map.h"

#include <gtest/gtest.h>

#include "board.h"

TEST(PwmDuty, TheSameFractionOfThePeriodAsOfTheRange) {
  struct Case {
    long long value;
    unsigned range;
    long long period_ns;
    long long duty_ns;
  };
  for (const Case& c : {
           Case{0, kPwmRange, kDefaultPwmPeriodNs, 0},
           Case{kPwmRange, kPwmRange, kDefaultPwmPeriodNs, kDefaultPwmPeriodNs},
           Case{500, 1000, 20'000'000, 10'000'000},
           Case{1, 1000, 17'083'333, 17'083},  // rounded down, never above the fraction
           Case{9 * 100, 1000, 1'000'000'000, 900'000'000},
           // Out of range: limited, since the kernel refuses a duty above the period.
           Case{1001, 1000, 20'000'000, 20'000'000},
           Case{-5, 1000, 20'000'000, 0},
           Case{500, 0, 20'000'000, 0},
           // No overflow at the largest range and period.
           Case{4'000'000'000LL, 4'294'967'295U, kMaxPwmPeriodNs, 931'322'574},
       })
    EXPECT_EQ(pwm_duty_ns(c.value, c.range, c.period_ns), c.duty_ns)
        << c.value << "/" << c.range << " of " << c.period_ns;
}

TEST(PinMap, EachPinOfTheBoardHasItsOwnPlaceAndNoOtherHasOne) {
  GpioMap map;
  const int lines[] = {kLeftPin1, kLeftPin2, kRightPin1, kRightPin2, kStartupLowPin};
  for (int a : lines)
    for (int b : lines)
      if (a != b) {
        EXPECT_NE(gpio_line_of(map, a), gpio_line_of(map, b));
      }
  for (int pin : lines) EXPECT_EQ(pwm_channel_of(map, pin), nullptr) << pin;
  EXPECT_NE(pwm_channel_of(map, kLeftPwmPin), pwm_channel_of(map, kRightPwmPin));
  for (int pin : {kLeftPwmPin, kRightPwmPin, 3, -1}) EXPECT_EQ(gpio_line_of(map, pin), nullptr) << pin;
}

// A pin that fails every millisecond asks for the stop once, not 1000 times a second.
TEST(GpioFailure, TheHandlerIsCalledOnceWhateverTheFailures) {
  static int calls = 0;
  gpio_on_failure([] { ++calls; });
  for (int i = 0; i < 3; ++i) gpio_failed();
  EXPECT_EQ(calls, 1);
}
