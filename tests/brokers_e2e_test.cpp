// boatd on a list of brokers: the first that answers takes the link, a lost
// or refused link goes to the next, the list wraps, and the waits between
// tries are the one back-off whichever broker each goes to. Real mosquitto
// brokers on free ports, and stand-in brokers that refuse every login.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "board.h"
#include "harness.h"
#include "kit/fake_broker.h"

using namespace harness;

namespace {

const std::string kStatusTopic = std::string(kDefaultTopic) + kStatusSubtopic;

std::string label(int port) { return "127.0.0.1:" + std::to_string(port); }
std::string connecting(int port) { return kit::kConnectingLine + label(port) + "\n"; }

// The brokers of one boat, each in a directory of its own, all with the
// boat's login; boatd's settings list them in this order.
struct Brokers {
  std::string dir;
  std::vector<kit::Broker> brokers;
  kit::Boatd boatd;

  Brokers(const std::string& name, int count) : dir(kit::scratch_dir(name)) {
    for (int i = 0; i < count; ++i) brokers.push_back(kit::make_broker(kit::scratch_dir(name + "-broker")));
  }
  ~Brokers() {
    if (boatd.pid > 0) kit::stop_boatd(boatd, SIGKILL);
    for (kit::Broker& broker : brokers) kit::stop_broker(broker);
  }
  void start_boatd() {
    std::string host;
    for (const kit::Broker& broker : brokers) host += (host.empty() ? "" : ",") + label(broker.port);
    kit::write_settings(dir, brokers[0], host);
    boatd = kit::start_boatd(boatd_e2e(), dir);
  }
};

bool seen(kit::Client& client, const std::string& topic, const std::string& payload) {
  for (const auto& message : client.received())
    if (message.topic == topic && message.payload == payload) return true;
  return false;
}

// boatd's "online" on broker, after its probe came back there: the link
// took boatd's login, its subscription and its probe on this broker.
void expect_online_on(const kit::Boatd& boatd, const kit::Broker& broker) {
  kit::Client watcher(broker, kStatusTopic);
  ASSERT_TRUE(kit::wait_for([&] { return seen(watcher, kStatusTopic, "online") || !kit::running(boatd); }, 60s))
      << boatd.err();
}

// A motor command through broker drives one window, then 0.
void expect_driven_through(const kit::Boatd& boatd, const kit::Broker& broker) {
  kit::Client client(broker);
  ASSERT_TRUE(kit::wait_for(
      [&] {
        if (boatd.out().find(kit::driven_line(1, 50)) != std::string::npos) return true;
        client.publish(kit::motor_command(1, 50));
        return false;
      },
      30s, 500ms))
      << boatd.out();
  kit::DriveAfterCommand drive;
  ASSERT_TRUE(kit::wait_for([&] {
    drive = kit::drive_after_last_command(kit::parse_trace(boatd.trace()), kLeftPin2, 1, kLeftPwmPin);
    return drive.zero_written;
  }));
  EXPECT_TRUE(kit::is_one_window(drive.driven_ticks)) << drive.driven_ticks;
}

}  // namespace

TEST(Brokers, TheFirstDownTheSecondTakesTheLink) {
  Brokers boat("brokers-first-down", 2);
  kit::start_broker(boat.brokers[1]);  // the first's port: nothing listens
  boat.start_boatd();
  expect_online_on(boat.boatd, boat.brokers[1]);
  std::string err = boat.boatd.err();
  EXPECT_NE(err.find(connecting(boat.brokers[0].port)), std::string::npos) << err;
  EXPECT_LT(err.find(connecting(boat.brokers[0].port)), err.find(connecting(boat.brokers[1].port))) << err;
  EXPECT_NE(err.find("Failed to connect to broker: "), std::string::npos) << err;
  expect_driven_through(boat.boatd, boat.brokers[1]);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd));  // the kit finds the broker boatd is on
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

