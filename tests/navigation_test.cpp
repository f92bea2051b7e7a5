// The pilot's navigation: distance and bearing, steering, arrival, the hold,
// the heading search and every way a run ends.
#include "navigation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const GeoPoint kHome{53.5640, 10.0070};

// Bearings run clockwise from north, and the shorter way is taken across longitude 180: from
// 179.9995 to -179.9995 is 0.001 degree eastward, about 107 m on bearing 90, not a trip round the
// globe.
TEST(NavigationGeometry, DistanceAndBearing) {
  struct Case {
    const char* what;
    GeoPoint from;
    GeoPoint to;
    double metres;
    double bearing;
  } cases[] = {
      {"one minute of latitude north", {53.5, 10}, {53.5 + 1.0 / 60, 10}, 1853.2, 0},
      {"east on the equator", {0, 10}, {0, 10.001}, 111.19, 90},
      {"west across the antimeridian", {-16.5, 179.9995}, {-16.5, -179.9995}, 106.6, 90},
      {"east across the antimeridian", {-16.5, -179.9995}, {-16.5, 179.9995}, 106.6, 270},
      {"at 70 degrees a degree of longitude is a third", {70, 20}, {70, 20.01}, 380.3, 89.995},
      {"at 70 degrees south-west", {70, 20}, {69.999, 19.997}, 159.0, 225.6},
      {"the same point", kHome, kHome, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tolerance is 0.2 percent plus 1 cm, so 0.23 m for the 111.19 m case. The centimetre
    // leaves room where both points are equal and the percentage is zero.
    EXPECT_NEAR(distance_m(c.from, c.to), c.metres, c.metres * 0.002 + 0.01);
    // The comparison does not wrap: a due-north result of 359.9 would fail against 0.
    EXPECT_NEAR(bearing_deg(c.from, c.to), c.bearing, 0.2);
    GeoPoint there = destination(c.from, c.bearing, c.metres);
    EXPECT_NEAR(distance_m(there, c.to), 0, 0.5) << "destination goes back the same way";
  }
}

// A fixture: a pilot that runs a mode, and the fix it is given.
class NavigationStep : public ::testing::Test {
 protected:
  PilotSettings settings;
  NavState state;
  NavInput input;

  // Touches the input alone, so a test that replaces input can call this again by hand; settings
  // and state keep what they had.
  void SetUp() override {
    input.has_fix = true;
    input.fix.valid = true;
    input.fix.position = kHome;
  }
  // A fix at the given point, moving at speed along course, received now.
  void at(GeoPoint where, double speed, double course) {
    // Time moves on a second per fix, so a step after at() sees a later clock than the step before
    // it.
    input.now_s += 1;
    input.fix.position = where;
    input.fix.has_velocity = true;
    input.fix.speed = speed;
    input.fix.course = course;
    input.fix.age_s = 0;
  }
  void start(NavMode mode, GeoPoint target) {
    NavEnd refusal = NavEnd::kNone;
    // The run starts from the position and time now in input, so an at() before start() moves the
    // starting point. A failed ASSERT_TRUE leaves this helper, while the calling test carries on.
    ASSERT_TRUE(nav_start(state, mode, {target}, input.fix.position, input.now_s, settings, &refusal));
  }
  NavOutput step() { return nav_step(state, input, settings); }
};

TEST_F(NavigationStep, SteersTowardTheBearing) {
  struct Case {
    const char* what;
    double course;  // the target lies due north, 100 m off
    // Positive when the left motor is the stronger, which turns the bow to starboard. With the
    // target at 0, course 330 gives an error of +30, hence 1; course 185 gives -185, which wraps
    // to +175, again 1.
    int sign;       // left minus right
  } cases[] = {
      {"target dead ahead", 0, 0},
      {"target off the port bow: turn left", 30, -1},
      {"target off the starboard bow: turn right", 330, 1},
      {"target astern, a little to port: the short way, left", 175, -1},
      {"target astern, a little to starboard: the short way, right", 185, 1},
      {"across north: target just to starboard", 355, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = NavState{};
    start(NavMode::kGoto, destination(kHome, 0, 100));
    NavOutput out;
    for (int i = 0; i < 2; ++i) {  // the first step drives ahead, then the course shows the heading
      at(kHome, 1, c.course);
      out = step();
    }
    EXPECT_EQ(out.end, NavEnd::kNone);
    int difference = out.left - out.right;
    // Reduces the difference to -1, 0 or 1: levels of 20 and 50 give -30 and so -1. The direction
    // of the turn is pinned down here, not its strength.
    EXPECT_EQ((difference > 0) - (difference < 0), c.sign) << out.left << " " << out.right;
    EXPECT_LE(std::abs(difference), settings.cruise_level) << "turns are limited";
    EXPECT_GE(std::min(out.left, out.right), 0);
  }
}

TEST_F(NavigationStep, WithoutAHeadingGoesStraightAheadFirst) {
  start(NavMode::kGoto, destination(kHome, 90, 100));
  at(kHome, 0, 0);  // at rest: the course says nothing
  NavOutput out = step();
  EXPECT_EQ(out.left, out.right);
  EXPECT_GT(out.left, 0);
  EXPECT_LT(out.left, settings.cruise_level) << "a low level to find the heading";
  // Course 270 points directly away from the target in the east, so equal levels show that it was
  // ignored.
  at(kHome, settings.min_speed / 2, 270);  // too slow to trust the course
  out = step();
  EXPECT_EQ(out.left, out.right);
  at(kHome, 0.8, 0);  // moving ahead: the course is the heading, and the target is to starboard
  out = step();
  EXPECT_GT(out.left, out.right);

  // A compass gives the heading from rest.
  state = NavState{};
  start(NavMode::kGoto, destination(kHome, 90, 100));
  // The speed is zero in the step below, so the turn to starboard has to come from this heading.
  input.has_heading = true;
  input.heading = 0;
  at(kHome, 0, 0);
  out = step();
  EXPECT_GT(out.left, out.right);
}

TEST_F(NavigationStep, LevelsStayAboveTheMinimumOrOff) {
  // The band from 30 to 40 leaves little room for a turn: taking power from one side soon lands
  // between 1 and 29, and such a level has to become either off or at least 30.
  settings.min_level = 30;
  settings.cruise_level = 40;
  start(NavMode::kGoto, destination(kHome, 0, 100));
  // State is not reset between the courses, so these steps belong to one run, a second apart.
  for (double course : {0.0, 20.0, 90.0, 200.0, 300.0}) {
    SCOPED_TRACE(course);
    at(kHome, 1, course);
    NavOutput out = step();
    for (int level : {out.left, out.right}) EXPECT_TRUE(level == 0 || level >= 30) << level;
  }
}

TEST_F(NavigationStep, ArrivalHoldsOrStops) {
  GeoPoint target = destination(kHome, 0, 50);
  start(NavMode::kGoto, target);
  at(destination(target, 180, settings.radius_m + 1), 1, 0);
  EXPECT_EQ(step().end, NavEnd::kNone);
  EXPECT_EQ(state.mode, NavMode::kGoto);
  // The estimate follows the fixes: a few inside the radius bring it in.
  for (int i = 0; i < 10 && state.mode == NavMode::kGoto; ++i) {
    at(target, 0, 0);
    step();
  }
  EXPECT_EQ(state.mode, NavMode::kHold);
  // The hold keeps the target itself, not the place where the boat came in; exact equality shows
  // that the latitude is carried over unchanged.
  EXPECT_EQ(state.route.back().latitude, target.latitude);

  settings.arrive = Arrival::kStop;
  state = NavState{};
  start(NavMode::kHome, target);
  NavOutput out;
  // Stops at the first end, because out is overwritten by the next step, which would report kNone
  // again.
  for (int i = 0; i < 10 && out.end == NavEnd::kNone; ++i) {
    at(target, 0, 0);
    out = step();
  }
  EXPECT_EQ(out.end, NavEnd::kArrived);
  EXPECT_EQ(state.mode, NavMode::kOff);
  EXPECT_EQ(out.left + out.right, 0);
}

TEST_F(NavigationStep, HoldIsOffInsideTheRadiusAndPushesHarderFarther) {
  start(NavMode::kHold, kHome);
  int previous = 0;
  for (double off : {0.0, 2.9, 3.5, 6.0, 10.0, 40.0}) {
    SCOPED_TRACE(off);
    state.has_estimate = false;                // each case from its own fix
    at(destination(kHome, 180, off), 0.5, 0);  // drifting north, bow north, toward the point
    // Marked as driving, so that inside the radius the step has to switch the motors off rather
    // than just not start them.
    state.driving = true;
    NavOutput out = step();
    EXPECT_EQ(state.mode, NavMode::kHold);
    if (off < settings.radius_m) {
      EXPECT_EQ(out.left + out.right, 0) << "motors off inside the radius";
    } else {
      // The distances are listed in rising order for this comparison. Equality is allowed because
      // the cap can hold two far distances at one level.
      EXPECT_GE(out.left + out.right, previous) << "grows with the distance outside";
      EXPECT_LE(std::max(out.left, out.right), settings.cruise_level) << "capped";
      EXPECT_GT(out.left + out.right, 0);
    }
    previous = out.left + out.right;
  }
}

TEST_F(NavigationStep, EachEndStopsTheMotors) {
  struct Case {
    const char* what;
    void (*change)(NavInput&, PilotSettings&);
    NavEnd end;
  } cases[] = {
      {"the stick", [](NavInput& in, PilotSettings&) { in.stick = true; }, NavEnd::kStick},
      {"asked to stop", [](NavInput& in, PilotSettings&) { in.stop = true; }, NavEnd::kStopped},
      {"no fix", [](NavInput& in, PilotSettings&) { in.has_fix = false; }, NavEnd::kFixLost},
      {"a fix not valid", [](NavInput& in, PilotSettings&) { in.fix.valid = false; }, NavEnd::kFixLost},
      {"a stale fix", [](NavInput& in, PilotSettings& s) { in.fix.age_s = s.fix_timeout + 0.01; }, NavEnd::kFixLost},
      {"a fix of NaN age", [](NavInput& in, PilotSettings&) { in.fix.age_s = NAN; }, NavEnd::kFixLost},
      {"longer than max_s, with on_max_s = stop",
       [](NavInput& in, PilotSettings& s) {
         s.on_max_s = MaxTimeAction::kStop;
         in.now_s += s.max_s + 1;
       },
       NavEnd::kTooLong},
      {"the target beyond max_distance_m", [](NavInput&, PilotSettings& s) { s.max_distance_m = 400; },
       NavEnd::kTooFar},
      {"the stick beats a stale fix",
       [](NavInput& in, PilotSettings&) {
         in.stick = true;
         in.has_fix = false;
       },
       NavEnd::kStick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = NavState{};
    input = NavInput{};
    SetUp();
    start(NavMode::kGoto, destination(kHome, 90, 500));
    at(kHome, 1, 90);
    NavOutput out = step();
    ASSERT_GT(out.left + out.right, 0);
    at(kHome, 1, 90);
    c.change(input, settings);
    out = step();
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.left + out.right, 0);
    EXPECT_EQ(state.mode, NavMode::kOff);
    EXPECT_STRNE(nav_end_reason(state.reason), "");
    input.stick = false;
    input.has_fix = true;
    out = step();
    EXPECT_EQ(out.left + out.right, 0) << "an ended pilot drives nothing";
    EXPECT_EQ(out.end, NavEnd::kNone);
    settings = PilotSettings{};
  }
}

// What each mode does once its time is up: a run home or to a point holds
// where it is (or ends, if the settings say so); a hold outlives max_s and
// ends only after hold_max_s.
TEST_F(NavigationStep, TimeUpHoldsARunAndAHoldOutlivesMaxS) {
  struct Case {
    const char* what;
    NavMode mode;
    MaxTimeAction on_max_s;
    double after_s;  // since the start
    NavMode then;
    NavEnd reason;
  } cases[] = {
      {"a goto at max_s holds where it is", NavMode::kGoto, MaxTimeAction::kHold, 601, NavMode::kHold,
       NavEnd::kTooLong},
      {"a run home at max_s holds where it is", NavMode::kHome, MaxTimeAction::kHold, 601, NavMode::kHold,
       NavEnd::kTooLong},
      {"a goto at max_s with on_max_s = stop ends", NavMode::kGoto, MaxTimeAction::kStop, 601, NavMode::kOff,
       NavEnd::kTooLong},
      {"a hold long past max_s holds on", NavMode::kHold, MaxTimeAction::kStop, 20 * 600, NavMode::kHold,
       NavEnd::kNone},
      {"a hold past hold_max_s ends", NavMode::kHold, MaxTimeAction::kHold, 86401, NavMode::kOff, NavEnd::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = NavState{};
    input = NavInput{};
    settings = PilotSettings{};
    SetUp();
    settings.on_max_s = c.on_max_s;
    const GeoPoint target = destination(kHome, 90, 500);
    start(c.mode, target);
    at(kHome, 1, 90);
    step();
    const GeoPoint here = destination(kHome, 90, 100);
    at(here, 1, 90);
    input.now_s = c.after_s;
    NavOutput out = step();
    EXPECT_EQ(state.mode, c.then);
    EXPECT_EQ(state.reason, c.reason);
    if (c.then == NavMode::kOff) {
      EXPECT_EQ(out.end, NavEnd::kTooLong);
      EXPECT_EQ(out.left + out.right, 0);
    } else {
      EXPECT_EQ(out.end, NavEnd::kNone);
      ASSERT_EQ(state.route.size(), 1u);
      // The hold's point: the boat's own estimate when the time ran out, never the far target.
      double held_from_here = distance_m(state.route.back(), here);
      EXPECT_LT(held_from_here, c.mode == NavMode::kHold ? 401 : 1) << "held at " << held_from_here << " m";
      if (c.mode != NavMode::kHold) {
        EXPECT_GT(distance_m(state.route.back(), target), 300);
      }
    }
  }
}

// A fix that stays put while the motors drive ends the run: soon when the
// receiver's own speed says the boat moves, later whatever it says; a fix
// that moves, or a hold that does not drive, goes on.
TEST_F(NavigationStep, AFixThatStaysPutWhileDrivingEndsTheRun) {
  const struct {
    const char* what;
    NavMode mode;
    double speed;   // the receiver's speed over ground, m/s
    double move_m;  // how far each fix lies from the one before, north
    double ends_s;  // when it ends "fix frozen"; 0: never in kPinnedS * 2
  } cases[] = {
      {"frozen, its speed saying it moves", NavMode::kGoto, 1, 0, kFrozenS},
      {"frozen at rest, or pinned against a jetty", NavMode::kGoto, 0, 0, kPinnedS},
      {"creeping below the distance over the time", NavMode::kGoto, 1, kFrozenM / (kFrozenS + 2), kFrozenS},
      {"moving slowly against a current", NavMode::kGoto, 0.1, 0.1, 0},
      {"a hold inside its radius does not drive", NavMode::kHold, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = NavState{};
    input = NavInput{};
    SetUp();
    start(c.mode, c.mode == NavMode::kHold ? kHome : destination(kHome, 0, 1000));
    GeoPoint here = kHome;
    double ended_s = 0;
    for (int s = 1; s <= 2 * kPinnedS && ended_s == 0; ++s) {
      here = destination(here, 0, c.move_m);
      at(here, c.speed, 0);
      if (step().end == NavEnd::kFixFrozen) ended_s = s;
    }
    // The first fix starts the time: the end comes on the fix kFrozenS or kPinnedS after it.
    EXPECT_EQ(ended_s, c.ends_s == 0 ? 0 : c.ends_s + 1);
    if (ended_s > 0) {
      EXPECT_STREQ(nav_end_reason(state.reason), "fix frozen");
    }
  }
}

TEST_F(NavigationStep, GivesUpARoutePointItDoesNotCloseOn) {
  // A point to the east, then the target north; the boat goes to and fro
  // across the line to the point, 5 m each way, and comes no nearer.
  GeoPoint point = destination(kHome, 90, 100);
  GeoPoint target = destination(kHome, 0, 100);
  NavEnd refusal = NavEnd::kNone;
  ASSERT_TRUE(nav_start(state, NavMode::kHome, {point, target}, kHome, 0, settings, &refusal));
  bool gave_up = false;
  int t = 0;
  for (; t < kGiveUpPointS + 5 && !gave_up; ++t) {
    int leg = t % 10;
    at(destination(kHome, 0, leg < 5 ? leg : 10 - leg), 1, leg < 5 ? 0 : 180);
    NavOutput out = step();
    ASSERT_EQ(out.end, NavEnd::kNone);
    gave_up = out.gave_up_route;
  }
  EXPECT_TRUE(gave_up);
  EXPECT_GT(t, kGiveUpPointS);
  ASSERT_EQ(state.route.size(), 1u);
  EXPECT_EQ(state.route.front().latitude, target.latitude) << "straight on to the target";

  // Closing on it, however slowly, keeps the route.
  state = NavState{};
  ASSERT_TRUE(nav_start(state, NavMode::kHome, {point, target}, kHome, input.now_s, settings, &refusal));
  GeoPoint here = kHome;
  for (int s = 0; s < 3 * kGiveUpPointS; ++s) {
    here = destination(here, 90, 0.1);
    at(here, 0.1, 90);
    ASSERT_FALSE(step().gave_up_route) << s;
  }
  EXPECT_EQ(state.route.size(), 2u);
}

TEST_F(NavigationStep, RefusesATargetTooFarOrNone) {
  NavEnd refusal = NavEnd::kNone;
  EXPECT_FALSE(nav_start(state, NavMode::kGoto, {destination(kHome, 10, settings.max_distance_m + 1)}, kHome, 0,
                         settings, &refusal));
  EXPECT_EQ(refusal, NavEnd::kTooFar);
  refusal = NavEnd::kNone;
  EXPECT_FALSE(nav_start(state, NavMode::kHome, {destination(kHome, 90, settings.max_distance_m + 1), kHome}, kHome, 0,
                         settings, &refusal))
      << "a point on the way too far";
  EXPECT_EQ(refusal, NavEnd::kTooFar);
  EXPECT_FALSE(nav_start(state, NavMode::kGoto, {GeoPoint{NAN, 10}}, kHome, 0, settings, &refusal));
  EXPECT_FALSE(nav_start(state, NavMode::kHome, {}, kHome, 0, settings, &refusal));
  EXPECT_EQ(state.mode, NavMode::kOff);
}

}  // namespace
