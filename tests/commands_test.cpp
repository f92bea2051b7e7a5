// The command message handler: quiet period, structural drops, element skips,
// both command types and member names in any letter case.
#include "commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "clock.h"
#include "drive.h"
#include "gpio_sim.h"
#include "mqttjson.h"

namespace {

// Preloaded into both motor levels before a delivery, so a level the handler never wrote can be
// told from one it did. No case may command this value: such a write would look like no write, and
// the counter expectations derived from it would be wrong too.
constexpr int kUnchanged = 12345;

// What one delivery left behind: both captured streams, the four motor globals, and the pin calls
// in the order made, each flattened to "operation arg0 arg1".
struct Outcome {
  std::string out, err;
  int left_level, right_level, left_count, right_count;
  std::vector<std::string> calls;
};

// Calls the handler directly, with no broker or client, and gathers the effects in an Outcome. It
// leaves gStartMonotonic alone, so the caller decides beforehand whether the message falls in the
// quiet period.
Outcome deliver(const std::string& payload, bool retain = false) {
  gLeftPwm.store(kUnchanged);
  gRightPwm.store(kUnchanged);
  // A carried-out command sets its motor's counter to 0, so both start at kHoldValue to make that
  // reset visible.
  gLeftPwmCount.store(kHoldValue);
  gRightPwmCount.store(kHoldValue);
  gpio_sim_record(true);
  // The trace has to start empty, because cases compare the whole list of calls and not just its
  // tail.
  gpio_sim_clear_calls();
  // The broker's copy of a payload is not terminated: neither is this one.
  std::vector<char> bytes(payload.begin(), payload.end());
  mosquitto_message message{};
  // data() of an empty vector may or may not be null. Choosing nullptr outright makes the empty
  // payload case the same on each run: a null pointer with length 0.
  message.payload = bytes.empty() ? nullptr : bytes.data();
  message.payloadlen = static_cast<int>(bytes.size());
  message.retain = retain;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  on_message(nullptr, nullptr, &message);
  Outcome outcome;
  // Fetching the text also ends the capture. Both streams are released here, before the caller's
  // expectations run, so failure messages reach the real console.
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.left_level = gLeftPwm.load();
  outcome.right_level = gRightPwm.load();
  outcome.left_count = gLeftPwmCount.load();
  outcome.right_count = gRightPwmCount.load();
  for (const auto& call : gpio_sim_calls())
    outcome.calls.push_back(call.operation + " " + std::to_string(call.args[0]) + " " + std::to_string(call.args[1]));
  // Recording ends with the delivery, so a test that calls on_message itself, as the timing one
  // does, does not pile up pin calls.
  gpio_sim_record(false);
  return outcome;
}

// Puts the start 100 seconds in the past, far beyond the four-second quiet period, so messages are
// handled at once. It runs before each test and so also undoes a start time that an earlier test
// left in the future.
struct Handled : ::testing::Test {
  void SetUp() override { gStartMonotonic = monotonic_seconds() - 100; }
};

}  // namespace

// The first argument is the start and the second the present, in seconds. With a start of 1000,
// 1004 still drops and 1005 is the first moment accepted.
TEST(QuietPeriod, DropsWhileNotLaterThanStartPlusFour) {
  EXPECT_TRUE(quiet_period(1000, 1000));
  EXPECT_TRUE(quiet_period(1000, 1004));
  EXPECT_FALSE(quiet_period(1000, 1005));
  EXPECT_TRUE(quiet_period(1000, 990));  // a clock behind the start drops too
}

TEST(QuietPeriod, MessagesInItPrintTheTextOnOneLineAndChangeNothing) {
  // Ahead of the monotonic clock only: a handler that read the wall clock would take the command.
  gStartMonotonic = monotonic_seconds() + 100;
  std::string command = R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":5}]}}})";
  Outcome first = deliver(command);
  Outcome second = deliver(command);
  // Joining the two outputs shows that the text carries no newline: two drops give one unbroken
  // line.
  EXPECT_EQ(first.out + second.out, "正在处理过期消息正在处理过期消息");
  EXPECT_EQ(first.left_level, kUnchanged);
  EXPECT_TRUE(first.calls.empty());
}

