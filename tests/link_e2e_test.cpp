// The broker link against brokers that break it: a stand-in broker whose
// packets break the protocol, and a real mosquitto whose access list lets
// boatd write its topic but not read it. boatd tries again each time, never
// ends, and drives as before once the broker is a good one. And a publish
// that fails while the broker is gone is said, once for each run of failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "harness.h"
#include "kit/fake_broker.h"

using namespace harness;

namespace {

const std::string kStatusTopic = std::string(kDefaultTopic) + kStatusSubtopic;
const std::string kDeafLine = std::string("boatd: subscribed to ") + kDefaultTopic +
                              " but the broker delivers nothing to boatd: check its access list\n";

std::vector<std::string> payloads_on(kit::Client& client, const std::string& topic) {
  std::vector<std::string> texts;
  for (const auto& message : client.received())
    if (message.topic == topic) texts.push_back(message.payload);
  return texts;
}

bool seen(kit::Client& client, const std::string& topic, const std::string& payload) {
  auto texts = payloads_on(client, topic);
  return std::find(texts.begin(), texts.end(), payload) != texts.end();
}

// Every PWM write on both pins so far is 0, and there are some: the workers tick.
bool motors_at_zero(const Boat& boat) {
  auto trace = boat.trace();
  auto left = kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin)),
       right = kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin));
  return !left.empty() && !right.empty() && std::count(left.begin(), left.end(), 0) == static_cast<long>(left.size()) &&
         std::count(right.begin(), right.end(), 0) == static_cast<long>(right.size());
}

// Sends the left motor forward at 50 until boatd carries it out (a command
// of its quiet period is dropped), then waits for the window after the last
// one to end: one window of 450, then only 0.
void expect_one_window(Boat& boat) {
  kit::Client client(boat.broker);
  ASSERT_TRUE(kit::wait_for(
      [&] {
        if (contains(boat.boatd.out(), kit::driven_line(1, 50))) return true;
        client.publish(kit::motor_command(1, 50));
        return false;
      },
      30s, 500ms))
      << boat.boatd.out();
  kit::DriveAfterCommand drive;
  ASSERT_TRUE(kit::wait_for([&] {
    drive = kit::drive_after_last_command(boat.trace(), kLeftPin2, 1, kLeftPwmPin);
    return drive.zero_written;
  }));
  EXPECT_TRUE(kit::is_one_window(drive.driven_ticks)) << drive.driven_ticks;
  EXPECT_TRUE(drive.only_zero_after);
  auto right = kit::values_of(kit::pwm_writes_of(boat.trace(), kRightPwmPin));
  EXPECT_EQ(std::count(right.begin(), right.end(), 0), static_cast<long>(right.size()));
}

struct BrokenBroker {
  const char* name;
  kit::FakeBrokerScript script;
};

void PrintTo(const BrokenBroker& broker, std::ostream* out) { *out << broker.name; }

struct ProtocolError : ::testing::TestWithParam<BrokenBroker> {};

}  // namespace

TEST_P(ProtocolError, IsTriedAgainWithTheMotorsAtZeroAndDrivingGoesOnWithAGoodBroker) {
  Boat boat("protocol");
  {
    // On the port of the boat's broker, which is not started yet.
    kit::FakeBroker fake(GetParam().script, boat.broker.port);
    kit::write_settings(boat.dir, boat.broker);
    boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
    // Two failures and their waits (1 s, then 2 s), then a third connect.
    ASSERT_TRUE(kit::wait_for([&] { return fake.connects() >= 3 || !kit::running(boat.boatd); }, 60s))
        << boat.boatd.err();
    ASSERT_TRUE(kit::running(boat.boatd)) << boat.boatd.err();
    EXPECT_GE(fake.connects(), 3);
    EXPECT_TRUE(motors_at_zero(boat));
    EXPECT_FALSE(contains(boat.boatd.err(), "\n\n")) << boat.boatd.err();  // the library's line feed is not doubled
  }
  // The stand-in has gone from the port: a real mosquitto takes it.
  kit::start_broker(boat.broker);
  kit::Client watcher(boat.broker, kStatusTopic);
  ASSERT_TRUE(kit::wait_for([&] { return seen(watcher, kStatusTopic, "online") || !kit::running(boat.boatd); }, 60s))
      << boat.boatd.err();
  EXPECT_TRUE(motors_at_zero(boat));
  expect_one_window(boat);
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ProtocolError,
    ::testing::Values(
        BrokenBroker{"PacketOfTheReservedType0", {kit::connack(0) + std::string("\x00\x00", 2), ""}},
        // In place of the CONNACK.
        BrokenBroker{"StraySuback", {kit::suback(1, 0), ""}},
        BrokenBroker{"PubrelWithoutItsIdentifier", {kit::connack(0) + std::string("\x62\x00", 2), ""}},
        BrokenBroker{"FiveByteRemainingLength", {kit::connack(0) + std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), ""}},
        BrokenBroker{"ConnackWithCode6", {kit::connack(6), ""}}),
    [](const ::testing::TestParamInfo<BrokenBroker>& info) { return std::string(info.param.name); });

