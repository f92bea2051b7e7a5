// boatd's availability and address beside the command topic, seen by
// subscribers of a real mosquitto broker: "online" and the address retained at
// every connect, "offline" from the will when boatd is killed and from boatd
// itself before a clean disconnect when it stops.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <cstdio>
#include <stdexcept>

#include "harness.h"

using namespace harness;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kStatusTopic = "controlship/02/status";
const std::string kAddressTopic = "controlship/02/address";
const std::string kMarkerTopic = "test/marker";

void figure(const std::string& name, double value, const char* unit) {
  std::printf("figure: %s = %.3f %s\n", name.c_str(), value, unit);
  ::testing::Test::RecordProperty(name, std::to_string(value));
}

struct Received {
  std::string topic, payload;
  int qos = 0;
  bool retained = false;
  Clock::time_point at;
};

// A subscriber of the status and address topics (and a marker topic of its
// own), at QoS 1; subscribed when the constructor returns, so it is handed
// the retained messages that the broker holds at that moment.
class Watcher {
 public:
  explicit Watcher(const Broker& broker) {
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) throw std::runtime_error("mosquitto_new");
    mosquitto_username_pw_set(client_, broker.username.c_str(), broker.password.c_str());
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Watcher*>(self)->subscribed_.store(true);
    });
    if (mosquitto_connect(client_, "127.0.0.1", broker.port, 60) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("watcher cannot connect");
    char* topics[] = {const_cast<char*>(kStatusTopic.c_str()), const_cast<char*>(kAddressTopic.c_str()),
                      const_cast<char*>(kMarkerTopic.c_str())};
    mosquitto_subscribe_multiple(client_, nullptr, 3, topics, 1, 0, nullptr);
    mosquitto_loop_start(client_);
    if (!wait_for([&] { return subscribed_.load(); })) throw std::runtime_error("watcher not subscribed");
  }
  ~Watcher() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::vector<Received> on(const std::string& topic) {
    std::lock_guard lock(lock_);
    std::vector<Received> matching;
    for (const auto& message : received_)
      if (message.topic == topic) matching.push_back(message);
    return matching;
  }
  // Every message the broker had sent it before this returns is in on().
  void round_trip() {
    std::string marker = std::to_string(++markers_);
    mosquitto_publish(client_, nullptr, kMarkerTopic.c_str(), static_cast<int>(marker.size()), marker.data(), 1, false);
    if (!wait_for([&] {
          auto markers = on(kMarkerTopic);
          return !markers.empty() && markers.back().payload == marker;
        }))
      throw std::runtime_error("marker did not come back");
  }

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* watcher = static_cast<Watcher*>(self);
    std::lock_guard lock(watcher->lock_);
    watcher->received_.push_back({message->topic,
                                  std::string(static_cast<const char*>(message->payload), message->payloadlen),
                                  message->qos, message->retain, Clock::now()});
  }

  mosquitto* client_ = nullptr;
  std::atomic<bool> subscribed_{false};
  int markers_ = 0;
  std::mutex lock_;
  std::vector<Received> received_;
};

std::vector<std::string> payloads(const std::vector<Received>& messages) {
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
  return wait_for([&] { return payloads(live.on(kStatusTopic)) == std::vector<std::string>(count, "online"); });
}

void expect_retained(Watcher& late, const std::string& topic, const std::string& payload) {
  ASSERT_TRUE(wait_for([&] { return !late.on(topic).empty(); })) << topic;
  auto messages = late.on(topic);
  ASSERT_EQ(messages.size(), 1u) << topic;
  EXPECT_EQ(messages[0].payload, payload) << topic;
  EXPECT_TRUE(messages[0].retained) << topic;
  EXPECT_EQ(messages[0].qos, 1) << topic;
}

}  // namespace