// Runs each payload through deliver() and checks console text, levels, counters and pin calls
// together, so an effect that should not have happened fails a case just as a missing one does.
TEST_F(Handled, CommandMessages) {
  const std::string left50 = R"({"mode":1,"val":50})";
  // The defaults describe a message that changed nothing, so a dropped payload needs only its
  // name, payload and expected output. Fields are filled by position, so a new one belongs at the
  // end.
  struct Case {
    const char* name;
    std::string payload;
    std::string out;
    int left_level = kUnchanged, right_level = kUnchanged;
    std::vector<std::string> calls = {};
    bool error = false;    // an "Error before" line
    std::string err = "";  // otherwise exactly this on standard error
  };
  // Modes 1 and 2 drive left and right forward, 3 and 4 drive them back. Direction comes from the
  // mode alone: mode 3 with val -1 writes pin 26 high and pin 24 low and stores -1 with its sign.
  // The NUL case passes its length, 10, because a string built from the bare literal would stop at
  // the NUL and lose the bytes after it.
  const Case cases[] = {
      {"empty payload", "", ""},
      {"empty object", "{}", ""},
      {"not JSON", "not json", "", kUnchanged, kUnchanged, {}, true},
      {"bare number, as a published latitude", "4807.038", ""},
      {"NUL ends the parsed text", std::string("{}\0{\"head\"", 10), ""},
      {"head not an object", R"({"head":[3],"body":{}})", ""},
      {"no message_type", R"({"head":{},"body":{}})", ""},
      {"message_type as a string", R"({"head":{"message_type":"3"},"body":{}})", ""},
      {"no body", R"({"head":{"message_type":3}})", ""},
      {"other type", R"({"head":{"message_type":5},"body":{}})", "message_type: 5\n"},
      {"no pwm_ctrl_req", R"({"head":{"message_type":3},"body":{}})", "message_type: 3\n"},
      {"data not an array", R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":{}}}})", "message_type: 3\n"},
      {"empty data", R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[]}}})", "message_type: 3\n"},
      {"left forward",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[)" + left50 + "]}}}",
       "message_type: 3\nmode:1,val:50\ngLeftPwmPin pin:21 ,gLeftPwm:50\n",
       50,
       kUnchanged,
       {"digitalWrite 26 0", "digitalWrite 24 1"}},
      {"type 3.7 is 3",
       R"({"head":{"message_type":3.7},"body":{"pwm_ctrl_req":{"data":[)" + left50 + "]}}}",
       "message_type: 3\nmode:1,val:50\ngLeftPwmPin pin:21 ,gLeftPwm:50\n",
       50,
       kUnchanged,
       {"digitalWrite 26 0", "digitalWrite 24 1"}},
      {"right forward, left back, right back",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":2,"val":1},{"mode":3,"val":-1},{"mode":4,"val":2147483647}]}}})",
       "message_type: 3\nmode:2,val:1\ngRightPwmPin pin:2 ,gRightPwm:1\nmode:3,val:-1\ngLeftPwmPin pin:21 "
       ",gLeftPwm:-1\n"
       "mode:4,val:2147483647\ngRightPwmPin pin:2 ,gRightPwm:2147483647\n",
       -1,
       2147483647,
       {"digitalWrite 5 1", "digitalWrite 7 0", "digitalWrite 26 1", "digitalWrite 24 0", "digitalWrite 5 0",
        "digitalWrite 7 1"}},
      {"skipped elements, the rest carried out",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[7,{"mode":1},{"val":3},{"mode":2,"val":8}]}}})",
       "message_type: 3\nmode:2,val:8\ngRightPwmPin pin:2 ,gRightPwm:8\n",
       kUnchanged,
       8,
       {"digitalWrite 5 1", "digitalWrite 7 0"}},
      {"mode out of range", R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":7,"val":5}]}}})",
       "message_type: 3\nmode:7,val:5\n"},
      {"mode as a string reads 0",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":"1","val":5}]}}})",
       "message_type: 3\nmode:0,val:5\n"},
      {"huge val held as the largest int",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":1e12}]}}})",
       "message_type: 3\nmode:1,val:2147483647\ngLeftPwmPin pin:21 ,gLeftPwm:2147483647\n",
       INT_MAX,
       kUnchanged,
       {"digitalWrite 26 0", "digitalWrite 24 1"}},
      {"two for one motor: the later stays",
       R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":5},{"mode":3,"val":6}]}}})",
       "message_type: 3\nmode:1,val:5\ngLeftPwmPin pin:21 ,gLeftPwm:5\nmode:3,val:6\ngLeftPwmPin pin:21 ,gLeftPwm:6\n",
       6,
       kUnchanged,
       {"digitalWrite 26 0", "digitalWrite 24 1", "digitalWrite 26 1", "digitalWrite 24 0"}},
      {"names in any letter case",
       R"({"HEAD":{"Message_Type":3},"Body":{"PWM_ctrl_REQ":{"DATA":[{"MODE":2,"Val":9}]}}})",
       "message_type: 3\nmode:2,val:9\ngRightPwmPin pin:2 ,gRightPwm:9\n",
       kUnchanged,
       9,
       {"digitalWrite 5 1", "digitalWrite 7 0"}},
      {"pin command",
       R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":3,"val":1},{"pin":4}]}}})",
       "message_type: 4\npin:3 为高电平\n",
       kUnchanged,
       kUnchanged,
       {"pinMode 3 1", "digitalWrite 3 1"}},
      {"pin command with val 2",
       R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":6,"val":2}]}}})",
       "message_type: 4\n",
       kUnchanged,
       kUnchanged,
       {"pinMode 6 1"}},
      {"pin command: PWM pins refused, the other elements carried out",
       R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":21,"val":1},{"pin":3,"val":1},{"pin":2,"val":0},{"pin":26,"val":0}]}}})",
       "message_type: 4\npin:3 为高电平\npin:26 为低电平\n",
       kUnchanged,
       kUnchanged,
       {"pinMode 3 1", "digitalWrite 3 1", "pinMode 26 1", "digitalWrite 26 0"},
       false,
       "boatd: pin command for pin 21 refused: it is the left motor's PWM pin\n"
       "boatd: pin command for pin 2 refused: it is the right motor's PWM pin\n"},
      {"pin command without pin_ctrl_req", R"({"head":{"message_type":4},"body":{"pwm_ctrl_req":{"data":[]}}})",
       "message_type: 4\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = deliver(c.payload);
    EXPECT_EQ(outcome.out, c.out) << c.name;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The remaining text depends on where parsing stopped and has a test of its own.
    if (c.error)
      EXPECT_EQ(outcome.err.rfind("Error before: [", 0), 0u) << c.name << ": " << outcome.err;
    else
      EXPECT_EQ(outcome.err, c.err) << c.name;
    EXPECT_EQ(outcome.left_level, c.left_level) << c.name;
    EXPECT_EQ(outcome.right_level, c.right_level) << c.name;
    // A command resets its motor's counter, and only its motor's.
    EXPECT_EQ(outcome.left_count, c.left_level == kUnchanged ? kHoldValue : 0) << c.name;
    // For example, the skipped-elements case commands only the right motor with 8, so the right
    // counter must be 0 and the left one still kHoldValue.
    EXPECT_EQ(outcome.right_count, c.right_level == kUnchanged ? kHoldValue : 0) << c.name;
    // Order counts here: left forward must write pin 26 low before pin 24 high.
    EXPECT_EQ(outcome.calls, c.calls) << c.name;
  }
}

