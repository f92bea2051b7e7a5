// boatd's end-to-end smoke against aedes, an MQTT broker that nobody of
// mosquitto's project wrote: boatd's client is plain MQTT 3.1.1.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "board.h"
#include "harness.h"

using namespace harness;

namespace {

const std::string kStatusTopic = std::string(kDefaultTopic) + kStatusSubtopic;
const std::string kAddressTopic = std::string(kDefaultTopic) + kAddressSubtopic;

// aedes (tests/aedes/broker.js) on broker.port, taking broker.username and broker.password.
void start_aedes(kit::Broker& broker, std::vector<std::string> env = {}) {
  env.push_back("NODE_PATH=" BOATD_AEDES_MODULES);
  env.push_back("AEDES_USER=" + broker.username);
  env.push_back("AEDES_PASSWORD=" + broker.password);
  kit::start_broker_process(broker, {BOATD_NODE, BOATD_AEDES_BROKER, std::to_string(broker.port)}, env);
}

// A boat whose broker is aedes; with refuse_commands, aedes refuses the
// subscription to the command topic until the file allow_path() exists.
struct AedesBoat : Boat {
  kit::Pty gnss;
  explicit AedesBoat(const std::string& name, bool refuse_commands = false) : Boat(name), gnss(kit::open_pty(dir)) {
    std::vector<std::string> env;
    if (refuse_commands) env = {"AEDES_REFUSE_TOPIC=controlship/02", "AEDES_REFUSE_UNTIL=" + allow_path()};
    start_aedes(broker, env);
  }
  std::string allow_path() const { return dir + "/allow-subscriptions"; }
  ~AedesBoat() { kit::close_pty(gnss); }
  std::string broker_log() const { return kit::read_file(dir + "/broker.log"); }
};

using Connection = std::unique_ptr<mosquitto, decltype(&mosquitto_destroy)>;

// A client of the test's own with the given identifier (null: the library's),
// connected once the broker has answered.
Connection connect_as(const kit::Broker& broker, const char* client_id) {
  Connection client(mosquitto_new(client_id, true, nullptr), mosquitto_destroy);
  if (!client) throw std::runtime_error("mosquitto_new");
  mosquitto_username_pw_set(client.get(), broker.username.c_str(), broker.password.c_str());
  static std::atomic<bool> connected;
  connected.store(false);
  mosquitto_connect_callback_set(client.get(), [](mosquitto*, void*, int rc) { connected.store(rc == 0); });
  if (mosquitto_connect(client.get(), "127.0.0.1", broker.port, 60) != MOSQ_ERR_SUCCESS || !kit::wait_for([&] {
        mosquitto_loop(client.get(), 10, 1);
        return connected.load();
      }))
    throw std::runtime_error("test connection refused");
  return client;
}

// Publishes payload retained at QoS 1 and returns once the broker has it.
void publish_retained(const kit::Broker& broker, const std::string& topic, const std::string& payload) {
  Connection client = connect_as(broker, nullptr);
  static std::atomic<bool> acknowledged;
  acknowledged.store(false);
  mosquitto_publish_callback_set(client.get(), [](mosquitto*, void*, int) { acknowledged.store(true); });
  int rc = mosquitto_publish(client.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             true);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(mosquitto_strerror(rc));
  if (!kit::wait_for([&] {
        mosquitto_loop(client.get(), 10, 1);
        return acknowledged.load();
      }))
    throw std::runtime_error("retained publish not acknowledged");
  mosquitto_disconnect(client.get());
}

bool one_window_of(const Boat& boat, int pin, long long value) {
  return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), pin)), value);
}

std::string printed_address(const std::string& out) {
  size_t at = out.find("ip:");
  if (at == std::string::npos) return "<no ip line>";
  return out.substr(at + 3, out.find('\n', at) - at - 3);
}

}  // namespace

TEST(Aedes, WrongPasswordIsRefusedAndTheRightOneTakesCommands) {
  AedesBoat boat("aedescreds");
  kit::Broker wrong = boat.broker;
  wrong.password = "not-the-Pa55word";
  kit::write_settings(boat.dir, wrong);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), "Connection failed with code 4\n"); }))
      << boat.boatd.err() << boat.broker_log();
  EXPECT_FALSE(contains(boat.boatd.out(), "Connected to broker"));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);

  boat.start();  // the right password
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err() << boat.broker_log();
  EXPECT_TRUE(contains(boat.broker_log(), "connected device/dovraship2\n")) << boat.broker_log();
  kit::Client client(boat.broker);
  client.publish(kit::motor_command(1, 50));
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "gLeftPwmPin pin:21 ,gLeftPwm:50\n"); }));
  ASSERT_TRUE(
      kit::wait_for([&] { return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), 21)), 450); }));
  client.publish(kit::pin_command(3, 1));
  EXPECT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "pin:3 为高电平\n"); }));
  for (const std::string& text : {boat.boatd.out(), boat.boatd.err()}) {
    EXPECT_FALSE(contains(text, wrong.password));
    EXPECT_FALSE(contains(text, boat.broker.password));
  }
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