TEST(Status, OnlineAndTheAddressRetainedForALateSubscriberAfterEveryConnect) {
  Boat boat("online");
  start_broker(boat.broker);
  Watcher live(boat.broker);
  boat.start();
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.out() << boat.boatd.err();
  const std::string address = printed_address(boat.boatd.out());
  {
    Watcher late(boat.broker);
    expect_retained(late, kStatusTopic, "online");
    expect_retained(late, kAddressTopic, address);
  }

  // A broker without persistence comes back empty: the reconnect publishes both again.
  kill_broker(boat.broker);
  start_broker(boat.broker);
  ASSERT_TRUE(wait_for([&] { return count_of(boat.boatd.out(), "Connected to broker\n") == 2; }, 30s))
      << boat.boatd.out();
  Watcher live_again(boat.broker);
  ASSERT_TRUE(wait_for([&] { return !live_again.on(kStatusTopic).empty(); }));
  live_again.round_trip();
  Watcher late(boat.broker);
  expect_retained(late, kStatusTopic, "online");
  expect_retained(late, kAddressTopic, address);
  EXPECT_TRUE(running(boat.boatd));
}

TEST(Status, KilledBoatdIsOfflineThroughTheWill) {
  Boat boat("will");
  start_broker(boat.broker);
  Watcher live(boat.broker);
  boat.start();
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.err();

  auto killed = Clock::now();
  EXPECT_EQ(stop_boatd(boat.boatd, SIGKILL), 128 + SIGKILL);
  // The broker sees the socket close as the process ends, not a keepalive (60 s) later.
  ASSERT_TRUE(wait_for([&] { return live.on(kStatusTopic).size() == 2; }, 10s));
  auto status = live.on(kStatusTopic);
  EXPECT_EQ(status[1].payload, "offline");
  double latency_ms = std::chrono::duration<double, std::milli>(status[1].at - killed).count();
  figure("status.offline_after_sigkill", latency_ms, "ms");
  EXPECT_LT(latency_ms, 2000.0);

  Watcher late(boat.broker);
  expect_retained(late, kStatusTopic, "offline");
}

// A boatd that goes silent with its socket open (as behind a dead link) is
// dropped by the broker after 1.5 times the keepalive it asked for.
TEST(Status, SilentBoatdIsOfflineAfterItsKeepalive) {
  constexpr double kKeepaliveS = 5;
  Boat boat("keepalive");
  start_broker(boat.broker);
  Watcher live(boat.broker);
  write_settings(boat.dir, boat.broker);
  write_file(boat.dir + "/boatd.conf", read_file(boat.dir + "/boatd.conf") + "keepalive = 5\n", 0600);
  boat.boatd = start_boatd(boat.dir);
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.err();

  auto silenced = Clock::now();
  kill(boat.boatd.pid, SIGSTOP);
  // With the default of 60 s the broker would wait 90 s.
  bool offline = wait_for([&] { return live.on(kStatusTopic).size() == 2; }, 20s);
  kill(boat.boatd.pid, SIGCONT);
  ASSERT_TRUE(offline);
  auto status = live.on(kStatusTopic);
  EXPECT_EQ(status[1].payload, "offline");
  double after_s = std::chrono::duration<double>(status[1].at - silenced).count();
  figure("status.offline_after_silence_keepalive_5s", after_s, "s");
  // Never before the keepalive itself has passed in silence.
  EXPECT_GE(after_s, kKeepaliveS);
}

TEST(Status, StoppedBoatdSaysOfflineThenDisconnectsCleanly) {
  Boat boat("offline");
  start_broker(boat.broker);
  Watcher live(boat.broker);
  boat.start();
  ASSERT_TRUE(online_seen(live, 1)) << boat.boatd.err();

  auto stopped = Clock::now();
  EXPECT_EQ(stop_boatd(boat.boatd, SIGTERM), 0);
  // A clean DISCONNECT, so the broker drops the will: the one "offline" is boatd's own.
  const std::string log = boat.broker.dir + "/broker.log";
  ASSERT_TRUE(wait_for([&] { return contains(read_file(log), "Client device/dovraship2 disconnected."); }))
      << read_file(log);
  live.round_trip();
  auto status = live.on(kStatusTopic);
  EXPECT_EQ(payloads(status), (std::vector<std::string>{"online", "offline"}));
  EXPECT_FALSE(contains(read_file(log), "Client device/dovraship2 closed its connection")) << read_file(log);
  if (status.size() == 2)
    figure("status.offline_after_sigterm", std::chrono::duration<double, std::milli>(status[1].at - stopped).count(),
           "ms");

  Watcher late(boat.broker);
  expect_retained(late, kStatusTopic, "offline");
}
