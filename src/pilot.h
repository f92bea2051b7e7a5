// The pilot: one more commander of the drive. Twenty times a second it steps
// the navigation from the latest fix and drives through the drive exactly as
// a motor command does (each step sets both levels and restarts both windows),
// so when it stops stepping the window stops the motors. It ends on a stale
// fix, and a motor command from the remote ends it at once.
#pragma once

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "navigation.h"
#include "settings.h"
#include "track.h"

// Steps a second, and how often the state topic goes out while under way.
constexpr int kPilotStepsPerSecond = 20;
constexpr double kPilotStatePeriodS = 1;
// The track topic goes out when the track changed, at most this often.
constexpr double kTrackPeriodS = 5;
constexpr int kPilotQos = 1;

// boatd's largest messages are the track and the pilot's state with its
// route; all else it sends (a fix, the heartbeat, the status, the address) is
// under a kilobyte. A broker between boatd and its remote must pass
// kMaxMessageBytes (mosquitto's message_size_limit): the broker drop-in of
// boatd-remote and the bridge examples are checked against it.
// The longest text cJSON prints for a coordinate, "%1.17g" of a double of
// -180 to 180: a sign, 17 digits, the point and an exponent down to e-308.
constexpr size_t kMaxCoordinateChars = 24;
// [latitude,longitude] in a list, and the comma after it.
constexpr size_t kMaxListedPointChars = 2 * kMaxCoordinateChars + 4;
// TOPIC/track: {"points":[...]}, at most kTrackMaxPoints.
constexpr size_t kMaxTrackBytes = sizeof("{\"points\":[]}") - 1 + kTrackMaxPoints * kMaxListedPointChars;
// TOPIC/pilot: the members beside the route (mode, target, home, distance,
// bearing, reason: some 250 bytes at most), with room for more; and the route
// still ahead, at most the track's points and home.
constexpr size_t kMaxStateMembersBytes = 1024;
constexpr size_t kMaxRoutePoints = kTrackMaxPoints + 1;
constexpr size_t kMaxStateBytes = kMaxStateMembersBytes + kMaxRoutePoints * kMaxListedPointChars;
constexpr size_t kMaxMessageBytes = std::max(kMaxTrackBytes, kMaxStateBytes);

// Takes the settings (once, before pilot_start) and starts the stepping
// thread: 0, or the error number of the thread's start.
int pilot_start(const PilotSettings& settings);
// Ends a run (both levels 0) and the stepping thread. Safe from any thread.
void pilot_stop();

// A pilot request, message type 5: the request member of the body, e.g.
// {"action":"goto","latitude":53.56,"longitude":10.01}. Actions: home, goto
// (with a point), hold (a point, or here), stop, set_home (a point, or here).
// A request without a text action is dropped; a refused one prints one line
// on standard error and drives nothing.
void pilot_request(const cJSON* request);
// A motor command is about to be carried out: ends a run first (both levels
// 0), under the lock a step holds, so no step already under way comes after it.
void pilot_yield_to_stick();
// The broker link went up or down; boatd's own heartbeat came back through
// the broker; a remote page said word ("online" each second, "done" as it
// signs out, "offline" its will) on TOPIC/remote/<id>, live (never a
// retained one). The link is lost while the broker link, once up, is down
// or its heartbeat has not come back for kHeartbeatPeriodMs + 2 s, or once
// the last remote there went silent (presence.h) or its will came; an orderly
// "done" is no loss. Lost for link_loss_s seconds, on_link_loss acts once,
// and hold and home only on a boat under way: a run of the pilot, or a motor
// driven within under_way_s before the loss.
void pilot_link(bool up);
void pilot_echo();
void pilot_remote(std::string_view id, std::string_view word);

// The settings, from nothing (no run, no home, no track, no link seen: what
// pilot_start does first), and one step now (the stepping thread's, and the tests').
void pilot_configure(const PilotSettings& settings);
void pilot_step();
// The mode now, and the state as TOPIC/pilot carries it.
NavMode pilot_mode();
std::string pilot_state_json();
// The track as TOPIC/track carries it.
std::string pilot_track_json();
