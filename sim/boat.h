// The boat's two motors as boatd's GPIO pins drive them, and a two-thruster
// model of the boat's motion on calm water.
#pragma once

#include "board.h"
#include "gpio_state.h"  // the pins as the stand-in left them, read from its state file

// A motor's H-bridge: two direction pins and a PWM pin, in the GPIO library's numbering.
struct MotorPins {
  int pwm_pin;
  int pin1;
  int pin2;
  int pin1_forward;  // pin 1's level when the motor turns forward; pin 2 is the other level
};
// The two sides are mirrored: forward is pin 1 low on the left, pin 1 high on the right.
constexpr MotorPins kLeftMotor{kLeftPwmPin, kLeftPin1, kLeftPin2, 0};
constexpr MotorPins kRightMotor{kRightPwmPin, kRightPin1, kRightPin2, 1};

// The motor's drive, from -1 (full astern) through 0 to 1 (full ahead): its
// direction from the two pins, its duty from the PWM pin. Pins at one level
// (coast or brake), pins that are not outputs and a PWM pin that was never
// written give 0. A PWM pin put into plain output mode drives fully while high.
double motor_drive(const GpioState& gpio, const MotorPins& motor);

struct Boat {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  double heading = 0;    // degrees true, 0 up to 360
  double speed = 0;      // m/s through the water along the heading; negative astern
  double yaw_rate = 0;   // degrees/s, clockwise positive
};

// What the water and the motors add: a current that carries the boat, and a
// dead band below which a propeller does not turn. The default is calm water
// and motors that turn at any level.
struct Water {
  double current_north = 0;  // m/s
  double current_east = 0;   // m/s
  double dead_band = 0;      // drive (0 to 1) below which a motor gives no thrust
};
// The water of a current of speed m/s flowing toward degrees true, and motors
// that do not turn below dead_band_level (boatd's level: a PWM of kLevelScale each).
Water make_water(double speed, double toward, double dead_band_level);

// Advances the boat by dt seconds under the two drives (as motor_drive gives them).
// Thrust sum pushes it along its heading, thrust difference turns it, water drag
// slows both; the current carries it over the ground.
void step_boat(Boat& boat, double left_drive, double right_drive, double dt, const Water& water = Water{});

// Over the ground, as a receiver reports it: knots, and degrees true of the track.
double speed_knots(const Boat& boat, const Water& water = Water{});
double course_degrees(const Boat& boat, const Water& water = Water{});
