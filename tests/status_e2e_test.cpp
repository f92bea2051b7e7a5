// boatd's availability and address beside the command topic, seen by
// subscribers of a real mosquitto broker: "online" and the address retained at
// every connect, "offline" from the will when boatd is killed and from boatd
// itself before a clean disconnect when it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "board.h"
#include "harness.h"
#include "kit/figures.h"

using namespace harness;

namespace {

const std::string kStatusTopic = std::string(kDefaultTopic) + kStatusSubtopic;
const std::string kAddressTopic = std::string(kDefaultTopic) + kAddressSubtopic;
const std::string kMarkerTopic = "test/marker";
const std::string kDisconnected = std::string("Client ") + kDefaultClientId + " disconnected.";
const std::string kClosed = std::string("Client ") + kDefaultClientId + " closed its connection";

// boatd's keepalive unless its settings give another.
constexpr auto kKeepaliveDefault = 60s;

// A subscriber of the status and address topics (and a marker topic of its
// own), at QoS 1; subscribed when the constructor returns, so it is handed
// the retained messages that the broker holds at that moment.
struct Watcher : kit::Client {
  explicit Watcher(const kit::Broker& broker)
      : kit::Client(broker, kit::ClientOptions{.topics = {kStatusTopic, kAddressTopic, kMarkerTopic}, .qos = 1}) {}

  std::vector<kit::Message> on(const std::string& topic) {
    std::vector<kit::Message> matching;
    for (const auto& message : received())
      if (message.topic == topic) matching.push_back(message);
    return matching;
  }
  // Every message the broker had sent it before this returns is in on().
  void round_trip() {
    std::string marker = std::to_string(++markers_);
    publish(marker, kMarkerTopic, 1);
    if (!kit::wait_for([&] {
          auto markers = on(kMarkerTopic);
          return !markers.empty() && markers.back().payload == marker;
        }))
      throw std::runtime_error("marker did not come back");
  }

 private:
  int markers_ = 0;
};

double ms_between(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

std::vector<std::string> payloads(const std::vector<kit::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(message.payload);
  return texts;
}

// The address boatd printed on its "ip:" line.
std::string printed_address(const std::string& out) {
  size_t at = out.find("ip:");
  if (at == std::string::npos) return "<no ip line>";
  return out.substr(at + 3, out.find('\n', at) - at - 3);
}

// Waits until the live watcher has seen "online" count times: the broker keeps
// a retained message before it forwards it, so a later subscriber gets it retained.
bool online_seen(Watcher& live, size_t count) {
  return kit::wait_for([&] { return payloads(live.on(kStatusTopic)) == std::vector<std::string>(count, "online"); });
}

// Waits until the watcher has the status and the address of the connect: the
// address is published after "online", so seeing "online" alone does not mean
// the broker holds the address yet.
bool connect_seen(Watcher& watcher) {
  return kit::wait_for([&] { return !watcher.on(kStatusTopic).empty() && !watcher.on(kAddressTopic).empty(); });
}

void expect_retained(Watcher& late, const std::string& topic, const std::string& payload) {
  ASSERT_TRUE(kit::wait_for([&] { return !late.on(topic).empty(); })) << topic;
  auto messages = late.on(topic);
  ASSERT_EQ(messages.size(), 1u) << topic;
  EXPECT_EQ(messages[0].payload, payload) << topic;
  EXPECT_TRUE(messages[0].retained) << topic;
  EXPECT_EQ(messages[0].qos, 1) << topic;
}

}  // namespace

TEST(Status, OnlineAndTheAddressRetainedForALateSubscriberAfterEveryConnect) {
  Boat boat("online");
  kit::start_broker(boat.broker);
  Watcher live(boat.broker);
  boat.start();
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.out() << boat.boatd.err();
  ASSERT_TRUE(connect_seen(live));
  const std::string address = printed_address(boat.boatd.out());
  {
    Watcher late(boat.broker);
    expect_retained(late, kStatusTopic, "online");
    expect_retained(late, kAddressTopic, address);
  }

  // A broker without persistence comes back empty: the reconnect publishes both again.
  kit::kill_broker(boat.broker);
  kit::start_broker(boat.broker);
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), "Connected to broker\n") == 2; }, 30s))
      << boat.boatd.out();
  Watcher live_again(boat.broker);
  ASSERT_TRUE(connect_seen(live_again));
  Watcher late(boat.broker);
  expect_retained(late, kStatusTopic, "online");
  expect_retained(late, kAddressTopic, address);
  EXPECT_TRUE(kit::running(boat.boatd));
}

