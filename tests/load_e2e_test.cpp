// A flood of mixed messages through a real broker into boatd as a process:
// nothing lost, every valid command carried out in order, memory flat, and the
// rate reported on "figure:" lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "board.h"
#include "harness.h"
#include "kit/figures.h"

using namespace harness;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int kFloodMessages = 100'000;
// Every this many messages one is of 1 MiB, of three kinds in turn.
constexpr int kLargeEvery = 2'000;
constexpr int kWarmUpMessages = 3 * kLargeEvery;
constexpr size_t kLargeBytes = 1 << 20;
// Deeper than cJSON's nesting limit (1000), and one that stays within it.
constexpr int kTooDeep = 5'000;
constexpr int kDeepWithinLimit = 800;
// Unacknowledged publishes the test client allows itself.
constexpr int kPublishWindow = 200;
// Growth of boatd's resident memory over the whole flood that still counts as flat.
constexpr long kRssGrowthBoundKib = 8 * 1024;
// Pin commands of the flood use these pins, clear of the motors' pins.
constexpr int kFirstFloodPin = 100;
constexpr int kFloodPins = 64;
constexpr int kWarmUpMarkerPin = 998;
constexpr int kFloodMarkerPin = 999;

// The broker's default limit of 1000 queued messages per client would drop
// QoS 0 messages on their way to boatd when it falls behind; with no limit,
// whatever is lost is lost by boatd.
const char* const kFloodBrokerConfig = "max_queued_messages 0\nmessage_size_limit 0\n";

// A publisher that sends at QoS 1 and keeps at most kPublishWindow messages
// unacknowledged: as fast as the broker takes them, with bounded memory here.
kit::ClientOptions flooder_options() {
  kit::ClientOptions options;
  options.topics = {};
  options.max_in_flight = kPublishWindow;
  return options;
}

// What boatd is to print and do for the messages sent: its console lines, its
// error lines, and its pin calls (pinMode and digitalWrite, as "op pin value").
struct Expected {
  std::vector<std::string> lines;
  long errors = 0;
  std::vector<std::string> pin_calls;
  long valid_commands = 0;
  long bytes = 0;
};

std::string direction_write(int pin, int level) {
  return "digitalWrite " + std::to_string(pin) + " " + std::to_string(level);
}
// Each mode's two direction writes, in order.
const std::string kDirections[][2] = {
    {direction_write(kLeftPin1, 0), direction_write(kLeftPin2, 1)},    // 1: left forward
    {direction_write(kRightPin1, 1), direction_write(kRightPin2, 0)},  // 2: right forward
    {direction_write(kLeftPin1, 1), direction_write(kLeftPin2, 0)},    // 3: left back
    {direction_write(kRightPin1, 0), direction_write(kRightPin2, 1)},  // 4: right back
};

std::string motor_elements(const std::vector<std::pair<int, int>>& elements) {
  std::string text;
  for (auto [mode, val] : elements)
    text += (text.empty() ? "" : ",") + std::string(R"({"mode":)") + std::to_string(mode) + R"(,"val":)" +
            std::to_string(val) + "}";
  return text;
}

void expect_motor(Expected& expected, const std::vector<std::pair<int, int>>& elements) {
  expected.lines.push_back("message_type: 3");
  for (auto [mode, val] : elements) {
    expected.lines.push_back("mode:" + std::to_string(mode) + ",val:" + std::to_string(val));
    if (mode < 1 || mode > 4) continue;
    std::string line = kit::driven_line(mode, val);
    expected.lines.push_back(line.substr(0, line.size() - 1));
    expected.pin_calls.push_back(kDirections[mode - 1][0]);
    expected.pin_calls.push_back(kDirections[mode - 1][1]);
    ++expected.valid_commands;
  }
}

void expect_pin(Expected& expected, int pin, int val) {
  expected.lines.push_back("message_type: 4");
  expected.lines.push_back("pin:" + std::to_string(pin) + (val == 1 ? " 为高电平" : " 为低电平"));
  expected.pin_calls.push_back("pinMode " + std::to_string(pin) + " 1");
  expected.pin_calls.push_back("digitalWrite " + std::to_string(pin) + " " + std::to_string(val));
  ++expected.valid_commands;
}

// Builds message number n of the mix and records what boatd is to do with it.
class Mix {
 public:
  explicit Mix(unsigned seed) : random_(seed) {}

