// NMEA 0183 text as a receiver writes it.
#include "nmea_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// "*", two hex digits, CR LF and the NUL.
constexpr int kTailSize = 6;
// "dddmm.mmmmm" and the NUL, with room for any int's digits.
constexpr int kCoordinateSize = 64;
constexpr double kMinutesPerDegree = 60;
constexpr double kMinuteDecimals = 1e5;  // five decimals of a minute, as receivers send

// "hhmmss.ss" or "ddmmyy" and the NUL; room for four ints' digits, so no
// field the compiler can imagine is cut.
constexpr int kTimeSize = 48;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerHundredth = 10;

std::tm utc_time(int64_t utc_ms) {
  std::time_t seconds = static_cast<std::time_t>(utc_ms / kMsPerSecond);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::string nmea_time(int64_t utc_ms) {
  std::tm parts = utc_time(utc_ms);
  char text[kTimeSize];
  std::snprintf(text, sizeof text, "%02d%02d%02d.%02d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(utc_ms % kMsPerSecond / kMsPerHundredth));
  return text;
}

std::string nmea_date(int64_t utc_ms) {
  std::tm parts = utc_time(utc_ms);
  char text[kTimeSize];
  std::snprintf(text, sizeof text, "%02d%02d%02d", parts.tm_mday, parts.tm_mon + 1, parts.tm_year % 100);
  return text;
}

uint8_t nmea_checksum(std::string_view body) {
  uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  return sum;
}

std::string nmea_sentence(std::string_view body, bool lower_case) {
  char tail[kTailSize];
  std::snprintf(tail, sizeof tail, lower_case ? "*%02x\r\n" : "*%02X\r\n", nmea_checksum(body));
  std::string sentence = "$";
  sentence += body;
  sentence += tail;
  return sentence;
}

std::string nmea_coordinate(double degrees, int degree_digits) {
  double magnitude = std::fabs(degrees);
  int whole = static_cast<int>(magnitude);
  double minutes = std::round((magnitude - whole) * kMinutesPerDegree * kMinuteDecimals) / kMinuteDecimals;
  if (minutes >= kMinutesPerDegree) {  // 59.999996' rounds up to the next degree
    whole += 1;
    minutes = 0;
  }
  char text[kCoordinateSize];
  std::snprintf(text, sizeof text, "%0*d%08.5f", degree_digits, whole, minutes);
  return text;
}

std::string nmea_latitude(double degrees) {
  return nmea_coordinate(degrees, kLatitudeDegreeDigits) + (degrees < 0 ? ",S" : ",N");
}
std::string nmea_longitude(double degrees) {
  return nmea_coordinate(degrees, kLongitudeDegreeDigits) + (degrees < 0 ? ",W" : ",E");
}
