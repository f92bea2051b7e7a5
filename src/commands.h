// The JSON command messages: the quiet period after start, the structure
// tests, and the table from message type to its handler.
#pragma once

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <ctime>

// Monotonic start time in whole seconds, written by main before any thread
// exists (and by the tests): the quiet period counts from it, so a clock step
// after start does not stop commands. Read by on_message.
extern time_t gStartMonotonic;

// A message type's handler: takes the request member of the body (an object).
using CommandHandler = void (*)(const cJSON* request);

// The client's message callback, on the network loop's thread: drops a
// retained message and every message of the quiet period (with its text),
// parses the payload, tests its structure and hands the request member of a
// known message type to that type's handler.
void on_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message);

// True while a message arriving at now (whole seconds) is to be dropped.
bool quiet_period(time_t start, time_t now);
