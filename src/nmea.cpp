// NMEA 0183 text from a GNSS receiver: lines, checksums, RMC and GGA
// sentences, the choice of one fix per fix time and its quality.
#include "nmea.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "nmea_text.h"

namespace {

// "$" + talker + "RMC," + the first six fields. The widths are kTalkerChars,
// kTimeChars and kCoordinateChars + 1; %n: where the rest of the sentence starts.
constexpr char kRmcPattern[] = "$%2[A-Z]RMC,%10[^,],%c,%17[^,],%c,%17[^,],%c%n";
static_assert(kTalkerChars == 2 && kTimeChars == 10 && kCoordinateChars + 1 == 17, "widths in kRmcPattern");
constexpr int kRmcConversions = 7;  // %n is not counted
constexpr const char* kRmcTalkers[] = {"GP", "GL", "GA", "GB", "BD", "GQ", "GI", "GN"};
constexpr const char* kCombinedTalker = "GN";
constexpr double kMaxCourseDegrees = 360;
constexpr const char* kGgaQualities[] = {"none",      "gps",       "dgps",   "pps",      "rtk",
                                         "rtk float", "estimated", "manual", "simulated"};
static_assert(std::size(kGgaQualities) == kMaxGgaIndicator + 1, "a name for each GGA indicator");
constexpr int kSecondsPerDay = 24 * 60 * 60;

// The value of one hex digit, either case; -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// NMEA 0183 sentences are printable ASCII, then their CR LF (or either, or none).
bool printable(const char* line) {
  const char* end = line + std::strlen(line);
  if (end > line && end[-1] == '\n') --end;
  if (end > line && end[-1] == '\r') --end;
  for (const char* p = line; p < end; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e) return false;
  return true;
}

bool ends_field(char c) { return c == ',' || c == '*' || c == '\r' || c == '\n' || c == '\0'; }

// The field at p, up to its end; p moves past the comma after it, if any.
struct Field {
  const char* begin;
  const char* end;
};
Field next_field(const char*& p) {
  Field field{p, p};
  while (!ends_field(*field.end)) ++field.end;
  p = *field.end == ',' ? field.end + 1 : field.end;
  return field;
}

// A plain non-negative decimal number filling the whole field.
bool field_number(Field field, double max, double* number) {
  if (field.begin == field.end || *field.begin == '-' || *field.begin == '+') return false;
  double value = 0;
  auto [stop, error] = std::from_chars(field.begin, field.end, value, std::chars_format::fixed);
  if (error != std::errc{} || stop != field.end || !std::isfinite(value) || value > max) return false;
  *number = value;
  return true;
}

bool is_digits(const char* begin, const char* end) {
  if (begin == end) return false;
  for (const char* c = begin; c < end; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Seconds of the day of an hhmmss[.s...] text; false when it is not one.
bool seconds_of_day(const char* time, double* seconds) {
  size_t length = std::strlen(time);
  if (length < 6 || !is_digits(time, time + 6)) return false;
  if (length > 6 && (time[6] != '.' || (length > 7 && !is_digits(time + 7, time + length)))) return false;
  double fraction = 0;
  if (length > 7) std::from_chars(time + 6, time + length, fraction, std::chars_format::fixed);
  auto two = [&](int at) { return (time[at] - '0') * 10 + (time[at + 1] - '0'); };
  *seconds = two(0) * 3600 + two(2) * 60 + two(4) + fraction;
  return true;
}

bool same_time(const RmcFix& a, const RmcFix& b) {
  return std::strcmp(a.date, b.date) == 0 && std::strcmp(a.time, b.time) == 0;
}

// Adds fix to out unless another talker's report of its fix time was published last.
void publish(FixChoice& choice, const RmcFix& fix, RmcFix out[kMaxFixesOut], int* count) {
  if (choice.has_published && same_time(choice.published, fix) && std::strcmp(choice.published.talker, fix.talker) != 0)
    return;
  choice.has_published = true;
  choice.published = fix;
  out[(*count)++] = fix;
}

// "$", one of the talkers, then the sentence's three letters.
bool is_sentence(const char* line, const char* type) {
  if (line[0] != '$') return false;
  for (const char* talker : kRmcTalkers)
    if (std::strncmp(line + 1, talker, kTalkerChars) == 0 && std::strncmp(line + 1 + kTalkerChars, type, 3) == 0)
      return true;
  return false;
}

}  // namespace

void serial_feed(SerialLine& line, const char* bytes, int n, void (*on_line)(const char*)) {
  for (int i = 0; i < n; ++i) {
    char c = bytes[i];
    if (c == '$') {
      line.index = 0;
      line.text[0] = '\0';
      line.open = true;
    }
    if (!line.open) continue;  // between a line feed and the next "$"
    if (c == '\0') c = kNulInLine;
    if (line.index < kLineMaxChars) {
      line.text[line.index++] = c;
      line.text[line.index] = '\0';
    }
    // The first line feed ends the line, also one dropped from a full line.
    if (c == '\n') {
      line.open = false;
      on_line(line.text);
    }
  }
}

bool nmea_checksum_ok(const char* line) {
  const char* star = std::strchr(line, '*');
  if (star == nullptr) return true;
  const char* body = line[0] == '$' ? line + 1 : line;
  unsigned sum = nmea_checksum(std::string_view(body, static_cast<size_t>(star - body)));
  int high = hex_value(star[1]);
  if (high < 0) return false;
  int low = hex_value(star[2]);
  if (low < 0) return false;
  return static_cast<unsigned>(high * 16 + low) == sum;
}

bool is_rmc(const char* line) { return is_sentence(line, "RMC"); }

bool is_gga(const char* line) { return is_sentence(line, "GGA"); }

// $GNRMC,123519.00,A,4807.03812,N,01131.00025,E,0.02,77.52,230394,,,A,V*22
//   1 time (UTC) hhmmss.ss   2 status, A valid, V void
//   3 latitude ddmm.mmmm     4 N or S
//   5 longitude dddmm.mmmm   6 E or W
//   7 speed over ground, knots   8 course over ground, degrees true
//   9 date ddmmyy   10, 11 magnetic variation and E/W
//   12 mode (NMEA 2.3 on)   13 navigational status (NMEA 4.1 on): not used
RmcOutcome parse_rmc(const char* line, RmcFix& fix) {
  fix = RmcFix{};
  if (!is_rmc(line) || !printable(line) || !nmea_checksum_ok(line)) return RmcOutcome::NotScanned;
  int rest = 0;
  int scanned = std::sscanf(line, kRmcPattern, fix.talker, fix.time, &fix.status, fix.latitude, &fix.north_south,
                            fix.longitude, &fix.east_west, &rest);
  if (scanned != kRmcConversions) return RmcOutcome::NotScanned;
  if (std::strlen(fix.latitude) > kCoordinateChars || std::strlen(fix.longitude) > kCoordinateChars)
    return RmcOutcome::NotScanned;

  // The E/W character is followed by the comma before the speed, unless the
  // field was empty and the comma itself was taken as E/W.
  const char* p = line + rest;
  if (fix.east_west != ',' && *p == ',')
    ++p;
  else if (fix.east_west != ',')
    p = "";  // the sentence ends, or runs on oddly: no more fields
  Field speed = next_field(p);
  Field course = next_field(p);
  Field date = next_field(p);
  fix.has_speed = field_number(speed, HUGE_VAL, &fix.speed_knots);
  fix.has_course = field_number(course, kMaxCourseDegrees, &fix.course_degrees);
  if (date.end - date.begin == kDateChars && is_digits(date.begin, date.end))
    std::memcpy(fix.date, date.begin, kDateChars);
  return fix.status == 'A' ? RmcOutcome::Fix : RmcOutcome::InvalidStatus;
}

// $GNGGA,003956.00,4552.65403,S,17030.00668,E,1,12,0.64,14.2,M,1.8,M,,*56
//   1 time (UTC) hhmmss.ss   2, 3 latitude and N/S   4, 5 longitude and E/W
//   6 quality indicator: 0 no fix, 1 GPS, 2 differential, 3 PPS, 4 RTK,
//     5 float RTK, 6 estimated (dead reckoning), 7 manual, 8 simulated
//   7 satellites in use   8 HDOP   9, 10 altitude and M   11, 12 geoid
//   separation and M   13 age of differential data   14 station
GgaOutcome parse_gga(const char* line, GgaFix& gga) {
  gga = GgaFix{};
  if (!is_gga(line) || !printable(line) || !nmea_checksum_ok(line)) return GgaOutcome::NotScanned;
  std::memcpy(gga.talker, line + 1, kTalkerChars);
  const char* p = line + 1 + kTalkerChars + 3;
  if (*p != ',') return GgaOutcome::NotScanned;
  ++p;
  Field time = next_field(p);
  if (time.begin == time.end || time.end - time.begin > kTimeChars) return GgaOutcome::NotScanned;
  std::memcpy(gga.time, time.begin, static_cast<size_t>(time.end - time.begin));
  for (int skipped = 0; skipped < 4; ++skipped) next_field(p);  // the position: RMC's is published
  Field indicator = next_field(p);
  if (indicator.end - indicator.begin != 1 || *indicator.begin < '0' || *indicator.begin > '0' + kMaxGgaIndicator)
    return GgaOutcome::NotScanned;
  gga.indicator = *indicator.begin - '0';
  Field satellites = next_field(p);
  double number = 0;
  if (is_digits(satellites.begin, satellites.end) && field_number(satellites, kMaxSatellites, &number)) {
    gga.has_satellites = true;
    gga.satellites = static_cast<int>(number);
  }
  Field hdop = next_field(p);
  if (field_number(hdop, kMaxHdop, &number) && number > 0 && number < kMaxHdop) {
    gga.has_hdop = true;
    gga.hdop = number;
  }
  return GgaOutcome::Fix;
}

const char* gga_quality_name(int indicator) {
  return indicator >= 0 && indicator <= kMaxGgaIndicator ? kGgaQualities[indicator] : "";
}

bool gga_for_fix(const GgaFix& latest, const RmcFix& rmc) {
  double gga_s = 0, rmc_s = 0;
  if (!seconds_of_day(latest.time, &gga_s) || !seconds_of_day(rmc.time, &rmc_s)) return false;
  double lag = rmc_s - gga_s;
  if (lag < 0) lag += kSecondsPerDay;  // the GGA of 23:59:59, the RMC of 00:00:00
  return lag <= kMaxQualityLagS;
}

bool gga_of_fix_time(const GgaFix& gga, const RmcFix& rmc) {
  double gga_s = 0, rmc_s = 0;
  return seconds_of_day(gga.time, &gga_s) && seconds_of_day(rmc.time, &rmc_s) && gga_s == rmc_s;
}

int choose_fix(FixChoice& choice, const RmcFix& fix, RmcFix out[kMaxFixesOut]) {
  int count = 0;
  if (std::strcmp(fix.talker, kCombinedTalker) == 0) {
    choice.combined_seen = true;
    bool replaces = choice.has_pending && same_time(choice.pending, fix);
    if (choice.has_pending && !replaces) publish(choice, choice.pending, out, &count);
    choice.has_pending = false;
    publish(choice, fix, out, &count);
    return count;
  }
  if (choice.has_pending) {
    // A second talker for the pending fix's time: the first waits on for a GN one.
    if (same_time(choice.pending, fix) && std::strcmp(choice.pending.talker, fix.talker) != 0) return 0;
    publish(choice, choice.pending, out, &count);
  }
  choice.pending = fix;
  choice.has_pending = true;
  return count;
}

bool release_pending(FixChoice& choice, RmcFix* out) {
  if (!choice.has_pending) return false;
  choice.has_pending = false;
  RmcFix fixes[kMaxFixesOut];
  int count = 0;
  publish(choice, choice.pending, fixes, &count);
  if (count == 0) return false;
  *out = fixes[0];
  return true;
}

bool awaits_combined(const FixChoice& choice) { return choice.has_pending && choice.combined_seen; }

void combined_missed(FixChoice& choice) { choice.combined_seen = false; }
