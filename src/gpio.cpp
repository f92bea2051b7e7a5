// The GPIO stand-in: the six wiringPi operations for machines without the board.
// It traces every call, keeps the last state of each pin for read-back, and
// reads four variables of its own, as a GPIO library reads its debug variables:
//   GPIO_SIM_TRACE=<file>  append "<monotonic ns> <operation> <args>" per call
//   GPIO_SIM_STATE=<file>  keep "<pin> <mode> <level> <pwm>" per pin, rewritten
//                          (atomically, by rename) only when a value changes
//   GPIO_SIM_SETUP=-1      wiringPiSetup fails
//   GPIO_SIM_STALL=PIN:N   pwmWrite on PIN returns for the first N calls; the
//                          next is traced and never returns (a driver call that
//                          hangs its thread); later calls, from other threads,
//                          reach the pin as before. PIN:N:driving counts only
//                          the calls that write a value other than 0
#include "gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "clock.h"
#include "gpio_sim.h"
#include "gpio_state.h"

namespace {

std::mutex gSimLock;  // guards everything below
bool gSimStarted = false;
int gTraceFd = -1;
std::string gStatePath;  // empty: no state file
bool gRecording = false;
std::vector<GpioCall> gCalls;
GpioState gPins;
bool gStallSet = false;
int gStallPin = 0;
long long gStallAfterCalls = 0;
bool gStallOnlyDriving = false;
long long gStallPinCalls = 0;

void start_once() {
  if (gSimStarted) return;
  gSimStarted = true;
  if (const char* path = std::getenv("GPIO_SIM_TRACE"); path != nullptr && *path != '\0') {
    gTraceFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (gTraceFd < 0) std::perror("GPIO_SIM_TRACE");
  }
  if (const char* path = std::getenv("GPIO_SIM_STATE"); path != nullptr && *path != '\0') gStatePath = path;
  if (const char* stall = std::getenv("GPIO_SIM_STALL"); stall != nullptr && *stall != '\0') {
    char* end = nullptr;
    long pin = std::strtol(stall, &end, 10);
    bool pin_read = end != stall && *end == ':' && pin >= 0 && pin <= INT_MAX;
    const char* calls_text = end + 1;
    long long calls = pin_read ? std::strtoll(calls_text, &end, 10) : -1;
    bool calls_read = pin_read && end != calls_text && calls >= 0;
    gStallOnlyDriving = calls_read && std::strcmp(end, ":driving") == 0;
    gStallSet = calls_read && (*end == '\0' || gStallOnlyDriving);
    gStallPin = static_cast<int>(pin);
    gStallAfterCalls = calls;
    if (!gStallSet) std::fprintf(stderr, "GPIO_SIM_STALL: expected PIN:CALLS, not %s\n", stall);
  }
}

// Caller holds gSimLock. A reader sees the old file or the new one, never a
// part of one. The workers write every millisecond, but the same value
// again, so this runs only when a command or the drive window changes a pin.
void write_state() {
  std::string text = format_gpio_state(gPins);
  std::string temporary = gStatePath + ".tmp";
  int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return;
  bool whole = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(file);
  if (whole) rename(temporary.c_str(), gStatePath.c_str());
}

// Caller holds gSimLock.
void set_pin(int pin, int PinState::*field, int value) {
  PinState& state = gPins[pin];
  bool changed = state.*field != value;
  state.*field = value;
  if (changed && !gStatePath.empty()) write_state();
}

// Caller holds gSimLock, so trace lines are whole and in time order.
void trace(const char* operation, std::initializer_list<long long> args) {
  start_once();
  int64_t ns = monotonic_ns();
  if (gTraceFd >= 0) {
    char line[128];
    int len = std::snprintf(line, sizeof line, "%lld %s", static_cast<long long>(ns), operation);
    for (long long arg : args) len += std::snprintf(line + len, sizeof line - len, " %lld", arg);
    line[len++] = '\n';
    ssize_t ignored = write(gTraceFd, line, len);  // one write: a whole line, never buffered
    (void)ignored;
  }
  if (gRecording) gCalls.push_back({ns, operation, args});
}

int read_pin(int pin, int PinState::*field) {
  std::lock_guard lock(gSimLock);
  auto found = gPins.find(pin);
  return found == gPins.end() ? -1 : found->second.*field;
}

}  // namespace

extern "C" int wiringPiSetup(void) {
  std::lock_guard lock(gSimLock);
  trace("wiringPiSetup", {});
  const char* setup = std::getenv("GPIO_SIM_SETUP");
  return setup != nullptr && std::strcmp(setup, "-1") == 0 ? -1 : 0;
}

extern "C" void pinMode(int pin, int mode) {
  std::lock_guard lock(gSimLock);
  trace("pinMode", {pin, mode});
  set_pin(pin, &PinState::mode, mode);
}

extern "C" void digitalWrite(int pin, int value) {
  std::lock_guard lock(gSimLock);
  trace("digitalWrite", {pin, value});
  set_pin(pin, &PinState::level, value);
}

extern "C" void pwmWrite(int pin, int value) {
  {
    std::lock_guard lock(gSimLock);
    trace("pwmWrite", {pin, value});
    bool counts = gStallSet && pin == gStallPin && (value != 0 || !gStallOnlyDriving);
    bool stalls = counts && ++gStallPinCalls == gStallAfterCalls + 1;
    if (!stalls) {
      set_pin(pin, &PinState::pwm, value);
      return;
    }
  }
  // Outside the lock: only the calling thread stops; other threads, other
  // pins and the trace go on.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

extern "C" void pwmSetClock(int pin, int divisor) {
  std::lock_guard lock(gSimLock);
  trace("pwmSetClock", {pin, divisor});
}

extern "C" void pwmSetRange(int pin, unsigned int range) {
  std::lock_guard lock(gSimLock);
  trace("pwmSetRange", {pin, range});
}

void gpio_sim_record(bool on) {
  std::lock_guard lock(gSimLock);
  gRecording = on;
}

std::vector<GpioCall> gpio_sim_calls() {
  std::lock_guard lock(gSimLock);
  return gCalls;
}

void gpio_sim_clear_calls() {
  std::lock_guard lock(gSimLock);
  gCalls.clear();
}

int gpio_sim_mode(int pin) { return read_pin(pin, &PinState::mode); }
int gpio_sim_level(int pin) { return read_pin(pin, &PinState::level); }
int gpio_sim_pwm(int pin) { return read_pin(pin, &PinState::pwm); }
