// The publish step for a fix: its console lines, its latitude and longitude
// texts on the command topic, and one JSON object on the position topic.
#pragma once

#include <string>

#include "board.h"
#include "nmea.h"

// On kPositionSubtopic (board.h), retained, so a map or a home tool that
// subscribes later has the boat's last position at once.
constexpr int kPositionQos = 0;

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

// Where a fix came from.
enum class FixSource { kSerial, kGpsd };

// One fix as a position source hands it to the publish step: where it came
// from, its position (on the earth: the source has checked it), and the texts
// the console and the command topic carry, a serial receiver's exactly as it
// sent them.
struct Fix {
  FixSource source = FixSource::kSerial;
  Position position;
  char time[kTimeChars + 1] = {};
  char latitude[kCoordinateChars + 1] = {};
  char longitude[kCoordinateChars + 1] = {};
};

// True for a finite latitude within 90 degrees and longitude within 180.
bool on_earth(double latitude, double longitude);
// Degrees from an NMEA ddmm.mmmm (or dddmm.mmmm) text and its hemisphere
// letter (N/S, or E/W); false when they do not give a coordinate.
bool nmea_degrees(const char* text, char hemisphere, bool longitude, double* degrees);
// "2026-12-24T01:37:51.00Z" from ddmmyy and hhmmss[.s...]; empty when
// malformed or not a calendar date (31 February, 29 February of a common year).
std::string iso_time(const char* date, const char* time);
// The position of a fix; false when its texts do not give one on the earth.
bool position_from_rmc(const RmcFix& fix, Position* position);
// The fix of a serial receiver's RMC: its texts as received and its position;
// false when they give no position on the earth.
bool fix_from_rmc(const RmcFix& rmc, Fix* fix);
// The quality of a GGA of the fix's time (gga_for_fix) into position.
void quality_from_gga(const GgaFix& gga, Position* position);
// True when the receiver has said the fix is one a pilot may steer by: a
// quality of a satellite fix (gps, dgps, pps, rtk, rtk float; not estimated,
// manual, simulated or none), at least min_satellites in use and an HDOP of
// at most max_hdop. A fix whose quality, satellites or HDOP is not known is
// not good: a receiver that sends no GGA gives no autonomy.
bool quality_good(const Position& position, int min_satellites, double max_hdop);
// The JSON object: latitude, longitude, time, speed, course, talker or
// source, quality, satellites, hdop, eph and fix_good (each when known).
std::string position_json(const Position& position);

// The publish step, for a fix of any source: prints its time, latitude and
// longitude texts, publishes the latitude and then the longitude text on the
// command topic, keeps it as the latest fix, then publishes its position.
void publish_fix(const Fix& fix);
// The same for a fix kept as the latest when it arrived (fix_store) and
// published later: everything but keeping it, which would make it seem new.
void publish_held_fix(const Fix& fix);
