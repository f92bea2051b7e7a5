// What a consumer GNSS receiver makes of the boat's true position: white
// noise on each fix, a slowly wandering offset beneath it, and a little noise
// on the velocity it measures from the Doppler shift. Seeded, so each run is
// the same; with no noise it reports the boat exactly.
#pragma once

#include <cstdint>
#include <random>

#include "boat.h"

struct Receiver {
  double sigma_m = 0;  // the white noise's standard deviation
  std::mt19937_64 random;
  double offset_north = 0;  // the wandering offset, m
  double offset_east = 0;
};

// The wandering offset's standard deviation on each axis, as a share of
// sigma_m (at 1.5 m: an offset of 1 m, root mean square), and how long it
// takes to wander (its correlation time).
constexpr double kOffsetShare = 0.47;
constexpr double kOffsetWanderS = 120;
// The measured velocity's noise per axis, as a share of sigma_m per second.
constexpr double kVelocityNoiseShare = 1.0 / 30.0;

Receiver make_receiver(double sigma_m, uint64_t seed);

// A reading dt seconds after the previous one: position and velocity over the ground.
struct Reading {
  double latitude = 0;
  double longitude = 0;
  double speed_knots = 0;
  double course_degrees = 0;
};
Reading read_receiver(Receiver& receiver, const Boat& boat, const Water& water, double dt);
