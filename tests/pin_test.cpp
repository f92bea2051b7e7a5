// Start-up pin set, direction operations and single-pin commands: the GPIO calls, in order.
#include <gtest/gtest.h>

#include "gpio_sim.h"
#include "pin.h"

namespace {

// "operation a b" for each recorded call made by action, with its console output.
std::vector<std::string> calls_of(void (*action)(), std::string* out = nullptr, std::string* err = nullptr) {
  // The action is a plain function pointer, so a caller with arguments has to pass them through
  // static storage. Older calls are cleared first, so the list holds this action's calls alone.
  gpio_sim_record(true);
  gpio_sim_clear_calls();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  action();
  std::string printed = testing::internal::GetCapturedStdout();
  std::string printed_err = testing::internal::GetCapturedStderr();
  if (out != nullptr) *out = printed;
  if (err != nullptr) *err = printed_err;
  std::vector<std::string> lines;
  for (const auto& call : gpio_sim_calls()) {
    // The name and the arguments are joined by spaces, so pin 24 set low reads "digitalWrite 24
    // 0".
    std::string line = call.operation;
    for (long long arg : call.args) line += " " + std::to_string(arg);
    lines.push_back(line);
  }
  gpio_sim_record(false);
  return lines;
}

}  // namespace

TEST(Setinit, DirectionPinsAndPinZeroBecomeLowOutputsThenOneLine) {
  std::string out;
  auto calls = calls_of(setinit, &out);
  // The whole list is compared, so an added call or another order fails too. Each pin is made an
  // output and set low before the next pin is touched.
  EXPECT_EQ(calls, (std::vector<std::string>{"pinMode 24 1", "digitalWrite 24 0", "pinMode 26 1", "digitalWrite 26 0",
                                             "pinMode 5 1", "digitalWrite 5 0", "pinMode 7 1", "digitalWrite 7 0",
                                             "pinMode 0 1", "digitalWrite 0 0"}));
  EXPECT_EQ(out, "INIT OK!!\n");
}

TEST(Direction, EachOperationWritesPinOneThenPinTwo) {
  struct Case {
    const char* name;
    void (*operation)();
    std::vector<std::string> calls;
  };
  // Pin one is 26 on the left and 5 on the right. Forward sets pin one low and pin two high on the
  // left, but the reverse on the right: 26 0, 24 1 against 5 1, 7 0.
  const Case cases[] = {
      {"leftFront", leftFront, {"digitalWrite 26 0", "digitalWrite 24 1"}},
      {"leftBack", leftBack, {"digitalWrite 26 1", "digitalWrite 24 0"}},
      {"rightFront", rightFront, {"digitalWrite 5 1", "digitalWrite 7 0"}},
      {"rightBack", rightBack, {"digitalWrite 5 0", "digitalWrite 7 1"}},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(calls_of(c.operation, &out), c.calls) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

TEST(Pinvalue, MakesAPinAnOutputAndDrivesOnlyZeroOrOneButNeverTakesAPwmPin) {
  const std::string left_refused = "boatd: pin command for pin 21 refused: it is the left motor's PWM pin\n";
  const std::string right_refused = "boatd: pin command for pin 2 refused: it is the right motor's PWM pin\n";
  struct Case {
    int pin, val;
    std::vector<std::string> calls;
    std::string out, err = "";
  };
  // A val other than 0 or 1 still makes an ordinary pin an output but writes no level and prints
  // nothing, so pin 3 with val 2 gives "pinMode 3 1" alone.
  const Case cases[] = {
      {3, 1, {"pinMode 3 1", "digitalWrite 3 1"}, "pin:3 为高电平\n"},
      {3, 0, {"pinMode 3 1", "digitalWrite 3 0"}, "pin:3 为低电平\n"},
      {3, 2, {"pinMode 3 1"}, ""},
      {3, -1, {"pinMode 3 1"}, ""},
      // The PWM pins: whatever val, not even the pin mode reaches the library.
      {21, 1, {}, "", left_refused},
      {21, 0, {}, "", left_refused},
      {21, 2, {}, "", left_refused},
      {2, 1, {}, "", right_refused},
      {2, -1, {}, "", right_refused},
      // Direction pins stay open: a peer may brake or coast with them.
      {26, 1, {"pinMode 26 1", "digitalWrite 26 1"}, "pin:26 为高电平\n"},
      {7, 0, {"pinMode 7 1", "digitalWrite 7 0"}, "pin:7 为低电平\n"},
      {0, 1, {"pinMode 0 1", "digitalWrite 0 1"}, "pin:0 为高电平\n"},
      {-5, 0, {"pinMode -5 1", "digitalWrite -5 0"}, "pin:-5 为低电平\n"},
      {2147483647, 1, {"pinMode 2147483647 1", "digitalWrite 2147483647 1"}, "pin:2147483647 为高电平\n"},
  };
  for (const Case& c : cases) {
    // Static, because the lambda must capture nothing to convert to the function pointer that
    // calls_of takes, and it can name static locals without a capture. They outlive a row, so each
    // row sets both.
    static int pin, val;
    pin = c.pin;
    val = c.val;
    std::string out, err;
    EXPECT_EQ(calls_of([] { pinvalue(pin, val); }, &out, &err), c.calls) << c.pin << "," << c.val;
    EXPECT_EQ(out, c.out) << c.pin << "," << c.val;
    EXPECT_EQ(err, c.err) << c.pin << "," << c.val;
  }
}
