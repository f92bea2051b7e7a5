// The pilot's navigation: where the boat is, which way it heads, and the two
// levels that bring it to its target; pure.
#include "navigation.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "angles.h"
#include "plane.h"

namespace {

constexpr int kMaxLevel = kMaxPilotLevel;

// The position estimate: each fix pulls the estimate, carried forward on the
// fix's own velocity, this share of the way to it. A receiver's velocity comes
// from the Doppler shift and is far steadier than its position.
constexpr double kFixWeight = 0.15;
// A fix received within this of the latest one used is that one again.
constexpr double kSameFixS = 1e-3;
// An estimate older than this, or this far from a fix, starts again from the fix.
constexpr double kEstimateStaleS = 5;
constexpr double kEstimateJumpM = 30;
// Without a heading: straight ahead at the search share of cruise for this
// long, then at cruise, until the course over ground can be trusted.
constexpr double kSearchS = 3;
constexpr double kSearchShare = 0.5;
// Steering: levels of difference per degree off the bearing, at most this
// share of cruise; a target this far off the bow is turned to at the search level.
constexpr double kTurnPerDegree = 0.5;
constexpr double kMaxTurnShare = 0.5;
constexpr double kWideTurnDeg = 60;
// Under way, the level falls toward the search level within this of the target.
constexpr double kSlowDownM = 15;
// Holding: levels more per metre outside the radius, from the search level up to cruise.
constexpr double kHoldLevelPerM = 5;
// A point of the route on the way is passed within this many radii.
constexpr double kWaypointRadii = 2;

// Metres north and east of b from a, on a plane tangent at a: enough for the
// few metres between a fix and the estimate.
void offset_m(const GeoPoint& a, const GeoPoint& b, double* north, double* east) {
  *north = plane_north_m(a.latitude, b.latitude);
  *east = plane_east_m(a.latitude, a.longitude, b.longitude);
}

GeoPoint moved(const GeoPoint& a, double north, double east) {
  GeoPoint b{a.latitude + plane_north_degrees(north), a.longitude + plane_east_degrees(east, a.latitude)};
  b.longitude = wrap180(b.longitude);
  return b;
}

int limit_level(double level, int min_level) {
  int rounded = static_cast<int>(std::lround(std::clamp(level, 0.0, double{kMaxLevel})));
  // A propeller that does not turn below min_level gets min_level or nothing.
  if (rounded > 0 && rounded < min_level) return min_level;
  return rounded;
}

NavOutput end(NavState& state, NavEnd reason) {
  state.mode = NavMode::kOff;
  state.reason = reason;
  state.route.clear();
  state.driving = false;
  state.heading_known = false;
  state.still_since_s = -1;
  return NavOutput{0, 0, reason};
}

// A new fix moves the estimate and, while driving ahead fast enough, gives the heading.
void take_fix(NavState& state, const NavInput& input, const PilotSettings& settings) {
  const NavFix& fix = input.fix;
  double received = input.now_s - fix.age_s;
  if (state.has_estimate && std::fabs(received - state.last_fix_s) < kSameFixS) return;
  if (!state.has_estimate || received - state.last_fix_s > kEstimateStaleS ||
      !(distance_m(state.estimate, fix.position) <= kEstimateJumpM)) {
    state.estimate = fix.position;
    state.has_estimate = true;
  } else {
    GeoPoint predicted = state.estimate;
    double dt = std::max(0.0, received - state.last_fix_s);
    if (fix.has_velocity) {
      double course = radians(fix.course);
      predicted = moved(predicted, fix.speed * dt * std::cos(course), fix.speed * dt * std::sin(course));
    }
    double north = 0;
    double east = 0;
    offset_m(predicted, fix.position, &north, &east);
    state.estimate = moved(predicted, kFixWeight * north, kFixWeight * east);
  }
  state.last_fix_s = received;

  if (input.has_heading) return;
  if (state.driving && fix.has_velocity && fix.speed >= settings.min_speed) {
    state.heading = fix.course;
    state.heading_known = true;
  } else if (!fix.has_velocity || fix.speed < settings.min_speed) {
    state.heading_known = false;
  }
}

// Whether the fix has stayed put while the motors drove at level or more.
bool frozen(NavState& state, const NavInput& input, const NavOutput& out, int level, const PilotSettings& settings) {
  if (std::max(out.left, out.right) < level) {
    state.still_since_s = -1;
    return false;
  }
  const NavFix& fix = input.fix;
  bool said_moving = fix.has_velocity && fix.speed >= settings.min_speed;
  if (state.still_since_s < 0 || !(distance_m(state.still_at, fix.position) < kFrozenM)) {
    state.still_at = fix.position;
    state.still_since_s = input.now_s - fix.age_s;
    state.still_said_moving = said_moving;
    return false;
  }
  state.still_said_moving = state.still_said_moving && said_moving;
  double still = input.now_s - state.still_since_s;
  return still >= kPinnedS || (state.still_said_moving && still >= kFrozenS);
}

}  // namespace

