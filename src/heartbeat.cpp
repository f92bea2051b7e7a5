// boatd's heartbeat: its JSON object and the thread that publishes it.
#include "heartbeat.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "board.h"
#include "drive.h"
#include "fixes.h"
#include "publish.h"

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kPeriodNs = int64_t{kHeartbeatPeriodMs} * 1'000'000;
// count, uptime and fix age at their widest, the levels, the members' names.
constexpr size_t kJsonSize = 160;

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kNsPerSecond + now.tv_nsec;
}

// Taken before main runs: the uptime counts from the start of the process,
// not from the heartbeat's, which comes after the broker's first connect.
const int64_t gProcessStartNs = monotonic_ns();

void sleep_until(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

MotorState motor_state(const std::atomic<int>& count, const std::atomic<int>& level) {
  return MotorState{count.load(), level.load()};
}

}  // namespace

int driven_level(const MotorState& motor) {
  return motor.count <= kDriveWindowTicks && motor.level > 0 ? motor.level : 0;
}

std::string heartbeat_json(const HeartbeatState& state) {
  char fix_age[48] = "";
  if (state.fix_age_s) std::snprintf(fix_age, sizeof fix_age, ",\"fix_age_s\":%.1f", *state.fix_age_s);
  char text[kJsonSize];
  std::snprintf(text, sizeof text, "{\"count\":%llu,\"uptime_s\":%.1f%s,\"left\":%d,\"right\":%d}", state.count,
                state.uptime_s, fix_age, driven_level(state.left), driven_level(state.right));
  return text;
}

void* heartbeat_function(void*) {
  // Never waited for: it ends by itself at the stop, or with the process.
  pthread_detach(pthread_self());
  // A name for top and the benchmarks; without it nothing else changes.
  pthread_setname_np(pthread_self(), "heartbeat");
  unsigned long long published = 0;
  int64_t next = monotonic_ns();
  while (keepRunning.load() != 0) {
    // Absolute times, so the period does not drift by each beat's own work.
    next += kPeriodNs;
    sleep_until(next);
    const int64_t now = monotonic_ns();
    // Woken a period or more late (boatd stopped, the thread starved): one
    // beat now and the next a period on, not the missed ones in a burst.
    if (now - next >= kPeriodNs) next = now;
    if (keepRunning.load() == 0) break;
    // The library would keep a beat for a link that is not up, and send it late.
    if (!mqtt_link_up()) continue;
    HeartbeatState state;
    state.count = ++published;
    state.uptime_s = static_cast<double>(now - gProcessStartNs) / kNsPerSecond;
    Position fix;
    double age_s = 0;
    if (latest_fix(&fix, &age_s)) state.fix_age_s = age_s;
    state.left = motor_state(gLeftPwmCount, gLeftPwm);
    state.right = motor_state(gRightPwmCount, gRightPwm);
    // A beat that does not go is said by the link; the next one follows.
    mqtt_publish_subtopic(kHeartbeatSubtopic, heartbeat_json(state).c_str(), kHeartbeatQos, kHeartbeatRetained);
  }
  return nullptr;
}
