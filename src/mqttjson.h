// The broker link: one libmosquitto client, the boat's status and address
// beside its topic, and the network loop that keeps the link up.
#pragma once

#include <mosquitto.h>

#include <ctime>

#include "settings.h"

struct BrokerSettings;

// How long the orderly stop waits for the broker to acknowledge "offline":
// a round trip on the boat's link takes milliseconds, and the stop stays far
// inside the service's 10 s stop timeout.
constexpr int kOfflineAckWaitMs = 1000;

// What mqtt_Init made of the broker link.
enum class BrokerLink {
  kNone,       // never a broker: no client, TLS, login or will set-up failed
  kRetrying,   // the connect failed; the network loop keeps trying
  kConnected,  // connected; the broker's answer comes inside the network loop
};
// Creates the client for the broker of settings, on its topic, sets
// "offline" as the will on the status topic (the topic + kStatusSubtopic) and
// connects. Each failure is one line on standard error. On the main thread,
// before the threads that publish exist.
BrokerLink mqtt_Init(const BrokerSettings& settings);
// The address text that goes retained on the address topic at every link
// that goes online; main's, from ipaddr, before the network loop runs.
void mqtt_set_address(const char* address);
// Publishes the text, bare, on the topic; does nothing without a client.
void mqtt_wirte(const char* text);
// Publishes text on the boat's topic + subtopic (e.g. kPositionSubtopic), with the given QoS and retain flag;
// does nothing without a client. The topic is derived once, like the status topic.
void mqtt_publish_subtopic(const char* subtopic, const char* text, int qos, bool retain);
// True while the broker has accepted the link and the stop has not begun:
// what is published now goes out now. Any thread.
bool mqtt_link_up();
// Runs the network loop on the calling thread until the stop; returns at once
// without a client. Each accepted connection subscribes to the topic; once
// the broker takes the subscription a probe of boatd's own goes on the topic,
// and "online" and the address follow, retained, when it comes back. Every
// failure of a link (lost, refused, a protocol error of the broker, TLS, a
// refused subscription, a probe that does not come back within 5 s) closes it, and the loop connects again after 1 s,
// doubling up to 10 s while links fail.
void mqtt_loop();
// Orderly stop, from another thread. On a live link: publishes "offline"
// retained and returns true; the disconnect, which ends the network loop,
// follows the broker's acknowledgement. Otherwise disconnects at once.
bool mqtt_stop();
// Disconnects now: the orderly stop's way on when no acknowledgement came.
void mqtt_disconnect();
// Destroys the client and clears the handle, apart from any publish.
void mqtt_destroy();

// For the unit tests: client, connected and run by the test, becomes the
// link's client on the default topic, for publishing; mqtt_destroy destroys it.
void mqtt_use_client(struct mosquitto* client);
