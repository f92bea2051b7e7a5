// boatd-motors-off, the service's stop step: it stops both motors whatever
// state boatd left the pins in, touches the same pins as boatd, and reports
// a GPIO library that cannot be set up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>

#include "board.h"
#include "harness.h"

extern char** environ;

namespace {

using namespace harness;

struct Outcome {
  int status = -1;
  std::string out, err, trace;
};

// Runs boatd-motors-off (through the emulator when cross-built) with the
// stand-in tracing into dir; bounded.
Outcome run_motors_off(const std::string& dir, const std::vector<std::string>& extra_env = {}) {
  const kit::Program program = built_program(BOATD_MOTORS_OFF_BINARY);
  std::vector<std::string> argv = program.prefix;
  argv.push_back(program.path);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.push_back("GPIO_SIM_TRACE=" + dir + "/trace");
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args, envp;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome run;
  if (error != 0) return run;
  int status = 0;
  bool ended = kit::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = kit::read_file(dir + "/stdout");
  run.err = kit::read_file(dir + "/stderr");
  run.trace = kit::read_file(dir + "/trace");
  return run;
}

// "<operation> <args>" of each traced call, without the time stamps.
std::vector<std::string> calls(const std::string& trace) {
  std::vector<std::string> lines;
  for (const auto& line : kit::parse_trace(trace)) {
    std::string text = line.operation;
    for (long long arg : line.args) text += " " + std::to_string(arg);
    lines.push_back(text);
  }
  return lines;
}

std::set<long long> pins_set_to(const std::vector<kit::TraceLine>& trace, int mode) {
  std::set<long long> pins;
  for (const auto& line : trace)
    if (line.operation == "pinMode" && line.args.size() == 2 && line.args[1] == mode) pins.insert(line.args[0]);
  return pins;
}

}  // namespace

TEST(MotorsOff, SetsUpTheLibraryThenBothPwmPinsToZeroAndTheDirectionPinsLow) {
  auto dir = kit::scratch_dir("motors-off");
  Outcome run = run_motors_off(dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // The board's pins, as boatd takes them: PWM mode again first, since a pin
  // command may have left a PWM pin a plain output driven high, which
  // pwmWrite alone would not stop.
  std::vector<std::string> expected = {"wiringPiSetup"};
  for (int pin : {kLeftPwmPin, kRightPwmPin}) {
    expected.push_back("pinMode " + std::to_string(pin) + " 2");
    expected.push_back("pwmWrite " + std::to_string(pin) + " 0");
  }
  for (int pin : {kLeftPin1, kLeftPin2, kRightPin1, kRightPin2}) {
    expected.push_back("pinMode " + std::to_string(pin) + " 1");
    expected.push_back("digitalWrite " + std::to_string(pin) + " 0");
  }
  EXPECT_EQ(calls(run.trace), expected);
  auto n = [](int pin) { return std::to_string(pin); };
  EXPECT_EQ(run.out, "boatd-motors-off: PWM pins " + n(kLeftPwmPin) + " and " + n(kRightPwmPin) +
                         " at 0, direction pins " + n(kLeftPin1) + ", " + n(kLeftPin2) + ", " + n(kRightPin1) +
                         " and " + n(kRightPin2) + " low\n");
}

TEST(MotorsOff, TouchesExactlyTheMotorPinsThatBoatdDrives) {
  // boatd's trace, once it runs, names the PWM pins and the direction pins it set up.
  Boat boat("motors-off-pins");
  boat.start();
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "Thread speed is runing\n"); }, 60s))
      << boat.boatd.err();
  ASSERT_EQ(kit::stop_boatd(boat.boatd, SIGTERM, 60s), 0) << boat.boatd.err();
  auto boatd_trace = boat.trace();
  auto boatd_pwm = pins_set_to(boatd_trace, 2);
  auto boatd_outputs = pins_set_to(boatd_trace, 1);
  boatd_outputs.erase(kStartupLowPin);  // driven low at start, but no motor's

  auto off_dir = kit::scratch_dir("motors-off-run");
  Outcome run = run_motors_off(off_dir);
  ASSERT_EQ(run.status, 0) << run.err;
  auto off_trace = kit::parse_trace(run.trace);
  std::set<long long> zeroed, lowered;
  for (const auto& line : off_trace) {
    if (line.operation == "pwmWrite" && line.args.at(1) == 0) zeroed.insert(line.args[0]);
    if (line.operation == "digitalWrite" && line.args.at(1) == 0) lowered.insert(line.args[0]);
  }
  EXPECT_EQ(zeroed, boatd_pwm);
  EXPECT_EQ(lowered, boatd_outputs);
}

TEST(MotorsOff, GpioLibraryThatCannotBeSetUpIsReportedWithStatusOne) {
  auto dir = kit::scratch_dir("motors-off-fail");
  Outcome run = run_motors_off(dir, {"GPIO_SIM_SETUP=-1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(calls(run.trace), std::vector<std::string>{"wiringPiSetup"});
  EXPECT_NE(run.err.find("boatd-motors-off: GPIO library setup failed"), std::string::npos) << run.err;
}
