// For unit tests of code that publishes: boatd's client handle connected to a
// real broker, and a test client that collects what is published.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"
#include "mqttjson.h"

struct ClientOnBroker : ::testing::Test {
  static inline kit::Broker* broker = nullptr;
  static inline kit::Client* listener = nullptr;
  static inline struct mosquitto* own = nullptr;  // the link's client while the suite runs

  static void SetUpTestSuite() {
    broker = new kit::Broker(kit::make_broker(kit::scratch_dir("publish")));
    kit::start_broker(*broker);
    listener = new kit::Client(*broker);
    struct mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_username_pw_set(client, broker->username.c_str(), broker->password.c_str());
    ASSERT_EQ(mosquitto_connect(client, "127.0.0.1", broker->port, 60), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(client);
    mqtt_use_client(client);
    own = client;
  }
  static void TearDownTestSuite() {
    struct mosquitto* client = own;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mqtt_destroy();
    delete listener;
    kit::stop_broker(*broker);
    delete broker;
  }
};