TEST(Aedes, ReconnectsAndSubscribesAgainAfterTheBrokerRestarts) {
  AedesBoat boat("aedesrestart");
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err() << boat.broker_log();
  kit::kill_broker(boat.broker);
  start_aedes(boat.broker);
  ASSERT_TRUE(drives_again_after_reconnect(boat.broker, boat.boatd, 4, 7)) << boat.boatd.out();
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

TEST(Aedes, StatusOnlineRetainedThenOfflineByTheWillAndByTheOrderlyStop) {
  AedesBoat boat("aedesstatus");
  kit::Client live(boat.broker, kStatusTopic);
  using Texts = std::vector<std::string>;
  boat.start();
  ASSERT_TRUE(kit::wait_for([&] { return live.messages() == Texts{"online"}; })) << boat.boatd.err();
  {
    kit::Client late(boat.broker, kStatusTopic);
    kit::Client address(boat.broker, kAddressTopic);
    EXPECT_TRUE(kit::wait_for([&] { return late.messages() == Texts{"online"}; }));
    EXPECT_TRUE(kit::wait_for([&] { return address.messages() == Texts{printed_address(boat.boatd.out())}; }));
  }

  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(kit::wait_for([&] { return live.messages() == Texts{"online", "offline"}; })) << boat.broker_log();

  boat.start();
  ASSERT_TRUE(kit::wait_for([&] { return live.messages().size() == 3; }));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
  // A marker after the stop: everything the broker sent before it is in; a
  // will after the orderly stop's own "offline" would show as a fifth message.
  live.publish("marker");
  ASSERT_TRUE(kit::wait_for([&] { return live.messages().size() >= 5; }));
  EXPECT_EQ(live.messages(), (Texts{"online", "offline", "online", "offline", "marker"}));
  kit::Client late(boat.broker, kStatusTopic);
  EXPECT_TRUE(kit::wait_for([&] { return late.messages() == Texts{"offline"}; }));
}

TEST(Aedes, RetainedCommandIsCarriedOutLiveAndDroppedWhenHandedAgain) {
  AedesBoat boat("aedesretained");
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  publish_retained(boat.broker, "controlship/02", kit::motor_command(1, 33));
  ASSERT_TRUE(kit::wait_for([&] { return one_window_of(boat, 21, 297); })) << boat.boatd.out();
  auto first_window = kit::values_of(kit::pwm_writes_of(boat.trace(), 21));
  const auto driven = std::count(first_window.begin(), first_window.end(), 297);

  // A new subscription of boatd's is handed the stored command with the retain
  // flag: a client that takes boatd's identifier throws it off, and boatd's
  // reconnect subscribes again (and throws that client off in turn).
  connect_as(boat.broker, "device/dovraship2");
  ASSERT_TRUE(kit::wait_for(
      [&] {
        std::string out = boat.boatd.out();
        size_t again = out.rfind("Connected to broker\n");
        return count_of(out, "Connected to broker\n") == 2 && out.find("正在处理过期消息", again) != std::string::npos;
      },
      30s))
      << boat.boatd.out();

  // A live command on the other motor drives one window; by then a stale
  // command carried out would have shown as left PWM writes of its level.
  kit::Client client(boat.broker);
  client.publish(kit::motor_command(2, 44));
  ASSERT_TRUE(kit::wait_for([&] { return one_window_of(boat, 2, 396); })) << boat.boatd.out();
  auto left = kit::values_of(kit::pwm_writes_of(boat.trace(), 21));
  EXPECT_EQ(std::count(left.begin(), left.end(), 297), driven);
  EXPECT_EQ(count_of(boat.boatd.out(), "gLeftPwmPin pin:21 ,gLeftPwm:33\n"), 1u);
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

TEST(Aedes, RefusedSubscriptionIsOneLineNoOnlineAndTriedAgainUntilTheBrokerTakesIt) {
  AedesBoat boat("aedesrefused", true);
  kit::Client status(boat.broker, kStatusTopic);
  boat.start();
  const std::string refused = "boatd: subscription to controlship/02 refused by the broker; trying again in ";
  // Two refusals: the second comes after the first one's wait of 1 s, and waits 2 s.
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.err(), refused) >= 2; }, 30s))
      << boat.boatd.err() << boat.broker_log();
  std::string err = boat.boatd.err();
  auto before = status.messages();
  kit::write_file(boat.allow_path(), "");
  EXPECT_TRUE(contains(err, refused + "1 s\n" + refused + "2 s\n")) << err;
  for (const std::string& text : before) EXPECT_NE(text, "online") << "before the broker took it";

  // Taken at the next try: "online", then commands drive.
  ASSERT_TRUE(kit::wait_for(
      [&] {
        auto texts = status.messages();
        return std::find(texts.begin(), texts.end(), "online") != texts.end();
      },
      30s))
      << boat.boatd.err() << boat.broker_log();
  // Every refusal the broker made is one line of boatd's, and no more came.
  size_t refusals = count_of(boat.broker_log(), "refused subscription device/dovraship2 controlship/02\n");
  EXPECT_GE(refusals, 2u);
  EXPECT_EQ(count_of(boat.boatd.err(), refused), refusals) << boat.boatd.err();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  kit::Client phone(boat.broker);
  phone.publish(kit::motor_command(1, 50));
  EXPECT_TRUE(kit::wait_for([&] { return one_window_of(boat, 21, 450); })) << boat.boatd.out();
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}
