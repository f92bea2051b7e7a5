// The stand-in's state file: what the stand-in writes, the simulated boat reads back.
#include "gpio_state.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseGpioState, TakesLinesOfFourNumbersOnly) {
  // Each line reads pin, mode, level, pwm. Pins 0, 2 and 21 are kept; the text line, pin 26 with
  // three numbers and pin 24 with five are dropped, hence size 3.
  GpioState gpio = parse_gpio_state("0 1 0 -1\n2 2 -1 450\nnot a pin\n21 2 -1 -9\n26 1 1\n24 1 0 -1 7\n");
  ASSERT_EQ(gpio.size(), 3u);
  EXPECT_EQ(gpio[2].pwm, 450);
  EXPECT_EQ(gpio[2].mode, 2);
  EXPECT_EQ(gpio[21].pwm, -9);
  EXPECT_EQ(gpio[0].level, 0);
  EXPECT_TRUE(parse_gpio_state("").empty());
}

TEST(FormatGpioState, ReadsBackAsWritten) {
  const GpioState cases[] = {
      {},
      {{0, {1, 0, -1}}},
      {{21, {2, -1, 1000}}, {2, {2, -1, 0}}, {26, {1, 1, -1}}, {24, {-1, -1, -1}}},
  };
  for (const GpioState& gpio : cases) {
    std::string text = format_gpio_state(gpio);
    GpioState back = parse_gpio_state(text);
    // Checked before the loop because back[pin] would insert a default entry for a pin that was
    // lost.
    ASSERT_EQ(back.size(), gpio.size()) << text;
    for (const auto& [pin, state] : gpio) {
      EXPECT_EQ(back[pin].mode, state.mode) << text;
      EXPECT_EQ(back[pin].level, state.level) << text;
      EXPECT_EQ(back[pin].pwm, state.pwm) << text;
    }
  }
  // The round trip can't pin down the text itself: here pin 2 is given first, yet pin 0 is written
  // first.
  EXPECT_EQ(format_gpio_state({{2, {2, -1, 450}}, {0, {1, 0, -1}}}), "0 1 0 -1\n2 2 -1 450\n");
}

}  // namespace
