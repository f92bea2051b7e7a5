// The broker link: one libmosquitto client, the boat's status and address
// beside its topic, and the network loop that keeps the link up.
#pragma once

#include <mosquitto.h>

#include <ctime>
#include <string_view>

#include "publish.h"
#include "settings.h"

struct BrokerSettings;

// Wall-clock start time, written by main before any thread exists.
extern time_t gStart;
// How long the orderly stop waits for the broker to acknowledge "offline":
// a round trip on the boat's link takes milliseconds, and the stop stays far
// inside the service's 10 s stop timeout.
constexpr int kOfflineAckWaitMs = 1000;

// What the link tells the program above it, on the network loop's thread
// (main), one at a time. The link is transport only: it knows no command and
// no pilot, and is handed what to call by the one unit that wires the program.
enum class LinkEvent {
  kOnline,  // the broker delivers boatd's own probe: the link takes commands
  kLost,    // the connection is gone (after each connection, online or not)
  kEcho,    // boatd's own heartbeat came back through the broker, live
};
struct LinkCallbacks {
  // A message on the topic, apart from boatd's own probes: a command.
  void (*on_message)(struct mosquitto* client, void* userdata, const struct mosquitto_message* message) = nullptr;
  // A remote page's word on TOPIC/remote/<id>, live (never a retained one).
  void (*on_remote)(std::string_view id, std::string_view word) = nullptr;
  void (*on_event)(LinkEvent event) = nullptr;
};
// Set once by main before mqtt_Init, then only read (main); a callback left
// null is not called.
void mqtt_set_callbacks(const LinkCallbacks& callbacks);

// What mqtt_Init made of the broker link.
enum class BrokerLink {
  kNone,       // never a broker: no client, TLS, login or will set-up failed
  kRetrying,   // the connect failed; the network loop keeps trying
  kConnected,  // connected; the broker's answer comes inside the network loop
};
// Creates the client for the brokers of settings, on its topic, sets
// "offline" as the will on the status topic (the topic + kStatusSubtopic) and
// connects to the first broker. Each failure is one line on standard error.
// On the main thread, before the threads that publish exist.
BrokerLink mqtt_Init(const BrokerSettings& settings);
// The address text that goes retained on the address topic at every link
// that goes online; main's, from ipaddr, before the network loop runs.
void mqtt_set_address(const char* address);
// Runs the network loop on the calling thread until the stop; returns at once
// without a client. Each accepted connection subscribes to the topic; once
// the broker takes the subscription a probe of boatd's own goes on the topic,
// and "online" and the address follow, retained, when it comes back. Every
// failure of a link (lost, refused, a protocol error of the broker, TLS, a
// refused subscription, a probe that does not come back within 5 s) closes it, and the loop connects again after 1 s,
// doubling up to 10 s while links fail; with a list of brokers each connect
// goes to the next (the list wraps), on those same waits, with the same
// client id, login, will and TLS, the broker's name the one its certificate must carry.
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
