// boatd's heartbeat: a small JSON object once a second beside the command
// topic, so a remote tells a silent boat (boatd frozen, the boat out of
// range) within seconds instead of at the broker's keepalive.
#pragma once

#include <optional>
#include <string>

constexpr int kHeartbeatPeriodMs = 1000;
// A heartbeat that is lost is followed by the next one; one that arrives
// late is a lie: QoS 0, not retained.
constexpr int kHeartbeatQos = 0;
constexpr bool kHeartbeatRetained = false;

// A motor as the drive holds it: its tick counter and its level.
struct MotorState {
  int count = 0;
  int level = 0;
};

// What one heartbeat tells.
struct HeartbeatState {
  unsigned long long count = 0;     // heartbeats published, this one included
  double uptime_s = 0;              // since boatd started
  std::optional<double> fix_age_s;  // none before the first fix
  MotorState left, right;
};

// {"count":N,"uptime_s":S,"fix_age_s":A,"left":L,"right":R}: S and A with one
// decimal, A absent before the first fix, L and R by driven_level.
std::string heartbeat_json(const HeartbeatState& state);

// The heartbeat's thread entry: on TOPIC + kHeartbeatSubtopic every
// kHeartbeatPeriodMs on the monotonic clock, nothing while the broker link is
// down; ends at the stop.
void* heartbeat_function(void*);