double distance_m(const GeoPoint& a, const GeoPoint& b) {
  double phi1 = radians(a.latitude);
  double phi2 = radians(b.latitude);
  double dphi = phi2 - phi1;
  double dlambda = radians(wrap180(b.longitude - a.longitude));
  double h = std::sin(dphi / 2) * std::sin(dphi / 2) +
             std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(h)));
}

double bearing_deg(const GeoPoint& a, const GeoPoint& b) {
  // A point has no bearing to itself; rounding would make it 0 or 180 by
  // the platform's arithmetic (seen on arm64), so it is 0.
  if (a.latitude == b.latitude && a.longitude == b.longitude) return 0;
  double phi1 = radians(a.latitude);
  double phi2 = radians(b.latitude);
  double dlambda = radians(wrap180(b.longitude - a.longitude));
  double y = std::sin(dlambda) * std::cos(phi2);
  double x = std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  return wrap360(degrees(std::atan2(y, x)));
}

GeoPoint destination(const GeoPoint& a, double bearing, double distance) {
  double delta = distance / kEarthRadiusM;
  double theta = radians(bearing);
  double phi1 = radians(a.latitude);
  double phi2 = std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta));
  double lambda = radians(a.longitude) + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                                    std::cos(delta) - std::sin(phi1) * std::sin(phi2));
  return GeoPoint{degrees(phi2), wrap180(degrees(lambda))};
}

// Both by the enums' order.
constexpr const char* kModeNames[] = {"off", "home", "goto", "hold"};
constexpr const char* kEndReasons[] = {"",          "arrived", "fix lost",  "ran too long", "target too far",
                                       "stopped",   "stick",   "link lost", "fix poor",     "fix frozen"};

static_assert(std::size(kModeNames) == static_cast<size_t>(NavMode::kHold) + 1);
static_assert(std::size(kEndReasons) == static_cast<size_t>(NavEnd::kFixFrozen) + 1);

const char* nav_mode_name(NavMode mode) { return kModeNames[static_cast<size_t>(mode)]; }

const char* nav_end_reason(NavEnd reason) { return kEndReasons[static_cast<size_t>(reason)]; }

double route_length_m(const GeoPoint& from, const std::vector<GeoPoint>& route) {
  double length = 0;
  const GeoPoint* at = &from;
  for (const GeoPoint& point : route) {
    length += distance_m(*at, point);
    at = &point;
  }
  return length;
}

bool nav_start(NavState& state, NavMode mode, std::vector<GeoPoint> route, const GeoPoint& here, double now_s,
               const PilotSettings& settings, NavEnd* refusal) {
  if (mode == NavMode::kOff || route.empty()) {
    *refusal = NavEnd::kStopped;
    return false;
  }
  for (const GeoPoint& point : route) {
    if (!(distance_m(here, point) <= settings.max_distance_m)) {
      *refusal = NavEnd::kTooFar;
      return false;
    }
  }
  // The estimate and a heading found carry over from a mode that ran.
  state.mode = mode;
  state.route = std::move(route);
  state.mode_start_s = now_s;
  state.reason = NavEnd::kNone;
  state.still_since_s = -1;
  state.closest_m = -1;
  return true;
}