// The "@" is the first character that cannot start a value, so the rest of the payload, "@]}",
// appears between the brackets. The head before it is well formed, yet no message_type line is
// printed: nothing is acted on until the whole text has parsed.
TEST_F(Handled, ParseErrorShowsTheTextFromWhereParsingFailed) {
  Outcome outcome = deliver(R"({"head":{"message_type":3},"body":[1,2,@]})");
  EXPECT_EQ(outcome.err, "Error before: [@]}]\n");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(Handled, RetainedMessageIsStaleAndDroppedWithTheQuietPeriodText) {
  // The broker sets the flag only on a stored message it hands to a new
  // subscription, after every reconnect: an old command, not a live one.
  std::string command = R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":5}]}}})";
  Outcome retained = deliver(command, true);
  EXPECT_EQ(retained.out, "正在处理过期消息");
  EXPECT_EQ(retained.err, "");
  EXPECT_EQ(retained.left_level, kUnchanged);
  EXPECT_EQ(retained.left_count, kHoldValue);
  EXPECT_TRUE(retained.calls.empty());
  // A pin command is dropped in the same way, so the retained check does not depend on the message
  // type.
  Outcome retained_pin =
      deliver(R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":3,"val":1}]}}})", true);
  EXPECT_EQ(retained_pin.out, "正在处理过期消息");
  EXPECT_TRUE(retained_pin.calls.empty());

  // The same bytes without the flag are carried out, which shows that the flag alone caused the
  // drop.
  Outcome live = deliver(command, false);
  EXPECT_EQ(live.out, "message_type: 3\nmode:1,val:5\ngLeftPwmPin pin:21 ,gLeftPwm:5\n");
  EXPECT_EQ(live.left_level, 5);
}

namespace {

// A motor command of n elements, alternating the two motors forward.
std::string command_of(int n) {
  // For n = 3 the modes are 1, 2, 1, with a comma before each element but the first. From n = 2
  // on, both motors are commanded.
  std::string text = R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[)";
  for (int i = 0; i < n; ++i)
    text += std::string(i == 0 ? "" : ",") + R"({"mode":)" + (i % 2 ? "2" : "1") + R"(,"val":50})";
  return text + "]}}}";
}

// Fewest CPU seconds of this thread that on_message took for the payload, in
// three runs: CPU time, and the least of it, leave out what other work on the
// machine takes from the test.
double best_handling_seconds(const std::string& payload) {
  // Value initialisation leaves retain false; a retained message would be dropped and the timing
  // would measure nothing.
  mosquitto_message message{};
  // The payload field is a pointer to non-const, hence the cast. The same string serves all three
  // runs, so the handler must only read it.
  message.payload = const_cast<char*>(payload.data());
  message.payloadlen = static_cast<int>(payload.size());
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    // Keeps a printed line or two per element off the console. The clock is read inside the
    // capture, so setting it up and collecting its text are not counted, though the handler's own
    // printing is.
    testing::internal::CaptureStdout();
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    on_message(nullptr, nullptr, &message);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    testing::internal::GetCapturedStdout();
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1 +
    // (-0.8) = 0.2 s.
    best = std::min(best, static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9);
  }
  return best;
}

}  // namespace

