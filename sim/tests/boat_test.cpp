// The motors as the pins drive them, and the boat's motion under them.
#include "boat.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plane.h"

namespace {

// Pins as boatd leaves them: direction pins outputs, PWM pins in PWM mode.
GpioState driven(int left1, int left2, int left_pwm, int right1, int right2, int right_pwm) {
  // Direction pins get mode 1 and a level, PWM pins mode 2 and a count; -1 fills the field that a
  // pin does not use in its mode.
  return {{kLeftPin1, {1, left1, -1}},   {kLeftPin2, {1, left2, -1}},   {kLeftPwmPin, {2, -1, left_pwm}},
          {kRightPin1, {1, right1, -1}}, {kRightPin2, {1, right2, -1}}, {kRightPwmPin, {2, -1, right_pwm}}};
}

// The motors are mirrored: pins 0, 1 drive the left one forward but the right one back. The duty
// is the PWM count over 1000, so 450 gives 0.45, and it is held within 0 to 1 before the direction
// gives it a sign.
TEST(SimMotorDrive, DirectionFromThePinsDutyFromThePwmPin) {
  struct Case {
    const char* what;
    GpioState gpio;
    double left;
    double right;
  } cases[] = {
      {"both forward, level 50", driven(0, 1, 450, 1, 0, 450), 0.45, 0.45},
      {"both back", driven(1, 0, 900, 0, 1, 90), -0.9, -0.09},
      {"left forward, right back (mirrored pins)", driven(0, 1, 999, 0, 1, 999), 0.999, -0.999},
      {"direction pins at one level: coast or brake", driven(0, 0, 900, 1, 1, 900), 0, 0},
      {"drive window over", driven(0, 1, 0, 1, 0, 0), 0, 0},
      {"above the range is full duty", driven(0, 1, 1008, 1, 0, 2000), 1, 1},
      {"below zero is none", driven(0, 1, -9, 1, 0, -900), 0, 0},
      {"nothing written yet", GpioState{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(motor_drive(c.gpio, kLeftMotor), c.left);
    EXPECT_DOUBLE_EQ(motor_drive(c.gpio, kRightMotor), c.right);
  }
}

// The PWM count matters only in PWM mode. As a plain output the pin gives full or no duty by its
// level, so the 450 left in both entries must have no effect.
TEST(SimMotorDrive, PinModesDecide) {
  GpioState gpio = driven(0, 1, 450, 1, 0, 450);
  gpio[kLeftPwmPin] = {1, 1, 450};   // a pin command made the PWM pin a plain output, high
  gpio[kRightPwmPin] = {1, 0, 450};  // ... and low
  EXPECT_DOUBLE_EQ(motor_drive(gpio, kLeftMotor), 1);
  EXPECT_DOUBLE_EQ(motor_drive(gpio, kRightMotor), 0);
  gpio = driven(0, 1, 450, 1, 0, 450);
  gpio[kLeftPin2].mode = -1;  // a direction pin that is no output drives nothing
  EXPECT_DOUBLE_EQ(motor_drive(gpio, kLeftMotor), 0);
}

// Runs the model for the given seconds at 50 steps a second.
void run(Boat& boat, double left, double right, double seconds) {
  // 20 seconds make 1000 steps of 0.02 s. No water is passed, so these runs are in calm water.
  for (int step = 0; step < seconds * 50; ++step) step_boat(boat, left, right, 0.02);
}

// Both helpers give signed distances, negative to the south and west. The east one scales
// longitude by the latitude of the starting point.
double metres_north(const Boat& from, const Boat& to) { return plane_north_m(from.latitude, to.latitude); }
double metres_east(const Boat& from, const Boat& to) {
  return plane_east_m(from.latitude, from.longitude, to.longitude);
}

TEST(SimBoatMotion, EqualThrustGoesStraight) {
  Boat start{53.5640, 10.0070, 0, 0, 0};
  Boat boat = start;
  run(boat, 0.45, 0.45, 20);
  EXPECT_NEAR(boat.heading, 0, 1e-9);
  EXPECT_NEAR(boat.speed, 1.0, 0.1) << "about 1 m/s at level 50";
  // At 1 m/s the boat would cover 20 m in this time; the lower bound leaves room for gathering
  // speed from rest.
  EXPECT_GT(metres_north(start, boat), 15);
  EXPECT_NEAR(metres_east(start, boat), 0, 1e-6);
  EXPECT_NEAR(speed_knots(boat), boat.speed * kKnotsPerMetrePerSecond, 1e-9);
  EXPECT_NEAR(course_degrees(boat), 0, 1e-9);

  // The same run with heading 90 would show north and east being swapped, which heading 0 alone
  // might not.
  Boat east{start.latitude, start.longitude, 90, 0, 0};
  Boat moved = east;
  run(moved, 1, 1, 10);
  EXPECT_NEAR(moved.speed, 1.5, 0.1) << "flat out";
  EXPECT_GT(metres_east(east, moved), 10);
  EXPECT_NEAR(metres_north(east, moved), 0, 0.01);
}

TEST(SimBoatMotion, ThrustDifferenceTurns) {
  Boat boat{53.5640, 10.0070, 0, 0, 0};
  run(boat, 0.5, 0, 1);
  EXPECT_GT(boat.yaw_rate, 0) << "more thrust on the left turns to the right";
  EXPECT_GT(boat.heading, 0);
  EXPECT_LT(boat.heading, 90);

  // The mirror case: a turn to the left from heading 0 has to come out just below 360, not as a
  // negative number.
  Boat other{53.5640, 10.0070, 0, 0, 0};
  run(other, 0, 0.5, 1);
  EXPECT_LT(other.yaw_rate, 0);
  EXPECT_GT(other.heading, 270) << "heading wraps below 0 to 360";

  // Opposite thrusts cancel in the forward direction and add up in the turn, which settles near 60
  // degrees a second.
  Boat spin{53.5640, 10.0070, 0, 0, 0};
  run(spin, 1, -1, 5);
  EXPECT_NEAR(spin.speed, 0, 1e-9) << "opposite thrusts turn it on the spot";
  EXPECT_NEAR(spin.yaw_rate, 60, 10);
}

TEST(SimBoatMotion, DragStopsItAndAsternGoesBack) {
  Boat boat{53.5640, 10.0070, 0, 0, 0};
  run(boat, 1, 1, 10);
  run(boat, 0, 0, 60);
  EXPECT_LT(boat.speed, 0.01) << "comes to rest without thrust";

  // Heading 30 tells the two angles apart: going astern the speed is negative and the course is 30
  // + 180 = 210, while the heading stays at 30.
  Boat start{53.5640, 10.0070, 30, 0, 0};
  Boat back = start;
  run(back, -0.5, -0.5, 10);
  EXPECT_LT(back.speed, 0);
  EXPECT_LT(metres_north(start, back), 0);
  EXPECT_NEAR(course_degrees(back), 210, 1e-9) << "the track runs opposite the heading";
  EXPECT_NEAR(back.heading, 30, 1e-9);
}

}  // namespace

namespace {

TEST(SimWater, TheCurrentCarriesTheBoatOverTheGround) {
  Water water = make_water(0.5, 90, 0);  // half a metre a second toward the east
  Boat start{53.5640, 10.0070, 0, 0, 0};
  Boat drifting = start;
  // Calls step_boat directly because run passes no water. 1000 steps of 0.02 s are 20 s, so the
  // drift is 20 × 0.5 = 10 m.
  for (int step = 0; step < 20 * 50; ++step) step_boat(drifting, 0, 0, 0.02, water);
  EXPECT_NEAR(metres_east(start, drifting), 10, 1e-3) << "20 s at 0.5 m/s, motors off";
  EXPECT_NEAR(metres_north(start, drifting), 0, 1e-6);
  EXPECT_DOUBLE_EQ(drifting.speed, 0) << "through the water it is at rest";
  EXPECT_NEAR(speed_knots(drifting, water), 0.5 * kKnotsPerMetrePerSecond, 1e-9);
  EXPECT_NEAR(course_degrees(drifting, water), 90, 1e-9);

  // Heading north at 1 m/s in it: the track over the ground leans east.
  Boat under_way = start;
  under_way.speed = 1;
  // The ground track adds 1 m/s north and 0.5 m/s east: atan(0.5 / 1) is 26.565 degrees, and the
  // speed is the hypotenuse, about 1.118 m/s.
  EXPECT_NEAR(course_degrees(under_way, water), 26.565, 1e-3);
  EXPECT_NEAR(speed_knots(under_way, water), std::hypot(1, 0.5) * kKnotsPerMetrePerSecond, 1e-9);
  EXPECT_NEAR(course_degrees(under_way), 0, 1e-9) << "calm water: the heading";
}

// The rows sit on either side of the edge: a drive of 0.089 does nothing, 0.09 already pushes. In
// the last two rows one motor is inside the band, so the other works alone and the boat both moves
// and turns.
TEST(SimWater, NoThrustInsideTheDeadBand) {
  Water water = make_water(0, 0, 10);  // levels below 10: PWM below 90 of 1000
  struct Case {
    double left;
    double right;
    bool moves;
    bool turns;
  } cases[] = {
      {0.089, 0.089, false, false},
      {0.09, 0.09, true, false},
      {-0.05, 0.5, true, true},
      {0.3, 0.08, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    Boat boat{53.5640, 10.0070, 0, 0, 0};
    for (int step = 0; step < 50; ++step) step_boat(boat, c.left, c.right, 0.02, water);
    // Comparing with exactly 0 works here because the boat starts at rest: without thrust nothing
    // is ever added to its speed, and equal thrusts leave no difference to turn it.
    EXPECT_EQ(boat.speed != 0, c.moves);
    EXPECT_EQ(boat.yaw_rate != 0, c.turns);
  }
}

}  // namespace
