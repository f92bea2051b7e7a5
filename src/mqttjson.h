// The broker link (one libmosquitto client) and the JSON command messages.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <ctime>
#include <mutex>

// Motor PWM pins, in the GPIO library's numbering; never written.
extern int gLeftPwmPin;   // 21
extern int gRightPwmPin;  // 2

// Wall-clock start time, written by main before any thread exists.
extern time_t gStart;
// Monotonic start time in whole seconds, same moment: the quiet period counts
// from it, so a clock step after start does not stop commands.
extern time_t gStartMonotonic;

// The one client; null whenever none exists. Written by main (create,
// destroy) under gMosqLock; publishers read it under gMosqLock.
extern struct mosquitto* mosq;
extern std::mutex gMosqLock;

// Motor levels: written by the message handler, read by the motor's worker.
extern std::atomic<int> gLeftPwm;
extern std::atomic<int> gRightPwm;
// Ticks since the motor's latest command: reset to 0 only by the handler,
// advanced and held by the motor's worker.
extern std::atomic<int> gLeftPwmCount;
extern std::atomic<int> gRightPwmCount;

constexpr const char* kClientId = "device/dovraship2";
constexpr const char* kTopic = "controlship/02";
constexpr int kKeepaliveSeconds = 60;
constexpr int kQuietPeriodSeconds = 4;  // messages dropped while now <= start + 4

// Creates the client, reads the broker settings and connects. 0 on success.
int mqtt_Init();
void on_connect(struct mosquitto* client, void* userdata, int rc);
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);
// Publishes the text, bare, on the topic; does nothing without a client.
void mqtt_wirte(const char* text);
// Ends the network loop from another thread (orderly stop).
void mqtt_stop();
// Destroys the client and clears the handle, apart from any publish.
void mqtt_destroy();

// True while a message arriving at now (whole seconds) is to be dropped.
bool quiet_period(time_t start, time_t now);
time_t monotonic_seconds();