TEST(Status, KilledBoatdIsOfflineThroughTheWill) {
  Boat boat("will");
  kit::start_broker(boat.broker);
  Watcher live(boat.broker);
  boat.start();
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.err();

  int64_t killed = kit::now_ns();
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGKILL), 128 + SIGKILL);
  // The broker sees the socket close as the process ends, not when the
  // keepalive runs out (1.5 times 60 s): well within that, however busy the machine.
  ASSERT_TRUE(kit::wait_for([&] { return live.on(kStatusTopic).size() == 2; }, kKeepaliveDefault / 2));
  auto status = live.on(kStatusTopic);
  EXPECT_EQ(status[1].payload, "offline");
  kit::figure("status.offline_after_sigkill", ms_between(killed, status[1].at_ns), "ms");

  Watcher late(boat.broker);
  expect_retained(late, kStatusTopic, "offline");
}

// A boatd that goes silent with its socket open (as behind a dead link) is
// dropped by the broker after 1.5 times the keepalive it asked for.
TEST(Status, SilentBoatdIsOfflineAfterItsKeepalive) {
  constexpr double kKeepaliveS = 5;
  Boat boat("keepalive");
  kit::start_broker(boat.broker);
  Watcher live(boat.broker);
  kit::write_settings(boat.dir, boat.broker);
  kit::write_file(boat.dir + "/boatd.conf", kit::read_file(boat.dir + "/boatd.conf") + "keepalive = 5\n", 0600);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.err();

  int64_t silenced = kit::now_ns();
  kill(boat.boatd.pid, SIGSTOP);
  // With the default of 60 s the broker would wait 90 s.
  bool offline = kit::wait_for([&] { return live.on(kStatusTopic).size() == 2; }, 20s);
  kill(boat.boatd.pid, SIGCONT);
  ASSERT_TRUE(offline);
  auto status = live.on(kStatusTopic);
  EXPECT_EQ(status[1].payload, "offline");
  double after_s = ms_between(silenced, status[1].at_ns) / 1000;
  kit::figure("status.offline_after_silence_keepalive_5s", after_s, "s");
  // Never before the keepalive itself has passed in silence.
  EXPECT_GE(after_s, kKeepaliveS);
}

TEST(Status, StoppedBoatdSaysOfflineThenDisconnectsCleanly) {
  Boat boat("offline");
  kit::start_broker(boat.broker);
  Watcher live(boat.broker);
  boat.start();
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.err();

  int64_t stopped = kit::now_ns();
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
  // A clean DISCONNECT, so the broker drops the will: the one "offline" is boatd's own.
  const std::string log = boat.broker.dir + "/broker.log";
  ASSERT_TRUE(kit::wait_for([&] { return contains(kit::read_file(log), kDisconnected); })) << kit::read_file(log);
  live.round_trip();
  auto status = live.on(kStatusTopic);
  EXPECT_EQ(payloads(status), (std::vector<std::string>{"online", "offline"}));
  EXPECT_FALSE(contains(kit::read_file(log), kClosed)) << kit::read_file(log);
  if (status.size() == 2) kit::figure("status.offline_after_sigterm", ms_between(stopped, status[1].at_ns), "ms");

  Watcher late(boat.broker);
  expect_retained(late, kStatusTopic, "offline");
}
