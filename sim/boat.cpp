// The boat's two motors as boatd's GPIO pins drive them, and a two-thruster
// model of the boat's motion on calm water.
#include "boat.h"

#include <algorithm>
#include <cmath>

#include "angles.h"
#include "gpio.h"  // the pin modes
#include "plane.h"

namespace {

// A 1 m boat with two small thrusters: about 1 m/s at level 50, 1.5 m/s flat out.
constexpr double kMaxThrustN = 12;         // per motor
constexpr double kMassKg = 25;             // hull, load and the water it drags along
constexpr double kLinearDrag = 2;          // N per m/s: brings it to rest
constexpr double kQuadraticDrag = 10.7;    // N per (m/s)^2: sets its top speed
constexpr double kHalfBeamM = 0.3;         // thruster to centre line
constexpr double kYawInertia = 3;          // kg m^2
constexpr double kYawLinearDrag = 1;       // N m per rad/s
constexpr double kYawQuadraticDrag = 6.5;  // N m per (rad/s)^2: about 60 degrees/s spinning flat out

PinState pin(const GpioState& gpio, int number) {
  auto found = gpio.find(number);
  return found == gpio.end() ? PinState{} : found->second;
}

}  // namespace

double motor_drive(const GpioState& gpio, const MotorPins& motor) {
  PinState pin1 = pin(gpio, motor.pin1);
  PinState pin2 = pin(gpio, motor.pin2);
  if (pin1.mode != OUTPUT || pin2.mode != OUTPUT) return 0;
  int forward = motor.pin1_forward;
  int back = 1 - forward;
  double direction = 0;
  if (pin1.level == forward && pin2.level == back) direction = 1;
  if (pin1.level == back && pin2.level == forward) direction = -1;

  PinState pwm = pin(gpio, motor.pwm_pin);
  double duty = 0;
  constexpr int kRange = static_cast<int>(kPwmRange);
  if (pwm.mode == PWM_OUTPUT) duty = std::clamp(pwm.pwm, 0, kRange) / double{kRange};
  if (pwm.mode == OUTPUT) duty = pwm.level == 1 ? 1 : 0;
  return direction * duty;
}

Water make_water(double speed, double toward, double dead_band_level) {
  return Water{speed * std::cos(radians(toward)), speed * std::sin(radians(toward)),
               dead_band_level * kLevelScale / double{kPwmRange}};
}

void step_boat(Boat& boat, double left_drive, double right_drive, double dt, const Water& water) {
  auto thrust = [&](double drive) {
    drive = std::clamp(drive, -1.0, 1.0);
    return std::fabs(drive) < water.dead_band ? 0 : drive * kMaxThrustN;
  };
  double left = thrust(left_drive);
  double right = thrust(right_drive);

  double surge = left + right - kLinearDrag * boat.speed - kQuadraticDrag * boat.speed * std::fabs(boat.speed);
  boat.speed += surge / kMassKg * dt;

  // More thrust on the left turns the bow to the right: clockwise.
  double yaw = radians(boat.yaw_rate);
  double torque = (left - right) * kHalfBeamM - kYawLinearDrag * yaw - kYawQuadraticDrag * yaw * std::fabs(yaw);
  boat.yaw_rate = degrees(yaw + torque / kYawInertia * dt);
  boat.heading = wrap360(boat.heading + boat.yaw_rate * dt);

  double distance = boat.speed * dt;
  double heading = radians(boat.heading);
  double north = distance * std::cos(heading) + water.current_north * dt;
  double east = distance * std::sin(heading) + water.current_east * dt;
  boat.latitude += plane_north_degrees(north);
  boat.longitude += plane_east_degrees(east, boat.latitude);
  if (boat.longitude > 180) boat.longitude -= 360;
  if (boat.longitude < -180) boat.longitude += 360;
}

namespace {

// Velocity over the ground: through the water along the heading, plus the current.
void over_ground(const Boat& boat, const Water& water, double* north, double* east) {
  double heading = radians(boat.heading);
  *north = boat.speed * std::cos(heading) + water.current_north;
  *east = boat.speed * std::sin(heading) + water.current_east;
}

}  // namespace

double speed_knots(const Boat& boat, const Water& water) {
  double north = 0;
  double east = 0;
  over_ground(boat, water, &north, &east);
  return std::hypot(north, east) * kKnotsPerMetrePerSecond;
}

double course_degrees(const Boat& boat, const Water& water) {
  if (water.current_north == 0 && water.current_east == 0)
    return wrap360(boat.speed < 0 ? boat.heading + 180 : boat.heading);
  double north = 0;
  double east = 0;
  over_ground(boat, water, &north, &east);
  return wrap360(degrees(std::atan2(east, north)));
}
