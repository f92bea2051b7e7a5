// The broker link's publishing on the topic's subtopics, through a client
// connected to a real broker.
#include "mqttjson.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>
#include <vector>

#include "board.h"
#include "unit_broker.h"

namespace {

struct PublishSubtopic : ClientOnBroker {};

const std::string kPositionTopic = std::string(kDefaultTopic) + kPositionSubtopic;

}  // namespace

TEST_F(PublishSubtopic, GoesOnTheTopicPlusSubtopicRetainedWhenAsked) {
  kit::Client position(*broker, kPositionTopic);
  mqtt_publish_subtopic(kPositionSubtopic, "4807.038,N,01131.000,E", 1, true);
  mqtt_publish_subtopic(kPositionSubtopic, "4807.039,N,01131.000,E", 1, true);
  ASSERT_TRUE(kit::wait_for([&] { return position.messages().size() == 2; }));
  EXPECT_EQ(position.messages(), (std::vector<std::string>{"4807.038,N,01131.000,E", "4807.039,N,01131.000,E"}));
  // Retained: a subscriber that comes later is handed the last one.
  kit::Client late(*broker, kPositionTopic);
  EXPECT_TRUE(kit::wait_for([&] { return late.messages() == std::vector<std::string>{"4807.039,N,01131.000,E"}; }));
  // Another subtopic is derived afresh; nothing went on the command topic.
  kit::Client other(*broker, std::string(kDefaultTopic) + "/other");
  mqtt_publish_subtopic("/other", "x", 0, false);
  EXPECT_TRUE(kit::wait_for([&] { return other.messages() == std::vector<std::string>{"x"}; }));
  EXPECT_TRUE(listener->messages().empty());
}

// A client that never connected is what the link holds while it is down: each
// QoS 0 text fails at the client. A run of failures on a topic is said once,
// and again only after a publish on that topic has gone out.
TEST_F(PublishSubtopic, AFailureIsSaidOnceForEachRunOfFailuresOnItsTopic) {
  struct mosquitto* down = mosquitto_new(nullptr, true, nullptr);
  ASSERT_NE(down, nullptr);
  const unsigned long long before = mqtt_publish_failures();
  const std::string reason = std::string(": ") + mosquitto_strerror(MOSQ_ERR_NO_CONN) + "\n";
  const std::string position_line = "boatd: publish to " + kPositionTopic + " failed" + reason;
  const std::string topic_line = std::string("boatd: publish to ") + kDefaultTopic + " failed" + reason;

  testing::internal::CaptureStderr();
  mqtt_use_client(down);
  EXPECT_EQ(mqtt_publish_subtopic(kPositionSubtopic, "a", 0, false), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(mqtt_publish_subtopic(kPositionSubtopic, "b", 0, false), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(mqtt_wirte("c"), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(mqtt_wirte("d"), MOSQ_ERR_NO_CONN);
  mqtt_use_client(own);
  EXPECT_EQ(mqtt_publish_subtopic(kPositionSubtopic, "e", 0, false), MOSQ_ERR_SUCCESS);
  mqtt_use_client(down);
  EXPECT_EQ(mqtt_publish_subtopic(kPositionSubtopic, "f", 0, false), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(mqtt_wirte("g"), MOSQ_ERR_NO_CONN);
  mqtt_use_client(own);
  const std::string said = testing::internal::GetCapturedStderr();
  mosquitto_destroy(down);

  EXPECT_EQ(said, position_line + topic_line + position_line);
  EXPECT_EQ(mqtt_publish_failures() - before, 6u);
}
