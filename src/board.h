// The board's facts: the motors' pins, the drive window, the PWM scale,
// boatd's default name on the broker, the subtopics beside it and how its
// probe on the topic begins. Written once here; boatd, the stop step,
// the simulator, the benchmarks, the tests and the page all take them from here.
#pragma once

// Pins, in the GPIO library's own numbering (the one wiringPiSetup selects).
constexpr int kLeftPin1 = 26;      // left motor direction, pin 1
constexpr int kLeftPin2 = 24;      // left motor direction, pin 2
constexpr int kLeftPwmPin = 21;    // left motor power
constexpr int kRightPin1 = 5;      // right motor direction, pin 1
constexpr int kRightPin2 = 7;      // right motor direction, pin 2
constexpr int kRightPwmPin = 2;    // right motor power
constexpr int kStartupLowPin = 0;  // made an output, driven low at start

// The drive: a worker ticks every kTickMs and drives its motor for
// kDriveWindowTicks ticks after each command, then writes 0.
constexpr int kTickMs = 1;
constexpr int kDriveWindowTicks = 200;
// The PWM value is kLevelScale x the commanded level, limited to 0..kPwmRange.
constexpr int kLevelScale = 9;
constexpr unsigned kPwmRange = 1000;
constexpr int kPwmClockDivisor = 328;

// Messages are dropped while the clock in whole seconds is not later than
// start + kQuietPeriodSeconds.
constexpr int kQuietPeriodSeconds = 4;

// boatd's name on the broker unless its settings give another.
constexpr const char* kDefaultTopic = "controlship/02";
constexpr const char* kDefaultClientId = "device/dovraship2";

// Beside the topic, each retained: "online" or "offline" (the will), the
// address, the latest fix as JSON.
constexpr const char* kStatusSubtopic = "/status";
constexpr const char* kAddressSubtopic = "/address";
constexpr const char* kPositionSubtopic = "/position";
// boatd's probe of its subscription, on the topic at every connection, begins
// so: a JSON object without a "head", which a command handler drops.
constexpr const char* kProbePrefix = "{\"boatd_probe\":";
// The pilot's retained state and the boat's recent track, beside the topic.
constexpr const char* kPilotSubtopic = "/pilot";
constexpr const char* kTrackSubtopic = "/track";
// Beside the topic: boatd's heartbeat, once a second.
constexpr const char* kHeartbeatSubtopic = "/heartbeat";
// Beside the topic, then "/" and the page's client id: each remote page's
// presence, "online" once a second, "done" as it signs out, "offline" its will.
constexpr const char* kRemoteSubtopic = "/remote";
