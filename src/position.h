// The publish step for a fix: its console lines, its latitude and longitude
// texts on the command topic, and one JSON object on the position topic.
#pragma once

#include <string>

#include "board.h"
#include "nmea.h"
#include "position_record.h"

// On kPositionSubtopic (board.h), retained, so a map or a home tool that
// subscribes later has the boat's last position at once.
constexpr int kPositionQos = 0;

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