NavOutput nav_step(NavState& state, const NavInput& input, const PilotSettings& settings) {
  if (state.mode == NavMode::kOff) return NavOutput{};
  // The stick wins at once, before anything else is looked at.
  if (input.stick) return end(state, NavEnd::kStick);
  if (input.stop) return end(state, NavEnd::kStopped);
  if (!input.has_fix || !input.fix.valid || !(input.fix.age_s <= settings.fix_timeout))
    return end(state, NavEnd::kFixLost);
  // A run home or to a point that takes too long holds where it is, its
  // reason kept; a hold ends only after a time of its own, far longer.
  const bool holding = state.mode == NavMode::kHold;
  if (!(input.now_s - state.mode_start_s <= (holding ? settings.hold_max_s : settings.max_s))) {
    if (holding || settings.on_max_s == MaxTimeAction::kStop) return end(state, NavEnd::kTooLong);
    take_fix(state, input, settings);  // where the boat is now; the same fix again below changes nothing
    state.mode = NavMode::kHold;
    state.route = {state.estimate};
    state.mode_start_s = input.now_s;
    state.reason = NavEnd::kTooLong;
  }
  if (input.has_heading) {
    state.heading = input.heading;
    state.heading_known = true;
  }
  take_fix(state, input, settings);

  const GeoPoint& target = state.route.back();
  double to_target = distance_m(state.estimate, target);
  if (!(to_target <= settings.max_distance_m)) return end(state, NavEnd::kTooFar);
  while (state.route.size() > 1 &&
         distance_m(state.estimate, state.route.front()) <= kWaypointRadii * settings.radius_m) {
    state.route.erase(state.route.begin());
    state.closest_m = -1;
  }
  NavOutput out;
  if (state.route.size() > 1) {
    double to_point = distance_m(state.estimate, state.route.front());
    if (state.closest_m < 0 || to_point <= state.closest_m - kCloserM) {
      state.closest_m = to_point;
      state.closer_s = input.now_s;
    } else if (input.now_s - state.closer_s > kGiveUpPointS) {
      state.route.erase(state.route.begin(), state.route.end() - 1);
      state.closest_m = -1;
      out.gave_up_route = true;
    }
  }
  const GeoPoint& next = state.route.front();
  state.distance_m = to_target;
  state.route_m = route_length_m(state.estimate, state.route);
  state.bearing = bearing_deg(state.estimate, next);

  if (state.mode != NavMode::kHold && to_target <= settings.radius_m) {
    if (settings.arrive == Arrival::kStop) return end(state, NavEnd::kArrived);
    state.mode = NavMode::kHold;
    state.route = {target};
    state.mode_start_s = input.now_s;
  }

  const double cruise = settings.cruise_level;
  const double search = std::max(static_cast<double>(settings.min_level), kSearchShare * cruise);
  double base = cruise;
  if (state.mode == NavMode::kHold) {
    if (to_target <= settings.radius_m) {
      // Motors off inside the radius; the heading is gone once it stops.
      state.driving = false;
      if (!input.has_heading) state.heading_known = false;
      state.search_start_s = -1;
      state.still_since_s = -1;
      return NavOutput{};
    }
    base = std::clamp(search + kHoldLevelPerM * (to_target - settings.radius_m), search, cruise);
  } else {
    base = std::clamp(cruise * to_target / kSlowDownM, search, cruise);
  }

  if (!state.heading_known) {
    // Straight ahead until the course over ground shows the heading.
    if (state.search_start_s < 0) state.search_start_s = input.now_s;
    double level = input.now_s - state.search_start_s < kSearchS ? search : std::max(base, search);
    out.left = out.right = limit_level(level, settings.min_level);
  } else {
    state.search_start_s = -1;
    double error = wrap180(state.bearing - state.heading);
    if (std::fabs(error) > kWideTurnDeg) base = std::min(base, search);
    double max_turn = kMaxTurnShare * cruise;
    // More thrust on the left turns the bow clockwise.
    double turn = std::clamp(kTurnPerDegree * error, -max_turn, max_turn);
    out.left = limit_level(base + turn, settings.min_level);
    out.right = limit_level(base - turn, settings.min_level);
  }
  if (frozen(state, input, out, limit_level(search, settings.min_level), settings))
    return end(state, NavEnd::kFixFrozen);
  state.driving = out.left > 0 || out.right > 0;
  return out;
}
