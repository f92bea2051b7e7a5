// The pilot's navigation, pure: a fix, the time and the settings in; two
// motor levels and the pilot's state out. No I/O, no globals.
#pragma once

#include <vector>

#include "settings.h"

struct GeoPoint {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
};

// Great-circle distance in metres, and the initial bearing from a to b in
// degrees true, 0 up to 360; both across the antimeridian.
double distance_m(const GeoPoint& a, const GeoPoint& b);
double bearing_deg(const GeoPoint& a, const GeoPoint& b);
// The point at distance metres from a along bearing degrees true.
GeoPoint destination(const GeoPoint& a, double bearing, double distance);

// A point of the route on the way that the boat has not come this much
// nearer to for this long is given up: straight on to the target. At cruise
// against a current of half its speed the boat closes 2 m in 5 s; the heading
// search and a turn about take 15 s more.
constexpr double kCloserM = 2;
constexpr double kGiveUpPointS = 60;
// The fix is frozen when it moves less than kFrozenM while the motors drive
// at the search level or more: for kFrozenS while the receiver's own speed
// says the boat moves (min_speed or more: at its default of 0.3 m/s, 4.5 m
// in the time, where the receiver's noise moves a fix at rest by less), or
// for kPinnedS whatever it says (a receiver repeating a fix at rest, a boat
// pinned against a jetty or held still by a current it cannot beat). At the
// search level the boat makes about 0.6 m/s through the water (sim/boat.cpp).
constexpr double kFrozenM = 3;
constexpr double kFrozenS = 15;
constexpr double kPinnedS = 60;

enum class NavMode { kOff, kHome, kGoto, kHold };  // in the order of their names in navigation.cpp
// Why the pilot ended; kNone while it runs. Likewise in the order of their texts.
enum class NavEnd { kNone, kArrived, kFixLost, kTooLong, kTooFar, kStopped, kStick, kLinkLost, kFixPoor, kFixFrozen };
const char* nav_mode_name(NavMode mode);    // "off", "home", "goto", "hold"
const char* nav_end_reason(NavEnd reason);  // "" for kNone

// The latest fix as the pilot sees it.
struct NavFix {
  bool valid = false;
  GeoPoint position;
  bool has_velocity = false;  // speed and course over ground
  double speed = 0;           // m/s
  double course = 0;          // degrees true
  double age_s = 0;           // since it was received
};

// One step's inputs.
struct NavInput {
  double now_s = 0;  // monotonic seconds
  bool has_fix = false;
  NavFix fix;
  bool has_heading = false;  // a compass, where one is fitted: then no heading search
  double heading = 0;        // degrees true
  bool stop = false;         // asked to stop
  bool stick = false;        // a motor command came from the remote
};

// The pilot's state between steps; nav_start makes it.
struct NavState {
  NavMode mode = NavMode::kOff;
  std::vector<GeoPoint> route;  // the points still ahead; the last is the target
  double mode_start_s = 0;
  // Why the run ended, or why a run home or to a point became a hold (kTooLong); kNone otherwise.
  NavEnd reason = NavEnd::kNone;
  // The position estimate: the fixes smoothed with their own velocity.
  bool has_estimate = false;
  GeoPoint estimate;
  double last_fix_s = -1;  // when the latest fix used was received
  // The heading: known only while driving ahead above min_speed.
  bool heading_known = false;
  double heading = 0;
  double search_start_s = -1;  // when the straight run to find the heading began
  bool driving = false;        // the previous step drove the motors
  // Driving at the search level or more while the fix stays put: since when
  // (when the fix counted from was received; -1 while not driving so), where,
  // and whether every fix since gave a speed of min_speed or more.
  double still_since_s = -1;
  GeoPoint still_at;
  bool still_said_moving = false;
  // The route point ahead: the nearest the boat has come to it (-1 before the
  // first step toward it), and when it last came nearer.
  double closest_m = -1;
  double closer_s = 0;
  // Last step's view, for the state topic.
  double distance_m = -1;  // to the current target; -1 before the first fix
  double route_m = -1;     // along the points still ahead to the target; -1 before the first fix
  double bearing = 0;
};

struct NavOutput {
  int left = 0;  // levels, 0 to 100, both ahead
  int right = 0;
  NavEnd end = NavEnd::kNone;  // set on the step that ends the pilot
  bool gave_up_route = false;  // the boat did not close on a route point: straight on to the target now
};

// The way from from through every point of route, in metres.
double route_length_m(const GeoPoint& from, const std::vector<GeoPoint>& route);

// A new run of mode along route (its last point the target; one point for
// goto and hold). Refused (false, reason in *refusal) when the route is empty
// or a point of it is farther than max_distance_m from here.
bool nav_start(NavState& state, NavMode mode, std::vector<GeoPoint> route, const GeoPoint& here, double now_s,
               const PilotSettings& settings, NavEnd* refusal);
// One step: the levels to drive now. Once it ends, the mode is kOff, the
// levels 0 and reason tells why; every later step gives 0. It ends with
// kFixFrozen when the fix stays put while the motors drive (a receiver
// repeating one position, or a boat pinned against a jetty).
NavOutput nav_step(NavState& state, const NavInput& input, const PilotSettings& settings);
