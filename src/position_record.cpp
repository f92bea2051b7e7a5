// Whether a fix is one the pilot may steer by.
#include "position_record.h"

#include <cmath>

namespace {

// The qualities of a fix from satellites that a pilot may steer by.
constexpr const char* kSatelliteQualities[] = {"gps", "dgps", "pps", "rtk", "rtk float"};

}  // namespace

bool quality_good(const Position& position, int min_satellites, double max_hdop) {
  bool satellite_fix = false;
  for (const char* quality : kSatelliteQualities) satellite_fix = satellite_fix || position.quality == quality;
  return satellite_fix && position.has_satellites && position.satellites >= min_satellites && position.has_hdop &&
         std::isfinite(position.hdop) && position.hdop <= max_hdop;
}
