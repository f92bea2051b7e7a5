// The broker link (one libmosquitto client) and the JSON command messages.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "board.h"

struct BrokerSettings;

// Wall-clock start time, written by main before any thread exists.
extern time_t gStart;
// Monotonic start time in whole seconds, same moment: the quiet period counts
// from it, so a clock step after start does not stop commands.
extern time_t gStartMonotonic;

// The one client; null whenever none exists. Written by main (create,
// destroy) under gMosqLock; publishers read it under gMosqLock.
extern struct mosquitto* mosq;
extern std::mutex gMosqLock;

// The boat's topic, subscribed for commands and used for every publish; from
// the settings file (default kDefaultTopic). Written by mqtt_Init before
// the threads that read it exist, then never.
extern std::string gTopic;
// How long the orderly stop waits for the broker to acknowledge "offline":
// a round trip on the boat's link takes milliseconds, and the stop stays far
// inside the service's 10 s stop timeout.
constexpr int kOfflineAckWaitMs = 1000;

// What mqtt_Init made of the broker link.
enum class BrokerLink {
  kNone,       // never a broker: settings refused, no client, TLS or will set-up failed
  kRetrying,   // the connect failed; the network loop keeps trying
  kConnected,  // connected; the broker's answer comes inside the network loop
};
// Creates the client for the broker settings, sets "offline" as the will
// on the status topic (the topic + "/status") and connects. Each failure is
// one line on standard error.
BrokerLink mqtt_Init(const BrokerSettings& settings);
// On an accepted connection: subscribes to the topic. Once the broker takes
// the subscription: publishes "online" on the status topic and ip_address on
// the topic + "/address", both retained. A refused subscription is one line
// on standard error, "offline", and another connection after 1 s, doubling
// up to 10 s while it is refused.
void on_connect(struct mosquitto* client, void* userdata, int rc);
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);
// Publishes the text, bare, on the topic; does nothing without a client.
void mqtt_wirte(const char* text);
// Publishes text on the boat's topic + subtopic (e.g. "/position"), with the given QoS and retain flag;
// does nothing without a client. The topic is derived once, like the status topic.
void mqtt_publish_subtopic(const char* subtopic, const char* text, int qos, bool retain);
// True while the broker has accepted the link and the stop has not begun:
// what is published now goes out now. Any thread.
bool mqtt_link_up();
// Runs the network loop on the calling thread until the stop; returns at once without a client.
void mqtt_loop();
// Orderly stop, from another thread. On a live link: publishes "offline"
// retained and returns true; the disconnect, which ends the network loop,
// follows the broker's acknowledgement. Otherwise disconnects at once.
bool mqtt_stop();
// Disconnects now: the orderly stop's way on when no acknowledgement came.
void mqtt_disconnect();
// Destroys the client and clears the handle, apart from any publish.
void mqtt_destroy();

// True while a message arriving at now (whole seconds) is to be dropped.
bool quiet_period(time_t start, time_t now);
time_t monotonic_seconds();
