// NMEA 0183 text from a GNSS receiver: lines, checksums and RMC sentences,
// and the choice of one fix per fix time.
#include "nmea.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// "$" + talker + "RMC," + the first six fields. The widths are kTalkerChars,
// kTimeChars and kCoordinateChars + 1; %n: where the rest of the sentence starts.
constexpr char kRmcPattern[] = "$%2[A-Z]RMC,%10[^,],%c,%17[^,],%c,%17[^,],%c%n";
static_assert(kTalkerChars == 2 && kTimeChars == 10 && kCoordinateChars + 1 == 17, "widths in kRmcPattern");
constexpr int kRmcConversions = 7;  // %n is not counted
constexpr const char* kRmcTalkers[] = {"GP", "GL", "GA", "GB", "BD", "GQ", "GI", "GN"};
constexpr const char* kCombinedTalker = "GN";
constexpr double kMaxCourseDegrees = 360;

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
  const char* p = line[0] == '$' ? line + 1 : line;
  unsigned sum = 0;
  for (; p < star; ++p) sum ^= static_cast<unsigned char>(*p);
  int high = hex_value(star[1]);
  if (high < 0) return false;
  int low = hex_value(star[2]);
  if (low < 0) return false;
  return static_cast<unsigned>(high * 16 + low) == sum;
}

bool is_rmc(const char* line) {
  if (line[0] != '$') return false;
  for (const char* talker : kRmcTalkers)
    if (std::strncmp(line + 1, talker, kTalkerChars) == 0 && std::strncmp(line + 1 + kTalkerChars, "RMC", 3) == 0)
      return true;
  return false;
}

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
