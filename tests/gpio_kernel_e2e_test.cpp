// boatd on the kernel backend, as a process, where the board is missing or
// refuses it: each failure one line naming the pin and the kernel's error,
// then "pin set fail" and status 1, before any pin is driven.
//
// The build machines have no GPIO or PWM device: the GPIO chips are the
// real kernel's (none here, so any name is missing), but the PWM class is a
// small tree of the test's own (this build's backend looks in "pwm" under
// boatd's working directory), with /dev/full where the kernel would refuse
// a write. It shows the path handling and each failure's line; what a real
// PWM chip makes of the writes is for a booted board.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "harness.h"

using namespace harness;

namespace {

kit::Program boatd_kernel_e2e() {
  kit::Program program = boatd_e2e();
  program.path = BOATD_KERNEL_E2E_BINARY;
  return program;
}

// pwm/pwmchip0 with channel 0 and 1 exported already, as plain files.
void exported_channels(const std::string& dir) {
  for (const char* channel : {"pwm0", "pwm1"}) {
    std::string path = dir + "/pwm/pwmchip0/" + channel;
    std::filesystem::create_directories(path);
    for (const char* file : {"period", "duty_cycle", "enable"}) kit::write_file(path + "/" + file, "");
  }
}

// boatd's own lines of err (beside them: the missing GNSS port's).
std::string boatd_lines(const std::string& err) {
  std::string lines;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 7, "boatd: ") == 0) lines += err.substr(at, end - at);
    at = end;
  }
  return lines;
}

void refused(const std::string& path) { ASSERT_EQ(symlink("/dev/full", path.c_str()), 0) << path; }

}  // namespace

TEST(KernelGpio, EachFailureAtStartIsOneLineNamingThePinAndEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> board;
    std::string gpio;  // [gpio] lines
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nopwmchip", [](const std::string&) {}, "",
       "boatd: PWM pin 21 (pwmchip0 channel 0): no such PWM chip: No such file or directory\n"},
      {"export",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/pwm/pwmchip0");
         refused(dir + "/pwm/pwmchip0/export");
       },
       "", "boatd: PWM pin 21 (pwmchip0 channel 0): cannot export the channel: No space left on device\n"},
      {"period",
       [](const std::string& dir) {
         exported_channels(dir);
         unlink((dir + "/pwm/pwmchip0/pwm1/period").c_str());
         refused(dir + "/pwm/pwmchip0/pwm1/period");
       },
       "", "boatd: PWM pin 2 (pwmchip0 channel 1): cannot write period: No space left on device\n"},
      {"nogpiochip", exported_channels, "pin26_chip = boatd-no-such-chip\n",
       "boatd: GPIO pin 26 (boatd-no-such-chip line 12): cannot open the chip: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boat boat(std::string("kernel-") + c.name);
    kit::start_broker(boat.broker);
    kit::write_settings(boat.dir, boat.broker, "127.0.0.1", "[gpio]\n" + c.gpio);
    c.board(boat.dir);
    boat.boatd = kit::start_boatd(boatd_kernel_e2e(), boat.dir);
    EXPECT_EQ(kit::stop_boatd(boat.boatd, 0), 1);
    EXPECT_EQ(boatd_lines(boat.boatd.err()), c.line) << boat.boatd.err();
    std::string out = boat.boatd.out();
    EXPECT_TRUE(contains(out, "pin set fail\n")) << out;
    EXPECT_FALSE(contains(out, "INIT OK!!")) << out;
  }
}

// The channels set up before the first GPIO line: the power at 0 and the
// period the map's, whatever the direction pins then do.
TEST(KernelGpio, BothChannelsAreAtDutyZeroAndEnabledBeforeTheFirstLine) {
  Boat boat("kernel-channels");
  kit::start_broker(boat.broker);
  kit::write_settings(boat.dir, boat.broker, "127.0.0.1", "[gpio]\npwm_period_ns = 50000\n");
  exported_channels(boat.dir);
  boat.boatd = kit::start_boatd(boatd_kernel_e2e(), boat.dir);
  EXPECT_EQ(kit::stop_boatd(boat.boatd, 0), 1);
  for (const char* channel : {"pwm0", "pwm1"}) {
    std::string path = boat.dir + "/pwm/pwmchip0/" + channel;
    EXPECT_EQ(kit::read_file(path + "/period"), "50000\n") << channel;
    EXPECT_EQ(kit::read_file(path + "/duty_cycle"), "0\n") << channel;
    EXPECT_EQ(kit::read_file(path + "/enable"), "1\n") << channel;
  }
}
