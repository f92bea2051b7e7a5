// libFuzzer target: the command message handler fed arbitrary payloads, after
// the quiet period, with the GPIO stand-in behind it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "clock.h"
#include "gpio_sim.h"
#include "drive.h"
#include "commands.h"

namespace {

// Values no command can leave behind unless it stored them: a counter the
// handler touched reads 0, a level it stored reads the command's val.
constexpr int kUntouchedCount = -7;
constexpr int kUntouchedLevel = -777777;

// The standard error that the run started with: -close_fd_mask closes the
// target's own, which the system under test fills with its messages.
int gReportFd = STDERR_FILENO;

// A broken invariant is a finding: abort, so libFuzzer saves the input.
void require(bool holds, const char* what) {
  if (holds) return;
  dprintf(gReportFd, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gReportFd = dup(STDERR_FILENO);
  // Long past start: every message is handled, none is dropped as early.
  gStartMonotonic = monotonic_seconds() - 3600;
  gpio_sim_record(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gLeftPwmCount.store(kUntouchedCount);
  gRightPwmCount.store(kUntouchedCount);
  gLeftPwm.store(kUntouchedLevel);
  gRightPwm.store(kUntouchedLevel);
  gpio_sim_clear_calls();

  // libFuzzer's buffer has exactly size bytes and no terminator, like a
  // payload from the broker: reading past it is an ASan finding.
  mosquitto_message message{};
  message.payload = size == 0 ? nullptr : const_cast<uint8_t*>(data);
  message.payloadlen = static_cast<int>(size);
  on_message(nullptr, nullptr, &message);

  // The PWM workers are the only writers of PWM values; a command sets
  // directions and pins only, and never touches a motor's PWM pin.
  for (const GpioCall& call : gpio_sim_calls()) {
    require(call.operation == "digitalWrite" || call.operation == "pinMode",
            "handler made a call other than a pin write");
    require(call.args[0] != kLeftPwmPin && call.args[0] != kRightPwmPin, "handler touched a PWM pin");
  }
  // A level is stored only by a motor command, after it reset that counter.
  for (auto [count, level] :
       {std::pair{gLeftPwmCount.load(), gLeftPwm.load()}, std::pair{gRightPwmCount.load(), gRightPwm.load()}}) {
    require(count == kUntouchedCount || count == 0, "counter set to something other than 0");
    require(level == kUntouchedLevel || count == 0, "level stored without its counter reset");
  }
  return 0;
}
