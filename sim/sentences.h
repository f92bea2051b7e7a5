// NMEA 0183 output of a multi-constellation GNSS receiver, built from a fix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nmea_text.h"  // the checksum, the frame, degrees and minutes

// A fix as the simulated receiver reports it.
struct ReceiverFix {
  int64_t utc_ms = 0;         // time of the fix, milliseconds since the epoch
  double latitude = 0;        // degrees, north positive
  double longitude = 0;       // degrees, east positive
  double speed_knots = 0;     // over ground
  double course_degrees = 0;  // over ground, true, 0 up to 360
};

struct Satellite {
  int prn;
  int elevation;  // degrees
  int azimuth;    // degrees true
  int snr;        // dB-Hz; 0 when not tracked
};

struct Constellation {
  const char* talker;  // of its GSV sentences: "GP", "GL", ...
  int system_id;       // last field of its GSA sentence (NMEA 4.10)
  std::vector<Satellite> satellites;
};

std::string gnrmc(const ReceiverFix& fix);
std::string gnvtg(const ReceiverFix& fix);
// The satellites of sky in the solution (tracked, above the mask), and the
// HDOP they give: small in an open sky, large with few.
int satellites_used(const std::vector<Constellation>& sky);
double hdop_of(const std::vector<Constellation>& sky);
// GGA: fix quality 1 (GPS), the satellites used and their HDOP.
std::string gngga(const ReceiverFix& fix, const std::vector<Constellation>& sky);
std::string gngsa(const Constellation& constellation, double hdop);
// As many sentences as the constellation needs, four satellites each.
std::string gsv(const Constellation& constellation);

// One fix's output in a u-blox M8's order: RMC, VTG, GGA, a GSA for each
// constellation, then the GSV sentences of each.
std::string nmea_burst(const ReceiverFix& fix, const std::vector<Constellation>& sky);
// A sky of GPS and GLONASS satellites, as seen from a boat on open water.
std::vector<Constellation> default_sky();
// The same sky mostly blocked (under a bridge, beside a quay wall): four
// satellites in the solution, an HDOP of 4.8.
std::vector<Constellation> poor_sky();
