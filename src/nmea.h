// NMEA 0183 text from a GNSS receiver: lines, checksums, RMC and GGA
// sentences, the choice of one fix per fix time and the quality that goes
// with it. Pure: no I/O, no globals.
#pragma once

// One NMEA line being assembled: it starts at a "$" and ends at its first
// line feed; bytes outside a line are dropped. A NUL inside a line (where a
// framing error or a break puts one) is kept as kNulInLine, so the line's
// text runs on past it and no parse takes the line for a sentence.
constexpr int kLineSize = 256;
constexpr int kLineMaxChars = kLineSize - 1;  // longer lines are cut here
struct SerialLine {
  char text[kLineSize];  // NUL-terminated, at most kLineMaxChars characters
  int index;             // characters in text
  bool open;             // inside a line: after its "$", before its line feed
};
constexpr char kNulInLine = '\x7f';  // DEL: outside NMEA 0183's characters, as NUL is

// Feeds n bytes into line and calls on_line with the line's text at each
// line feed that ends a line.
void serial_feed(SerialLine& line, const char* bytes, int n, void (*on_line)(const char*));

// True when the sentence carries no checksum, or a "*" and two hex digits
// (either case) equal to the XOR of the characters between "$" and "*".
bool nmea_checksum_ok(const char* line);

// What an RMC sentence carries, as texts the receiver sent, and its numbers.
constexpr int kTalkerChars = 2;       // GP, GN, BD, ...
constexpr int kTimeChars = 10;        // hhmmss.sss
constexpr int kCoordinateChars = 16;  // longer latitude or longitude: not scanned
constexpr int kDateChars = 6;         // ddmmyy
struct RmcFix {
  char talker[kTalkerChars + 1];
  char time[kTimeChars + 1];
  char status;
  // One byte more than the field may hold, so an over-long field is seen.
  char latitude[kCoordinateChars + 2];
  char north_south;
  char longitude[kCoordinateChars + 2];
  char east_west;
  char date[kDateChars + 1];  // empty when the sentence has none or a malformed one
  bool has_speed;
  double speed_knots;
  bool has_course;
  double course_degrees;  // true
};
enum class RmcOutcome { NotScanned, InvalidStatus, Fix };

// True for a line that begins with "$", an RMC talker and "RMC": GP (GPS),
// GL (GLONASS), GA (Galileo), GB or BD (BeiDou), GQ (QZSS), GI (NavIC), GN (combined).
bool is_rmc(const char* line);
// Scans one RMC line. A character outside NMEA 0183's printable ASCII before
// the line end (a NUL among them, as kNulInLine), a bad checksum, a talker
// that is not RMC's, a missing or empty field among the first six, or a field
// over its capacity is NotScanned;
// all six with status other than "A" is InvalidStatus. Speed, course and date
// are taken when present and well formed (NMEA 2.3 and 4.1 alike).
RmcOutcome parse_rmc(const char* line, RmcFix& fix);

// One publish per fix time. A fix of the combined talker (GN) is published
// at once; another talker's waits (as pending) until the next line that is
// not an RMC of the same time, or the end of what the port delivered at once,
// so that a GN fix for the same time that comes with it takes its place. A
// fix of another talker with the date and time of the fix published just
// before it is dropped (a talker's own repeats are published, as they come).
struct FixChoice {
  bool has_pending;
  RmcFix pending;
  bool has_published;
  RmcFix published;    // the last fix published
  bool combined_seen;  // the receiver sends GN fixes: another talker's waits for one
};
constexpr int kMaxFixesOut = 2;
// Offers a valid fix; fills out with the fixes to publish now, in order, and returns their count.
int choose_fix(FixChoice& choice, const RmcFix& fix, RmcFix out[kMaxFixesOut]);
// Another line, or the end of a delivery: the pending fix, if any, to publish now.
bool release_pending(FixChoice& choice, RmcFix* out);
// True while a fix of another talker is pending from a receiver that has
// sent GN fixes: a reader that gets each line as it comes waits a little for
// the GN one of its time before it releases it (one that never has, waits not).
bool awaits_combined(const FixChoice& choice);
// The wait for a GN fix ran out: the receiver has stopped sending them.
void combined_missed(FixChoice& choice);

// What a GGA sentence says of its fix's quality: the indicator (0 no fix,
// 1 GPS, 2 differential, 3 PPS, 4 RTK, 5 float RTK, 6 estimated, 7 manual,
// 8 simulated), the satellites used and the horizontal dilution of precision.
constexpr int kMaxGgaIndicator = 8;
constexpr int kMaxSatellites = 999;  // three digits: more than all constellations hold
constexpr double kMaxHdop = 99.99;   // what receivers send for "not known"
struct GgaFix {
  char talker[kTalkerChars + 1];
  char time[kTimeChars + 1];
  int indicator;
  bool has_satellites;
  int satellites;
  bool has_hdop;
  double hdop;  // below kMaxHdop, above 0
};
enum class GgaOutcome { NotScanned, Fix };

// True for a line that begins with "$", one of RMC's talkers and "GGA".
bool is_gga(const char* line);
// Scans one GGA line. As parse_rmc: a character outside printable ASCII, a
// bad checksum or another talker is NotScanned; so is an empty or over-long
// time and an indicator that is not one digit of 0 to 8. Satellites and
// HDOP are taken when they are plain numbers (HDOP of 0 or kMaxHdop and
// above: not known).
GgaOutcome parse_gga(const char* line, GgaFix& gga);
// "none", "gps", "dgps", "pps", "rtk", "rtk float", "estimated", "manual",
// "simulated" for the indicators 0 to 8; "" for any other.
const char* gga_quality_name(int indicator);

// The quality a fix of rmc's time goes out with: that of the latest GGA when
// it is of the same time, or (a receiver that sends its GGA after its RMC)
// of a time at most kMaxQualityLagS before it, across midnight too. False:
// no GGA of the fix's time or just before it, the quality is not known.
constexpr double kMaxQualityLagS = 2;
bool gga_for_fix(const GgaFix& latest, const RmcFix& rmc);
// True when gga is of rmc's own time (to the receiver's decimals either way):
// a GGA after its RMC, whose quality is the fix's own.
bool gga_of_fix_time(const GgaFix& gga, const RmcFix& rmc);
