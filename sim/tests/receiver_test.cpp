// The simulated receiver's noise: exact by default, seeded, of the asked spread.
#include "receiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "plane.h"

namespace {

TEST(SimReceiver, ExactWithoutNoise) {
  Receiver receiver = make_receiver(0, 7);
  Boat boat{53.5640, 10.0070, 45, 1, 0};
  Reading reading = read_receiver(receiver, boat, Water{}, 1);
  EXPECT_EQ(reading.latitude, boat.latitude);
  EXPECT_EQ(reading.longitude, boat.longitude);
  EXPECT_DOUBLE_EQ(reading.course_degrees, 45);
  EXPECT_DOUBLE_EQ(reading.speed_knots, speed_knots(boat));
}

// North errors in metres, a reading a second for an hour at rest.
std::vector<double> north_errors(double sigma, uint64_t seed) {
  Receiver receiver = make_receiver(sigma, seed);
  Boat boat{53.5640, 10.0070, 0, 0, 0};
  std::vector<double> errors;
  for (int i = 0; i < 3600; ++i)
    errors.push_back(plane_north_m(boat.latitude, read_receiver(receiver, boat, Water{}, 1).latitude));
  return errors;
}

TEST(SimReceiver, SeededNoiseOfTheAskedSpreadOverAWanderingOffset) {
  std::vector<double> a = north_errors(1.5, 3);
  EXPECT_EQ(a, north_errors(1.5, 3)) << "the same seed, the same run";
  EXPECT_NE(a, north_errors(1.5, 4));

  double sum = 0;
  double squares = 0;
  double step_squares = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sum += a[i];
    squares += a[i] * a[i];
    if (i > 0) step_squares += (a[i] - a[i - 1]) * (a[i] - a[i - 1]);
  }
  double n = static_cast<double>(a.size());
  double spread = std::sqrt(squares / n - (sum / n) * (sum / n));
  double total = std::hypot(1.5, kOffsetShare * 1.5);
  EXPECT_NEAR(spread, total, 0.25 * total) << "white noise and offset together";
  // From one reading to the next only the white noise changes (the offset
  // barely moves in a second): the differences spread by sqrt(2) sigma.
  EXPECT_NEAR(std::sqrt(step_squares / (n - 1)), std::sqrt(2) * 1.5, 0.1 * 1.5);
}

}  // namespace
