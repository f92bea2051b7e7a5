// What a motor did after its last command, from the GPIO stand-in's trace,
// and a steady stream of commands: for tests that cut a link under way.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace harness {

constexpr int kDriveWindowTicks = 200;
// A tick that lands between a command's direction writes and its counter
// reset still writes the running level, so a window can show one tick more.
constexpr int kDriveWindowTicksAtMost = kDriveWindowTicks + 1;

// Publishes a command at a steady rate from a thread of its own until stopped.
class CommandStream {
 public:
  CommandStream(Client& client, std::string command, std::chrono::milliseconds period)
      : thread_([&client, command = std::move(command), period, this] {
          while (!stop_.load()) {
            client.publish(command);
            sent_.fetch_add(1);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~CommandStream() { stop(); }
  int sent() const { return sent_.load(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The PWM pin after the motor's last command (its last direction write of
// direction_level to direction_pin): ticks driven, when the first 0 was
// written, then whether only 0 followed.
struct DriveAfterLastCommand {
  bool found = false;
  int driven_ticks = 0;
  long long command_ns = 0, zero_ns = 0;
  bool zero_written = false;
  bool only_zero_after = true;
};

inline DriveAfterLastCommand drive_after_last_command(const std::vector<TraceLine>& trace, int direction_pin,
                                                      int direction_level, int pwm_pin) {
  DriveAfterLastCommand drive;
  size_t last = trace.size();
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].operation == "digitalWrite" && trace[i].args == std::vector<long long>{direction_pin, direction_level})
      last = i;
  if (last == trace.size()) return drive;
  drive.found = true;
  drive.command_ns = trace[last].ns;
  for (size_t i = last + 1; i < trace.size(); ++i) {
    const TraceLine& line = trace[i];
    if (line.operation != "pwmWrite" || line.args.size() != 2 || line.args[0] != pwm_pin) continue;
    if (!drive.zero_written && line.args[1] != 0) {
      ++drive.driven_ticks;
    } else if (!drive.zero_written) {
      drive.zero_written = true;
      drive.zero_ns = line.ns;
    } else if (line.args[1] != 0) {
      drive.only_zero_after = false;
    }
  }
  return drive;
}

}  // namespace harness
