// The kernel backend of the GPIO layer: wiringPi's six operations on the
// kernel's own interfaces, through the pin map (gpio_map.h). Direction pins
// and the start-up pin are GPIO lines (libgpiod), held as outputs for the
// life of the process; the two PWM pins are channels of the PWM class
// (BOATD_PWM_CLASS_DIR: /sys/class/pwm, or a tree of the tests' own).
// Everything that can fail at start is done in wiringPiSetup, the PWM
// channels first (at duty 0, enabled) so the power is settled before any
// direction pin; after it only values are written, and a write the kernel
// refuses is reported once per pin and handed to gpio_failed().
#include <fcntl.h>
#include <gpiod.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "board.h"
#include "gpio.h"
#include "gpio_map.h"

namespace {

// Given by CMake: /sys/class/pwm, or the tests' own tree.
constexpr const char* kPwmClassDir = BOATD_PWM_CLASS_DIR;

constexpr const char* kConsumer = "boatd";
constexpr int kPins = 2;  // PWM pins

struct Line {
  int pin = -1;
  gpiod_line* line = nullptr;
  std::atomic<bool> reported{false};
};
struct Pwm {
  int pin = -1;
  std::string dir;  // the channel's directory
  int duty_fd = -1;
  std::atomic<unsigned> range{kPwmRange};
  std::atomic<bool> reported{false};
};

// Filled by wiringPiSetup, before any thread; read-only after it.
std::map<std::string, gpiod_chip*> gChips;
std::map<int, Line> gLines;
Pwm gPwms[kPins];

void report_line(int pin, const GpioLine& where, const char* what, int error) {
  std::fprintf(stderr, "boatd: GPIO pin %d (%s line %d): %s: %s\n", pin, where.chip.c_str(), where.line, what,
               std::strerror(error));
}

void report_pwm(int pin, const PwmChannel& where, const char* what, int error) {
  std::fprintf(stderr, "boatd: PWM pin %d (pwmchip%d channel %d): %s: %s\n", pin, where.chip, where.channel, what,
               std::strerror(error));
}

// One whole write of text to an attribute file: 0, or the error number.
int write_text(int fd, const std::string& text) {
  ssize_t written = pwrite(fd, text.data(), text.size(), 0);
  if (written == static_cast<ssize_t>(text.size())) return 0;
  return written < 0 ? errno : EIO;
}

int write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = write_text(fd, text);
  close(fd);
  return error;
}

bool is_dir(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Export (unless exported already), period, duty 0, enable.
bool open_pwm(int pin, const PwmChannel& where, long long period_ns, Pwm* pwm) {
  std::string chip = std::string(kPwmClassDir) + "/pwmchip" + std::to_string(where.chip);
  if (!is_dir(chip)) {
    report_pwm(pin, where, "no such PWM chip", errno);
    return false;
  }
  pwm->pin = pin;
  pwm->dir = chip + "/pwm" + std::to_string(where.channel);
  bool exported = is_dir(pwm->dir);
  if (!exported) {
    if (int error = write_file(chip + "/export", std::to_string(where.channel) + "\n")) {
      report_pwm(pin, where, "cannot export the channel", error);
      return false;
    }
  }
  pwm->duty_fd = open((pwm->dir + "/duty_cycle").c_str(), O_WRONLY | O_CLOEXEC);
  if (pwm->duty_fd < 0) {
    report_pwm(pin, where, "cannot open duty_cycle", errno);
    return false;
  }
  // A channel left exported may hold a duty above the new period, which the
  // kernel would refuse the period for: 0 first. (A fresh one has period 0,
  // for which the kernel refuses any duty.)
  const std::string zero = "0\n";
  if (int error = exported ? write_text(pwm->duty_fd, zero) : 0) {
    report_pwm(pin, where, "cannot write duty_cycle", error);
    return false;
  }
  int error = write_file(pwm->dir + "/period", std::to_string(period_ns) + "\n");
  if (error != 0) {
    report_pwm(pin, where, "cannot write period", error);
    return false;
  }
  if ((error = write_text(pwm->duty_fd, zero)) != 0) {
    report_pwm(pin, where, "cannot write duty_cycle", error);
    return false;
  }
  if ((error = write_file(pwm->dir + "/enable", "1\n")) != 0) {
    report_pwm(pin, where, "cannot enable the channel", error);
    return false;
  }
  return true;
}

bool open_line(int pin, const GpioLine& where) {
  gpiod_chip*& chip = gChips[where.chip];
  if (chip == nullptr && (chip = gpiod_chip_open_by_name(where.chip.c_str())) == nullptr) {
    report_line(pin, where, "cannot open the chip", errno);
    return false;
  }
  gpiod_line* line = gpiod_chip_get_line(chip, static_cast<unsigned>(where.line));
  if (line == nullptr) {
    report_line(pin, where, "no such line", errno);
    return false;
  }
  if (gpiod_line_request_output(line, kConsumer, LOW) != 0) {
    report_line(pin, where, "cannot take the line as an output", errno);
    return false;
  }
  gLines[pin].pin = pin;
  gLines[pin].line = line;
  return true;
}

Pwm* pwm_of(int pin) {
  for (Pwm& pwm : gPwms)
    if (pwm.pin == pin && pwm.duty_fd >= 0) return &pwm;
  return nullptr;
}

}  // namespace

extern "C" int wiringPiSetup(void) {
  const GpioMap& map = gpio_map();
  const int pwm_pins[kPins] = {kLeftPwmPin, kRightPwmPin};
  for (int i = 0; i < kPins; ++i)
    if (!open_pwm(pwm_pins[i], *pwm_channel_of(map, pwm_pins[i]), map.pwm_period_ns, &gPwms[i])) return -1;
  const int line_pins[] = {kLeftPin1, kLeftPin2, kRightPin1, kRightPin2, kStartupLowPin};
  for (int pin : line_pins)
    if (!open_line(pin, *gpio_line_of(map, pin))) return -1;
  return 0;
}

// The lines are outputs and the channels enabled since set-up.
extern "C" void pinMode(int, int) {}

extern "C" void digitalWrite(int pin, int value) {
  auto found = gLines.find(pin);
  if (found == gLines.end()) {
    std::fprintf(stderr, "boatd: pin %d is not in the [gpio] map: left alone\n", pin);
    return;
  }
  Line& line = found->second;
  if (gpiod_line_set_value(line.line, value == LOW ? 0 : 1) == 0) return;
  int error = errno;
  if (line.reported.exchange(true)) return;
  report_line(pin, *gpio_line_of(gpio_map(), pin), "cannot set the level", error);
  gpio_failed();
}

extern "C" void pwmWrite(int pin, int value) {
  Pwm* pwm = pwm_of(pin);
  if (pwm == nullptr) return;
  long long duty = pwm_duty_ns(value, pwm->range.load(), gpio_map().pwm_period_ns);
  int error = write_text(pwm->duty_fd, std::to_string(duty) + "\n");
  if (error == 0 || pwm->reported.exchange(true)) return;
  report_pwm(pin, *pwm_channel_of(gpio_map(), pin), "cannot write duty_cycle", error);
  gpio_failed();
}

// The period is the map's; the clock has no meaning here.
extern "C" void pwmSetClock(int, int) {}

extern "C" void pwmSetRange(int pin, unsigned int range) {
  if (Pwm* pwm = pwm_of(pin)) pwm->range = range;
}