  std::string message(long n, Expected& expected) {
    expected_ = &expected;
    std::string payload = n % kLargeEvery == kLargeEvery - 1 ? large(n / kLargeEvery) : ordinary();
    expected.bytes += static_cast<long>(payload.size());
    return payload;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string motor(std::vector<std::pair<int, int>> elements, const std::string& extra = "") {
    expect_motor(*expected_, elements);
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[)" + motor_elements(elements) + "]}" + extra +
           "}}";
  }

  std::string ordinary() {
    int kind = pick(0, 99);
    if (kind < 30) {  // motor commands, one to three elements
      std::vector<std::pair<int, int>> elements(static_cast<size_t>(pick(1, 3)));
      for (auto& element : elements) element = {pick(1, 4), pick(0, 120)};
      return motor(elements);
    }
    if (kind < 45) {  // pin commands
      int pin = kFirstFloodPin + pick(0, kFloodPins - 1), val = pick(0, 1);
      expect_pin(*expected_, pin, val);
      return kit::pin_command(pin, val);
    }
    if (kind < 65) return malformed();
    if (kind < 85) return wrong_structure();
    if (kind < 90) return deep();
    if (kind < 95) return "";
    // A mode outside 1 to 4 among good ones: its line, and nothing else for it.
    return motor({{pick(5, 9), pick(0, 9)}, {pick(1, 4), pick(0, 120)}});
  }

  std::string malformed() {
    ++expected_->errors;
    switch (pick(0, 2)) {
      case 0: {  // a command cut short: an object never closed
        std::string whole = kit::motor_command(pick(1, 4), pick(0, 120));
        return whole.substr(0, static_cast<size_t>(pick(1, static_cast<int>(whole.size()) - 1)));
      }
      case 1: {  // text that no JSON value begins with, no line feeds
        std::string text = "#";
        for (int i = pick(1, 80); i > 0; --i) text += static_cast<char>(pick(' ', '~'));
        return text;
      }
      default:  // a NUL inside: the parsed text ends there, inside the object
        return std::string(R"({"head":{"message_type":3},)") + '\0' + R"("body":{}})";
    }
  }

  std::string wrong_structure() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> kCases = {
        {R"({"head":[3],"body":{}})", {}},
        {R"({"head":{"message_type":"3"},"body":{}})", {}},
        {R"({"head":{"message_type":3}})", {}},
        {R"([1,2,3])", {}},
        {R"("4807.038")", {}},
        {R"({})", {}},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":{}}}})", {"message_type: 3"}},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[7,"x",{"mode":1},{"val":2}]}}})",
         {"message_type: 3"}},
        {R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[1,"x",{"pin":5}]}}})", {"message_type: 4"}},
        {R"({"head":{"message_type":4},"body":{"pwm_ctrl_req":{"data":[{"pin":5,"val":1}]}}})", {"message_type: 4"}},
        {R"({"head":{"message_type":7},"body":{}})", {"message_type: 7"}},
    };
    const auto& [payload, lines] = kCases[static_cast<size_t>(pick(0, static_cast<int>(kCases.size()) - 1))];
    expected_->lines.insert(expected_->lines.end(), lines.begin(), lines.end());
    return payload;
  }

  std::string deep() {
    if (pick(0, 1) == 0) {
      ++expected_->errors;  // past cJSON's nesting limit: not parsed
      return std::string(kTooDeep, '[') + std::string(kTooDeep, ']');
    }
    expected_->lines.push_back("message_type: 3");  // parsed; its one element is no object
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[)" + std::string(kDeepWithinLimit, '[') +
           std::string(kDeepWithinLimit, ']') + "]}}}";
  }

  // 1 MiB: a valid command carrying a large member, a large flat array, or
  // an unclosed nesting that fails to parse.
  std::string large(long index) {
    switch (index % 3) {
      case 0: {
        std::string pad = R"(,"pad":")" + std::string(kLargeBytes, 'p') + "\"";
        return motor({{pick(1, 4), pick(0, 120)}}, pad);
      }
      case 1: {
        std::string array = "[0";
        while (array.size() < kLargeBytes) array += ",0";
        return array + "]";
      }
      default:
        ++expected_->errors;
        return std::string(kLargeBytes, '[');
    }
  }

  std::mt19937 random_;
  Expected* expected_ = nullptr;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The trace's pin calls (all but PWM writes) between the digitalWrite of the
// from marker pin and that of the to marker pin, both left out.
std::vector<std::string> pin_calls_between(const std::vector<kit::TraceLine>& trace, int from_pin, int to_pin) {
  std::vector<std::string> calls;
  bool inside = false;
  for (const kit::TraceLine& line : trace) {
    if (line.operation != "digitalWrite" && line.operation != "pinMode") continue;
    if (line.args.size() != 2) continue;
    if (line.operation == "digitalWrite" && line.args[0] == from_pin) {
      inside = true;
      continue;
    }
    if (line.operation == "pinMode" && (line.args[0] == from_pin || line.args[0] == to_pin)) continue;
    if (line.operation == "digitalWrite" && line.args[0] == to_pin) break;
    if (inside)
      calls.push_back(line.operation + " " + std::to_string(line.args[0]) + " " + std::to_string(line.args[1]));
  }
  return calls;
}