// The broker boatd is on killed: the next takes the link, with boatd's
// login, will and probe; boatd killed there, that broker publishes its will.
TEST(Brokers, TheConnectedOneKilledTheNextTakesTheLinkWithTheWill) {
  Brokers boat("brokers-killed", 3);
  kit::start_broker(boat.brokers[0]);
  kit::start_broker(boat.brokers[1]);  // the third stays down: the list wraps past it
  boat.start_boatd();
  expect_online_on(boat.boatd, boat.brokers[0]);
  kit::Client watcher(boat.brokers[1], kStatusTopic);
  kit::kill_broker(boat.brokers[0]);
  ASSERT_TRUE(kit::wait_for([&] { return seen(watcher, kStatusTopic, "online") || !kit::running(boat.boatd); }, 60s))
      << boat.boatd.err();
  expect_driven_through(boat.boatd, boat.brokers[1]);
  // The second killed too: the third is down, so the list wraps to the first, started again.
  kit::start_broker(boat.brokers[0]);
  kit::Client first(boat.brokers[0], kStatusTopic);
  kit::kill_broker(boat.brokers[1]);
  ASSERT_TRUE(kit::wait_for([&] { return seen(first, kStatusTopic, "online") || !kit::running(boat.boatd); }, 60s))
      << boat.boatd.err();
  std::string err = boat.boatd.err();
  size_t third = err.rfind(connecting(boat.brokers[2].port));
  ASSERT_NE(third, std::string::npos) << err;
  EXPECT_NE(err.find(connecting(boat.brokers[0].port), third), std::string::npos) << err;
  // Killed, boatd sends no DISCONNECT: the broker it was on publishes the will.
  kit::stop_boatd(boat.boatd, SIGKILL);
  ASSERT_TRUE(kit::wait_for([&] { return seen(first, kStatusTopic, "offline"); }, 30s));
}

// Every broker refuses: the tries go round the list, and the waits between
// them are the one back-off (1 s, 2 s, 4 s, ...), not a fresh one per broker.
TEST(Brokers, AllDownTheTriesGoRoundTheListOnOneBackoff) {
  const kit::FakeBrokerScript refuse{kit::connack(5), ""};  // not authorised
  kit::FakeBroker a(refuse), b(refuse);
  std::string dir = kit::scratch_dir("brokers-all-down");
  kit::Broker broker;
  broker.port = a.port();
  kit::write_settings(dir, broker, label(a.port()) + "," + label(b.port()));
  kit::Boatd boatd = kit::start_boatd(boatd_e2e(), dir);
  // Which broker each try went to, and when it came, as seen here.
  struct Try {
    char broker;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Try> tries;
  constexpr size_t kTries = 4;  // 1 + 2 + 4 s of waits between them
  constexpr auto kPoll = 20ms;
  int seen_a = 0, seen_b = 0;
  ASSERT_TRUE(kit::wait_for(
      [&] {
        auto now = std::chrono::steady_clock::now();
        for (; seen_a < a.connects(); ++seen_a) tries.push_back({'a', now});
        for (; seen_b < b.connects(); ++seen_b) tries.push_back({'b', now});
        return tries.size() >= kTries || !kit::running(boatd);
      },
      60s, kPoll))
      << boatd.err();
  ASSERT_TRUE(kit::running(boatd)) << boatd.err();
  std::string order;
  for (const Try& t : tries) order += t.broker;
  EXPECT_EQ(order.substr(0, kTries), "abab");
  // Each wait is at least the back-off's; the poll may see a try up to one poll late.
  const std::chrono::milliseconds kWaits[] = {1000ms, 2000ms, 4000ms};
  for (size_t i = 1; i < kTries; ++i)
    EXPECT_GE(tries[i].at - tries[i - 1].at, kWaits[i - 1] - kPoll - 10ms) << "wait " << i;
  EXPECT_NE(boatd.err().find("Connection failed with code 5\n"), std::string::npos) << boatd.err();
  EXPECT_EQ(kit::stop_boatd(boatd, SIGTERM), 0);
}