TEST(Link, ASubscriptionTheBrokerDeliversNothingOnIsOfflineUntilItDelivers) {
  Boat boat("deaf");
  const std::string acl = boat.dir + "/acl";
  // boatd may write its topic but not read it; the subtopics it may do both.
  const std::string deaf = "user " + boat.broker.username + "\ntopic write " + kDefaultTopic + "\ntopic readwrite " +
                           kDefaultTopic + "/+\n";
  kit::write_file(acl, deaf);
  kit::start_broker(boat.broker, "acl_file " + acl + "\n");
  kit::Client watcher(boat.broker, kStatusTopic);
  boat.start();

  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), kDeafLine); }, 60s)) << boat.boatd.err();
  ASSERT_TRUE(kit::wait_for([&] { return seen(watcher, kStatusTopic, "offline"); })) << boat.boatd.err();
  EXPECT_FALSE(seen(watcher, kStatusTopic, "online"));
  EXPECT_TRUE(kit::running(boat.boatd));

  // Now it may read its topic too: mosquitto reloads its access list on SIGHUP.
  kit::write_file(acl, "user " + boat.broker.username + "\ntopic readwrite " + kDefaultTopic + "\ntopic readwrite " +
                           kDefaultTopic + "/+\n");
  kill(boat.broker.pid, SIGHUP);
  ASSERT_TRUE(kit::wait_for([&] { return seen(watcher, kStatusTopic, "online"); }, 60s)) << boat.boatd.err();
  expect_one_window(boat);
  // The probes went unseen: no console line of their own, in the quiet period or after.
  std::string out = boat.boatd.out();
  EXPECT_FALSE(contains(out, "probe")) << out;
  EXPECT_EQ(count_of(boat.boatd.err(), "Error before"), 0u) << boat.boatd.err();
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

// A fix that comes while the broker is gone does not go out (QoS 0 at a client
// without a connection): one line for the run on each of its topics, however
// many fixes come, and one again for the next run, after a link that carried them.
TEST(Link, APublishThatFailsIsSaidOnceForEachRunOfFailures) {
  Boat boat("publish-fails");
  kit::Pty gnss = kit::open_pty(boat.dir);
  kit::start_broker(boat.broker);
  kit::write_settings(boat.dir, boat.broker);
  // Each fix published as it comes.
  kit::write_file(boat.dir + "/boatd.conf", kit::read_file(boat.dir + "/boatd.conf") + "[gnss]\ninterval = 0\n");
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd));

  int second = 0;  // each fix at a time of its own
  auto fix = [&] {
    char body[96];
    std::snprintf(body, sizeof body, "GNRMC,12%02d%02d.00,A,4404.13124,N,12118.84810,W,0.5,,240126,,,A,V",
                  second / 60 % 60, second % 60);
    ++second;
    write_pty(gnss, kit::nmea_sentence(body));
  };
  const std::string reason = " failed: The client is not currently connected.\n";
  const std::string topic_line = std::string("boatd: publish to ") + kDefaultTopic + reason;
  const std::string position_line = std::string("boatd: publish to ") + kDefaultTopic + kPositionSubtopic + reason;
  // Fixes until the run is said n times on both topics; then three more, each
  // seen on the console, which boatd prints before it publishes the fix.
  auto fixes_said = [&](size_t n) {
    bool said = kit::wait_for(
        [&] {
          fix();
          return count_of(boat.boatd.err(), position_line) >= n;
        },
        30s, 200ms);
    if (!said) return false;
    for (int more = 0; more < 3; ++more) {
      size_t printed = count_of(boat.boatd.out(), "Latitude: ");
      fix();
      if (!kit::wait_for([&] { return count_of(boat.boatd.out(), "Latitude: ") > printed; })) return false;
    }
    return true;
  };

  kit::stop_broker(boat.broker);
  ASSERT_TRUE(fixes_said(1)) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), topic_line), 1u) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), position_line), 1u) << boat.boatd.err();

  // A fix that goes out again ends the run.
  kit::start_broker(boat.broker);
  kit::Client listener(boat.broker);
  ASSERT_TRUE(kit::wait_for(
      [&] {
        fix();
        auto texts = payloads_on(listener, kDefaultTopic);
        return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return contains(text, "4404"); });
      },
      60s, 500ms))
      << boat.boatd.err();
  kit::stop_broker(boat.broker);
  ASSERT_TRUE(fixes_said(2)) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), topic_line), 2u) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), position_line), 2u) << boat.boatd.err();
  kit::close_pty(gnss);
}
