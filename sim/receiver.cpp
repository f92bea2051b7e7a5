// The simulated receiver's errors.
#include "receiver.h"

#include <cmath>

#include "angles.h"
#include "plane.h"

namespace {


// A standard normal number by Box-Muller from the generator's own bits, so a
// seed gives the same run with every standard library.
double normal(std::mt19937_64& random) {
  // The shift by 11 keeps the upper 53 of 64 bits, as many as a double holds exactly. The + 1
  // moves u1 into the range above 0 up to 1, because log(0) would be infinite.
  constexpr double kScale = 1.0 / 9007199254740992.0;              // 2^-53
  double u1 = (static_cast<double>(random() >> 11) + 1) * kScale;  // never 0
  double u2 = static_cast<double>(random() >> 11) * kScale;
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * kPi * u2);
}

}  // namespace

// The offset starts with its full long-term spread, so the first reading is as far off as later
// ones.
Receiver make_receiver(double sigma_m, uint64_t seed) {
  Receiver receiver;
  receiver.sigma_m = sigma_m;
  receiver.random.seed(seed);
  double offset = kOffsetShare * sigma_m;
  receiver.offset_north = offset * normal(receiver.random);
  receiver.offset_east = offset * normal(receiver.random);
  return receiver;
}

Reading read_receiver(Receiver& receiver, const Boat& boat, const Water& water, double dt) {
  Reading reading{boat.latitude, boat.longitude, speed_knots(boat, water), course_degrees(boat, water)};
  const double sigma = receiver.sigma_m;
  if (sigma <= 0) return reading;
  // The offset as a first-order Gauss-Markov process: it keeps its spread and wanders over kOffsetWanderS.
  double keep = std::exp(-dt / kOffsetWanderS);
  // This step makes up for the spread that keep takes away: keep² + (1 - keep²) = 1. For dt = 1,
  // keep is about 0.9917 and the step about 0.06 sigma.
  double step = kOffsetShare * sigma * std::sqrt(1 - keep * keep);
  receiver.offset_north = keep * receiver.offset_north + step * normal(receiver.random);
  receiver.offset_east = keep * receiver.offset_east + step * normal(receiver.random);
  double north = receiver.offset_north + sigma * normal(receiver.random);
  double east = receiver.offset_east + sigma * normal(receiver.random);
  reading.latitude += plane_north_degrees(north);
  reading.longitude += plane_east_degrees(east, boat.latitude);
  // Noise can carry a boat near the date line across it: 180.00001 becomes -179.99999.
  if (reading.longitude > 180) reading.longitude -= 360;
  if (reading.longitude < -180) reading.longitude += 360;

  // The noise is added per axis, so speed and course are split into north and east parts first and
  // rebuilt afterwards. A boat at rest therefore shows a small speed and a random course.
  double course = radians(reading.course_degrees);
  double speed = reading.speed_knots / kKnotsPerMetrePerSecond;
  double velocity_sigma = kVelocityNoiseShare * sigma;
  double v_north = speed * std::cos(course) + velocity_sigma * normal(receiver.random);
  double v_east = speed * std::sin(course) + velocity_sigma * normal(receiver.random);
  reading.speed_knots = std::hypot(v_north, v_east) * kKnotsPerMetrePerSecond;
  reading.course_degrees = wrap360(degrees(std::atan2(v_east, v_north)));
  return reading;
}
