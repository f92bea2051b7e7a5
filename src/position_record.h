// A fix as boatd keeps and carries it, and whether the pilot may steer by it:
// below both the publish step (position) and the latest fix (fixes).
#pragma once

#include <string>

// A fix as the position topic carries it.
struct Position {
  double latitude = 0;   // signed decimal degrees, north positive
  double longitude = 0;  // signed decimal degrees, east positive
  std::string time;      // ISO 8601 UTC; empty when the fix has no date
  bool has_speed = false;
  double speed = 0;  // m/s
  bool has_course = false;
  double course = 0;   // degrees true
  std::string talker;  // the receiver's talker, from a serial receiver
  std::string source;  // "gpsd", from gpsd
  // The receiver's word on the fix, each when it gave one: a name of
  // gga_quality_name's (nmea.h), the satellites used, the HDOP, and gpsd's
  // estimate of the horizontal error in metres.
  std::string quality;  // empty: not known
  bool has_satellites = false;
  int satellites = 0;
  bool has_hdop = false;
  double hdop = 0;
  bool has_eph = false;
  double eph = 0;
  // Whether the pilot would start a run on this fix: the publish step's word.
  bool has_fix_good = false;
  bool fix_good = false;
};

// True when the receiver has said the fix is one a pilot may steer by: a
// quality of a satellite fix (gps, dgps, pps, rtk, rtk float; not estimated,
// manual, simulated or none), at least min_satellites in use and an HDOP of
// at most max_hdop. A fix whose quality, satellites or HDOP is not known is
// not good: a receiver that sends no GGA gives no autonomy.
bool quality_good(const Position& position, int min_satellites, double max_hdop);