bool printed_marker(const kit::Boatd& boatd, int pin) {
  return kit::read_tail(boatd.out_path, 256).find("pin:" + std::to_string(pin) + " 为高电平\n") != std::string::npos;
}

}  // namespace

TEST(Load, LongFloodOfMixedMessagesLosesNothingAndKeepsMemoryFlat) {
  std::string dir = kit::scratch_dir("flood");
  kit::Broker broker = kit::make_broker(dir);
  kit::start_broker(broker, kFloodBrokerConfig);
  kit::write_settings(dir, broker);
  kit::Boatd boatd = kit::start_boatd(boatd_e2e(), dir);
  ASSERT_TRUE(kit::wait_commands_taken(boatd)) << boatd.out() << boatd.err();
  kit::Client flooder(broker, flooder_options());
  Mix mix(20240605);

  // Warm-up: the same mix, so the allocators have met every size once.
  Expected warm_up;
  for (long n = 0; n < kWarmUpMessages; ++n) flooder.publish(mix.message(n, warm_up), "", 1);
  flooder.publish(kit::pin_command(kWarmUpMarkerPin, 1), "", 1);
  ASSERT_TRUE(kit::wait_for([&] { return printed_marker(boatd, kWarmUpMarkerPin); }, 120s)) << boatd.err();
  size_t flood_out_from = boatd.out().size();
  size_t flood_err_from = boatd.err().size();
  long rss_before = kit::rss_kib(boatd.pid);

  Expected flood;
  auto started = std::chrono::steady_clock::now();
  for (long n = 0; n < kFloodMessages; ++n) flooder.publish(mix.message(n, flood), "", 1);
  flooder.publish(kit::pin_command(kFloodMarkerPin, 1), "", 1);
  ASSERT_TRUE(flooder.wait_acknowledged(120s));
  ASSERT_TRUE(kit::wait_for([&] { return printed_marker(boatd, kFloodMarkerPin); }, 600s))
      << "boatd did not get through the flood; running: " << kit::running(boatd);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long rss_after = kit::rss_kib(boatd.pid);
  ASSERT_TRUE(kit::running(boatd));

  kit::figure("flood.messages", kFloodMessages, "messages");
  kit::figure("flood.valid_commands", static_cast<double>(flood.valid_commands), "commands");
  kit::figure("flood.mib", static_cast<double>(flood.bytes) / (1 << 20), "MiB");
  kit::figure("flood.rate", kFloodMessages / seconds, "messages/s");
  kit::figure("flood.rss_before", static_cast<double>(rss_before), "KiB");
  kit::figure("flood.rss_growth", static_cast<double>(rss_after - rss_before), "KiB");

  // Console: every line the flood was to print, in order, and nothing else.
  std::vector<std::string> printed = lines_of(boatd.out().substr(flood_out_from));
  std::string marker_line = "pin:" + std::to_string(kFloodMarkerPin) + " 为高电平";
  ASSERT_FALSE(printed.empty());
  ASSERT_EQ(printed.back(), marker_line);
  printed.resize(printed.size() - 2);  // the marker's two lines
  ASSERT_EQ(printed.size(), flood.lines.size());
  for (size_t i = 0; i < printed.size(); ++i) ASSERT_EQ(printed[i], flood.lines[i]) << "console line " << i;
  EXPECT_EQ(static_cast<long>(count_of(boatd.err().substr(flood_err_from), "Error before: [")), flood.errors);

  // Pins: every direction and pin write of the flood, in order, and no other.
  std::vector<std::string> calls =
      pin_calls_between(kit::parse_trace(boatd.trace()), kWarmUpMarkerPin, kFloodMarkerPin);
  ASSERT_EQ(calls.size(), flood.pin_calls.size());
  for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i], flood.pin_calls[i]) << "pin call " << i;

  // Under the sanitizers resident memory says little (ASan keeps freed memory
  // in quarantine); there LeakSanitizer checks at boatd's exit instead.
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, kRssGrowthBoundKib);
  }
  EXPECT_EQ(kit::stop_boatd(boatd, SIGTERM, 60s), 0) << kit::read_tail(boatd.err_path, 4096);
  auto trace = kit::parse_trace(boatd.trace());
  // The workers wrote every tick of the flood: the last of each is 0.
  EXPECT_EQ(kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin)).back(), 0);
  EXPECT_EQ(kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin)).back(), 0);
  kit::stop_broker(broker);
}
