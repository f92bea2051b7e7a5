// A retained command against the real binary and a real mosquitto that keeps
// it across a restart: handed to boatd again at its new subscription, it is
// dropped as stale; live commands are carried out as ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <stdexcept>

#include "board.h"
#include "harness.h"

using namespace harness;

namespace {

constexpr const char* kStale = "正在处理过期消息";
// The two commands' levels, and what the PWM pins show for them.
constexpr int kRetainedLevel = 33;
constexpr int kLiveLevel = 44;
constexpr long long kRetainedValue = kRetainedLevel * kLevelScale;
constexpr long long kLiveValue = kLiveLevel * kLevelScale;

// Publishes payload on the topic with the retain flag, at QoS 1, and returns
// once the broker has acknowledged it (so it is stored).
void publish_retained(const kit::Broker& broker, const std::string& payload) {
  kit::ClientOptions options;
  options.topics = {};
  kit::Client client(broker, options);
  client.publish(payload, "", 1, true);
  if (!client.wait_acknowledged(10s)) throw std::runtime_error("retained publish not acknowledged");
}

long long count_value(const std::vector<long long>& writes, long long value) {
  return std::count(writes.begin(), writes.end(), value);
}

// True once the PWM pin has had exactly one window of value and is back at 0.
bool one_window_of(const Boat& boat, int pin, long long value) {
  return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), pin)), value);
}

}  // namespace

TEST(Retained, CommandHandedAgainAfterABrokerRestartIsDroppedAsStale) {
  Boat boat("retained");
  // Persistence on, so the broker keeps the retained message across its restart.
  const std::string persistence = "persistence true\npersistence_location " + boat.dir + "/\n";
  kit::start_broker(boat.broker, persistence);
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.out() << boat.boatd.err();

  // Published while boatd is subscribed, it arrives live (no retain flag): carried out.
  publish_retained(boat.broker, kit::motor_command(1, kRetainedLevel));
  ASSERT_TRUE(kit::wait_for([&] { return one_window_of(boat, kLeftPwmPin, kRetainedValue); })) << boat.boatd.out();
  EXPECT_FALSE(contains(kit::after_probe(boat.boatd.out()), kStale));
  const long long driven = count_value(kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin)), kRetainedValue);

  kit::stop_broker(boat.broker);
  kit::start_broker(boat.broker, persistence);
  {
    // The broker still holds the command: a new subscriber gets it.
    kit::Client late(boat.broker);
    ASSERT_TRUE(kit::wait_for([&] {
      auto messages = late.messages();
      return std::find(messages.begin(), messages.end(), kit::motor_command(1, kRetainedLevel)) != messages.end();
    }));
  }
  // boatd subscribes again and is handed the command with the retain flag.
  ASSERT_TRUE(kit::wait_for(
      [&] {
        std::string out = boat.boatd.out();
        size_t again = out.rfind("Connected to broker\n");
        return count_of(out, "Connected to broker\n") == 2 && out.find(kStale, again) != std::string::npos;
      },
      30s))
      << boat.boatd.out();

  // A live command after it drives one window (the other motor: its first tick
  // cannot show the left motor's old level); by then a carried-out stale
  // command would have shown as PWM writes of its level.
  kit::Client client(boat.broker);
  client.publish(kit::motor_command(2, kLiveLevel));
  ASSERT_TRUE(kit::wait_for([&] { return one_window_of(boat, kRightPwmPin, kLiveValue); })) << boat.boatd.out();
  EXPECT_EQ(count_value(kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin)), kRetainedValue), driven);
  EXPECT_EQ(count_of(boat.boatd.out(), kit::driven_line(1, kRetainedLevel)), 1u);
  EXPECT_EQ(count_of(kit::after_probe(boat.boatd.out()), kStale), 1u);
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}
