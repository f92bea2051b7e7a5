// Angles, the earth's size and the knot, as the navigation, the track, the
// position topic and the simulated boat all reckon them.
#pragma once

#include <cmath>

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadiusM = 6371000;  // the mean radius

// A knot is a nautical mile an hour.
constexpr double kMetresPerNauticalMile = 1852;
constexpr double kSecondsPerHour = 3600;
constexpr double kMetresPerSecondPerKnot = kMetresPerNauticalMile / kSecondsPerHour;
constexpr double kKnotsPerMetrePerSecond = kSecondsPerHour / kMetresPerNauticalMile;

constexpr double radians(double degrees) { return degrees * kPi / 180; }
constexpr double degrees(double radians) { return radians * 180 / kPi; }

// 0 up to 360.
inline double wrap360(double angle) {
  angle = std::fmod(angle, 360);
  if (angle < 0) angle += 360;
  return angle >= 360 ? 0 : angle;  // -1e-15 + 360 rounds to 360
}
// -180 up to 180.
inline double wrap180(double angle) {
  angle = wrap360(angle);
  return angle > 180 ? angle - 360 : angle;
}
