// The GPIO stand-in's state file, written as boatd drives the pins and read as
// the simulator reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "boat.h"
#include "gpio.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The stand-in reads GPIO_SIM_STATE at its first call: each test of this file
// runs in a process of its own (CTest runs them one by one), so each sets it first.
std::string state_file() {
  char pattern[] = "/tmp/boatsim-follow-XXXXXX";
  std::string path = std::string(mkdtemp(pattern)) + "/gpio.state";
  setenv("GPIO_SIM_STATE", path.c_str(), 1);
  return path;
}

// boatd's start-up: direction pins and pin 0 low outputs, then the PWM pins.
void start_up() {
  for (int pin : {kLeftPin2, kLeftPin1, kRightPin1, kRightPin2, kStartupLowPin}) {
    pinMode(pin, OUTPUT);
    digitalWrite(pin, LOW);
  }
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    pinMode(pin, PWM_OUTPUT);
    pwmSetClock(pin, kPwmClockDivisor);
    pwmSetRange(pin, kPwmRange);
  }
}

TEST(SimFollow, StateFileFollowsTheMotors) {
  std::string path = state_file();
  start_up();
  GpioState gpio = parse_gpio_state(read_file(path));
  EXPECT_EQ(gpio.size(), 7u);
  EXPECT_EQ(gpio[kLeftPin1].mode, OUTPUT);
  EXPECT_EQ(gpio[kLeftPin1].level, LOW);
  EXPECT_EQ(gpio[kLeftPwmPin].mode, PWM_OUTPUT);
  EXPECT_EQ(gpio[kLeftPwmPin].pwm, -1);

  digitalWrite(kLeftPin1, LOW);  // leftFront
  digitalWrite(kLeftPin2, HIGH);
  pwmWrite(kLeftPwmPin, 450);
  pwmWrite(kRightPwmPin, 0);
  gpio = parse_gpio_state(read_file(path));
  EXPECT_DOUBLE_EQ(motor_drive(gpio, kLeftMotor), 0.45);
  EXPECT_DOUBLE_EQ(motor_drive(gpio, kRightMotor), 0);

  pwmWrite(kLeftPwmPin, 0);  // the drive window is over
  EXPECT_DOUBLE_EQ(motor_drive(parse_gpio_state(read_file(path)), kLeftMotor), 0);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(SimFollow, RewrittenOnlyWhenAValueChanges) {
  std::string path = state_file();
  start_up();
  pwmWrite(kLeftPwmPin, 450);
  pwmWrite(kRightPwmPin, 0);
  ino_t before = inode_of(path);
  ASSERT_NE(before, 0u);
  // What the workers do: the same values again, every millisecond.
  for (int tick = 0; tick < 2000; ++tick) {
    pwmWrite(kLeftPwmPin, 450);
    pwmWrite(kRightPwmPin, 0);
  }
  EXPECT_EQ(inode_of(path), before) << "the same value again must not rewrite the file";
  pwmWrite(kLeftPwmPin, 0);
  EXPECT_NE(inode_of(path), before) << "a new value replaces the file";
  EXPECT_EQ(parse_gpio_state(read_file(path))[kLeftPwmPin].pwm, 0);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
