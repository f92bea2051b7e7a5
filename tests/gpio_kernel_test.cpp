// The kernel backend's PWM path handling, in a PWM class tree of the test's
// own (this build looks in "pwm" under the working directory): plain files
// stand for the channel's attributes, so this shows which file each pin's
// values reach and what is written, not what a real PWM chip makes of it
// (that is for a booted board).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "board.h"
#include "gpio.h"
#include "gpio_map.h"

namespace {

std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

int gFailures = 0;
void count_failure() { ++gFailures; }

}  // namespace

TEST(KernelPwm, EachPinDrivesItsOwnChannelAtTheDutyOfItsRange) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("boatd-kernel-pwm-" + std::to_string(getpid()));
  fs::remove_all(dir);
  for (const char* channel : {"pwm0", "pwm1"}) {
    fs::create_directories(dir / "pwm/pwmchip3" / channel);
    for (const char* file : {"period", "duty_cycle", "enable"}) std::ofstream(dir / "pwm/pwmchip3" / channel / file);
  }
  fs::current_path(dir);

  GpioMap map;
  map.left_pwm = {3, 0};
  map.right_pwm = {3, 1};
  map.pwm_period_ns = 20'000'000;
  // No GPIO chip of that name: set-up stops at the lines, after the channels.
  for (int pin : {kLeftPin1, kLeftPin2, kRightPin1, kRightPin2, kStartupLowPin})
    const_cast<GpioLine*>(gpio_line_of(map, pin))->chip = "boatd-no-such-chip";
  gpio_set_map(map);
  gpio_on_failure(count_failure);
  testing::internal::CaptureStderr();
  EXPECT_EQ(wiringPiSetup(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boatd: GPIO pin 26 (boatd-no-such-chip line 12): cannot open the chip"), std::string::npos)
      << err;

  for (const char* channel : {"pwm0", "pwm1"}) {
    EXPECT_EQ(first_line(dir / "pwm/pwmchip3" / channel / "period"), "20000000") << channel;
    EXPECT_EQ(first_line(dir / "pwm/pwmchip3" / channel / "duty_cycle"), "0") << channel;
    EXPECT_EQ(first_line(dir / "pwm/pwmchip3" / channel / "enable"), "1") << channel;
  }
  // The left pin's range is the wiringPi range; the right one's another, so
  // a value is taken as a fraction of its own pin's range.
  pwmSetRange(kLeftPwmPin, kPwmRange);
  pwmSetRange(kRightPwmPin, 200);
  pwmWrite(kLeftPwmPin, 250);
  pwmWrite(kRightPwmPin, 50);
  EXPECT_EQ(first_line(dir / "pwm/pwmchip3/pwm0/duty_cycle"), "5000000");
  EXPECT_EQ(first_line(dir / "pwm/pwmchip3/pwm1/duty_cycle"), "5000000");
  pwmWrite(kRightPwmPin, 1000);  // above its range: the whole period, never more
  EXPECT_EQ(first_line(dir / "pwm/pwmchip3/pwm1/duty_cycle"), "20000000");
  pwmWrite(kLeftPwmPin, 0);
  EXPECT_EQ(first_line(dir / "pwm/pwmchip3/pwm0/duty_cycle"), "0");
  // Failures at set-up are wiringPiSetup's to report, not a stop.
  EXPECT_EQ(gFailures, 0);
  fs::current_path("/");
  fs::remove_all(dir);
}