TEST_F(Handled, HandlingTimeGrowsWithTheSizeOfTheMessageNotItsSquare) {
  // Ten times the elements take about ten times as long when the array is
  // walked once, about a hundred times when each element is fetched by index.
  // A bound of thirty lies far from both: cache misses on the larger document
  // stay well within it, and no quadratic walk gets under it.
  constexpr double kBound = 30;
  std::string small = command_of(10'000), large = command_of(100'000);
  double small_seconds = best_handling_seconds(small);
  double large_seconds = best_handling_seconds(large);
  RecordProperty("small_ms", std::to_string(small_seconds * 1e3));
  RecordProperty("large_ms", std::to_string(large_seconds * 1e3));
  std::printf("figure: handling 10,000 elements %.1f ms, 100,000 elements %.1f ms (ratio %.1f)\n", small_seconds * 1e3,
              large_seconds * 1e3, large_seconds / small_seconds);
  // Comparing the two sizes on one machine avoids a fixed time limit. If the small message takes 5
  // ms, the large one must stay under 150 ms: a single walk needs about 50, a quadratic one about
  // 500.
  EXPECT_LT(large_seconds, kBound * small_seconds);
  // Guards the measurement: a message dropped early would be quick at both sizes and could pass
  // the bound without any element being handled.
  EXPECT_EQ(gLeftPwm.load(), 50);
  EXPECT_EQ(gRightPwm.load(), 50);
}
