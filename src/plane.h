// The plane tangent to the earth at a point: metres east and north between
// two points a few kilometres apart, and degrees from such metres. Enough for
// the metres between fixes, along a track or a simulated boat's step.
#pragma once

#include <cmath>

#include "angles.h"

// Metres north of to_latitude from from_latitude.
inline double plane_north_m(double from_latitude, double to_latitude) {
  return radians(to_latitude - from_latitude) * kEarthRadiusM;
}
// Metres east of to_longitude from from_longitude, on the plane at
// from_latitude; across the antimeridian too.
inline double plane_east_m(double from_latitude, double from_longitude, double to_longitude) {
  return radians(wrap180(to_longitude - from_longitude)) * kEarthRadiusM * std::cos(radians(from_latitude));
}
// Degrees of latitude in north metres, and of longitude in east metres at latitude.
inline double plane_north_degrees(double north) { return degrees(north / kEarthRadiusM); }
inline double plane_east_degrees(double east, double latitude) {
  return degrees(east / (kEarthRadiusM * std::cos(radians(latitude))));
}
