// The publish step for a fix: console lines, the command topic's texts and
// the position topic's JSON object.
#include "position.h"

#include <cjson/cJSON.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "angles.h"
#include "fixes.h"
#include "mqttjson.h"

namespace {

// Turns a serial receiver's RMC texts into a checked position and sends a fix out. fix_from_rmc
// builds on position_from_rmc, which uses nmea_degrees and iso_time: a bad coordinate refuses the
// fix, while a bad date or time only leaves the time empty. Publishing prints the texts, sends
// latitude and longitude on the command topic, then the JSON on the position topic. publish_fix
// and publish_held_fix share that path and differ only in whether the fix is stored and judged on
// the way.
constexpr int kMinutesPerDegree = 60;
constexpr int kMaxLatitude = 90;
constexpr int kMaxLongitude = 180;
// Two-digit NMEA years: from this one on, the 1900s (receivers' RTC dates at a cold start).
constexpr int kFirstYearOfThe1900s = 80;

constexpr int kMonthsPerYear = 12;
constexpr int kDaysInMonth[kMonthsPerYear] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; iso_time tests it first.
int days_in_month(int month, int year) {
  return month == 2 && leap_year(year) ? kDaysInMonth[1] + 1 : kDaysInMonth[month - 1];
}

// Both characters must already be known to be digits.
int two_digits(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

bool all_digits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

bool on_earth(double latitude, double longitude) {
  // The limits themselves pass: the poles and 180 degrees east or west are on the earth.
  return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= kMaxLatitude &&
         std::fabs(longitude) <= kMaxLongitude;
}

// The text packs degrees and minutes together: "5333.6000" with N is 53 degrees and 33.6 minutes,
// so 53 + 33.6 / 60 = 53.56. *degrees is written only on success.
bool nmea_degrees(const char* text, char hemisphere, bool longitude, double* degrees) {
  char positive = longitude ? 'E' : 'N';
  char negative = longitude ? 'W' : 'S';
  if (hemisphere != positive && hemisphere != negative) return false;
  const char* end = text + std::strlen(text);
  const char* dot = std::strchr(text, '.');
  size_t whole = static_cast<size_t>((dot != nullptr ? dot : end) - text);
  // Two digits of minutes before the point, and the degrees before them.
  size_t degree_digits = longitude ? 3 : 2;
  // Exactly four digits for a latitude and five for a longitude, so a sign, a space or a missing
  // leading zero is refused.
  if (whole != degree_digits + 2 || !all_digits(text, whole)) return false;
  double value = 0;
  // from_chars ignores the locale, so the point is always the decimal mark. The fixed format takes
  // no exponent, and stopping short of the end refuses trailing text.
  auto [stop, error] = std::from_chars(text, end, value, std::chars_format::fixed);
  if (error != std::errc{} || stop != end) return false;
  double whole_degrees = std::floor(value / 100);
  double minutes = value - whole_degrees * 100;
  double result = whole_degrees + minutes / kMinutesPerDegree;
  // Minutes run below 60, so "5360.0" is refused rather than carried into 54 degrees. "9000.0"
  // passes as the pole, "9000.6" (90.01) does not.
  if (minutes >= kMinutesPerDegree || result > (longitude ? kMaxLongitude : kMaxLatitude)) return false;
  *degrees = hemisphere == negative ? -result : result;
  return true;
}

std::string iso_time(const char* date, const char* time) {
  // The length tests come first, so the digit checks and two_digits stay within the text.
  if (std::strlen(date) != 6 || !all_digits(date, 6) || std::strlen(time) < 6 || !all_digits(time, 6)) return "";
  const char* fraction = time + 6;
  if (*fraction != '\0' && (*fraction != '.' || !all_digits(fraction + 1, std::strlen(fraction + 1)))) return "";
  int day = two_digits(date), month = two_digits(date + 2), year = two_digits(date + 4);
  int hours = two_digits(time), minutes = two_digits(time + 2), seconds = two_digits(time + 4);
  // 80 becomes 1980 and 79 becomes 2079.
  year += year >= kFirstYearOfThe1900s ? 1900 : 2000;
  // The month's range is tested before days_in_month uses it. Second 60 is allowed for a leap
  // second.
  if (month < 1 || month > kMonthsPerYear || day < 1 || day > days_in_month(month, year) || hours > 23 ||
      minutes > 59 || seconds > 60)
    return "";
  char text[64];
  // The fraction is carried over as sent, except a lone point: "013751." ends as "01:37:51Z".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%sZ", year, month, day, hours, minutes, seconds,
                std::strcmp(fraction, ".") == 0 ? "" : fraction);
  return text;
}

bool position_from_rmc(const RmcFix& fix, Position* position) {
  Position found;
  if (!nmea_degrees(fix.latitude, fix.north_south, false, &found.latitude) ||
      !nmea_degrees(fix.longitude, fix.east_west, true, &found.longitude))
    return false;
  // An empty time doesn't refuse the fix; position_json then leaves the member out.
  found.time = iso_time(fix.date, fix.time);
  found.has_speed = fix.has_speed;
  // Converted even when the speed is unknown; has_speed decides whether position_json shows it.
  found.speed = fix.speed_knots * kMetresPerSecondPerKnot;
  found.has_course = fix.has_course;
  found.course = fix.course_degrees;
  found.talker = fix.talker;
  *position = found;
  return true;
}

bool fix_from_rmc(const RmcFix& rmc, Fix* fix) {
  Fix found;
  if (!position_from_rmc(rmc, &found.position)) return false;
  found.source = FixSource::kSerial;
  std::snprintf(found.time, sizeof found.time, "%s", rmc.time);
  // parse_rmc takes no field over its capacity.
  std::snprintf(found.latitude, sizeof found.latitude, "%.*s", kCoordinateChars, rmc.latitude);
  std::snprintf(found.longitude, sizeof found.longitude, "%.*s", kCoordinateChars, rmc.longitude);
  *fix = found;
  return true;
}

// Touches only the quality, satellite and hdop members; the coordinates, time, speed and course
// stay as they were.
void quality_from_gga(const GgaFix& gga, Position* position) {
  position->quality = gga_quality_name(gga.indicator);
  position->has_satellites = gga.has_satellites;
  position->satellites = gga.satellites;
  position->has_hdop = gga.has_hdop;
  position->hdop = gga.hdop;
}

std::string position_json(const Position& position) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> object(cJSON_CreateObject(), cJSON_Delete);
  if (!object) return "";
  cJSON* root = object.get();
  // From here made gathers each step's success. Once it is false the later additions are skipped,
  // and the empty result stands for failure, so an object with a member missing by accident is
  // never returned.
  bool made = cJSON_AddNumberToObject(root, "latitude", position.latitude) != nullptr &&
              cJSON_AddNumberToObject(root, "longitude", position.longitude) != nullptr;
  if (!position.time.empty()) made = made && cJSON_AddStringToObject(root, "time", position.time.c_str()) != nullptr;
  if (position.has_speed) made = made && cJSON_AddNumberToObject(root, "speed", position.speed) != nullptr;
  if (position.has_course) made = made && cJSON_AddNumberToObject(root, "course", position.course) != nullptr;
  if (!position.talker.empty())
    made = made && cJSON_AddStringToObject(root, "talker", position.talker.c_str()) != nullptr;
  if (!position.source.empty())
    made = made && cJSON_AddStringToObject(root, "source", position.source.c_str()) != nullptr;
  if (!position.quality.empty())
    made = made && cJSON_AddStringToObject(root, "quality", position.quality.c_str()) != nullptr;
  if (position.has_satellites)
    made = made && cJSON_AddNumberToObject(root, "satellites", position.satellites) != nullptr;
  if (position.has_hdop) made = made && cJSON_AddNumberToObject(root, "hdop", position.hdop) != nullptr;
  if (position.has_eph) made = made && cJSON_AddNumberToObject(root, "eph", position.eph) != nullptr;
  if (position.has_fix_good) made = made && cJSON_AddBoolToObject(root, "fix_good", position.fix_good) != nullptr;
  if (!made) return "";
  // The printed text is the library's allocation and goes back through cJSON_free once copied.
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(root), cJSON_free);
  return text ? std::string(text.get()) : std::string();
}

namespace {

void publish(const Fix& fix, bool store) {
  std::printf("Time (UTC): %s\n", fix.time);
  std::printf("Latitude: %s\n", fix.latitude);
  std::printf("Longitude: %s\n", fix.longitude);
  // Two separate messages: the order, latitude first, is what tells them apart here.
  mqtt_wirte(fix.latitude);
  mqtt_wirte(fix.longitude);
  // A copy, since the verdict of fix_store is added to it and the caller's fix is const.
  Position position = fix.position;
  // A held fix was judged when it was kept (fix_store), as it arrived.
  if (store) {
    position.has_fix_good = true;
    position.fix_good = fix_store(fix.position);
  }
  std::string json = position_json(position);
  // An empty text means the JSON could not be built; nothing is sent then, so no empty message
  // replaces the retained position.
  if (!json.empty()) mqtt_publish_subtopic(kPositionSubtopic, json.c_str(), kPositionQos, true);
}

}  // namespace

void publish_fix(const Fix& fix) { publish(fix, true); }

// Without the store step, fix_good goes out only if the fix already carries it.
void publish_held_fix(const Fix& fix) { publish(fix, false); }
