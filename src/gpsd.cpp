// Positions from a running gpsd, through Debian's libgps.
#include "gpsd.h"

#include <gps.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "position.h"
#include "serial.h"

namespace {

constexpr int kMinutesPerDegree = 60;
constexpr double kMinuteRounding = 1e5;  // five decimals of a minute, as receivers send
constexpr int kNsPerMs = 1'000'000;
// One report of gpsd's JSON: a line of at most this (gpsd's own GPS_JSON_RESPONSE_MAX).
constexpr int kReportSize = 4096;

void sleep_ms(int ms) {
  timespec delay{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// ddmm.mmmmm (or dddmm.mmmmm) of a coordinate's size, rounded as printed.
void nmea_text(double degrees, int degree_digits, char* text, size_t size) {
  double magnitude = std::fabs(degrees);
  int whole = static_cast<int>(magnitude);
  double minutes = std::round((magnitude - whole) * kMinutesPerDegree * kMinuteRounding) / kMinuteRounding;
  if (minutes >= kMinutesPerDegree) {
    ++whole;
    minutes -= kMinutesPerDegree;
  }
  char wide[64];  // wide enough for any int; what is written is within the field's capacity
  std::snprintf(wide, sizeof wide, "%0*d%08.5f", degree_digits, whole, minutes);
  std::snprintf(text, size, "%.*s", kCoordinateChars, wide);
}

// The position to publish for a report, from the fix as RMC texts and gpsd's numbers.
Position position_of(const gps_data_t& data, const RmcFix& fix) {
  Position position;
  position.latitude = data.fix.latitude;
  position.longitude = data.fix.longitude;
  position.time = iso_time(fix.date, fix.time);
  position.has_speed = (data.set & SPEED_SET) != 0 && std::isfinite(data.fix.speed);
  position.speed = position.has_speed ? data.fix.speed : 0;
  position.has_course = (data.set & TRACK_SET) != 0 && std::isfinite(data.fix.track);
  position.course = position.has_course ? data.fix.track : 0;
  position.source = "gpsd";
  return position;
}

// A TPV report with a 2D or 3D fix and its time (gpsd's first report of a
// receiver may come from a sentence without one: no fix as RMC would give it).
bool is_fix_report(const gps_data_t& data, const char* message) {
  return std::strstr(message, "\"class\":\"TPV\"") != nullptr && (data.set & LATLON_SET) != 0 &&
         (data.set & TIME_SET) != 0 && data.fix.mode >= MODE_2D && std::isfinite(data.fix.latitude) &&
         std::isfinite(data.fix.longitude);
}

// Reads reports until gpsd goes; publishes one position per fix time.
void follow(gps_data_t& data) {
  char message[kReportSize];
  timespec published{-1, 0};
  for (;;) {
    pollfd socket{static_cast<int>(data.gps_fd), POLLIN, 0};
    if (poll(&socket, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    message[0] = '\0';
    if (gps_read(&data, message, sizeof message) < 0) return;
    if (!is_fix_report(data, message)) continue;
    timespec time = data.fix.time;
    // gpsd reports a fix again when another sentence of its cycle adds to it.
    if (time.tv_sec == published.tv_sec && time.tv_nsec == published.tv_nsec) continue;
    published = time;
    RmcFix fix = fix_from_report(data.fix.latitude, data.fix.longitude, time);
    Position position = position_of(data, fix);
    report_fix(fix, &position);
    std::fflush(stdout);
  }
}

}  // namespace

RmcFix fix_from_report(double latitude, double longitude, const timespec& time) {
  RmcFix fix{};
  tm utc{};
  time_t seconds = time.tv_sec;
  gmtime_r(&seconds, &utc);
  // Through a text wide enough for any int, then only what fits: the fields are in range.
  char text[64];
  std::snprintf(text, sizeof text, "%02d%02d%02d.%03ld", utc.tm_hour, utc.tm_min, utc.tm_sec,
                std::clamp(time.tv_nsec / kNsPerMs, 0L, 999L));
  std::snprintf(fix.time, sizeof fix.time, "%.*s", kTimeChars, text);
  std::snprintf(text, sizeof text, "%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);
  std::snprintf(fix.date, sizeof fix.date, "%.*s", kDateChars, text);
  fix.status = 'A';
  nmea_text(latitude, 2, fix.latitude, sizeof fix.latitude);
  fix.north_south = latitude < 0 ? 'S' : 'N';
  nmea_text(longitude, 3, fix.longitude, sizeof fix.longitude);
  fix.east_west = longitude < 0 ? 'W' : 'E';
  return fix;
}

void gpsd_receive(const char* host, int port) {
  const std::string port_text = std::to_string(port);
  bool reported = false;  // the outage has had its line
  int wait_ms = kReopenFirstMs;
  for (;;) {
    gps_data_t data{};
    if (gps_open(host, port_text.c_str(), &data) != 0) {
      if (!reported) std::fprintf(stderr, "boatd: gpsd at %s:%d: %s\n", host, port, gps_errstr(errno));
      reported = true;
      sleep_ms(wait_ms);
      wait_ms = std::min(wait_ms * 2, kReopenMaxMs);
      continue;
    }
    if (gps_stream(&data, WATCH_ENABLE | WATCH_JSON, nullptr) != 0) {
      gps_close(&data);
      if (!reported) std::fprintf(stderr, "boatd: gpsd at %s:%d: %s\n", host, port, "cannot ask for reports");
      reported = true;
      sleep_ms(wait_ms);
      continue;
    }
    std::printf("boatd: positions from gpsd at %s:%d\n", host, port);
    std::fflush(stdout);
    reported = false;
    wait_ms = kReopenFirstMs;
    follow(data);
    gps_close(&data);
    std::fprintf(stderr, "boatd: gpsd at %s:%d: connection lost\n", host, port);
    reported = true;
    sleep_ms(wait_ms);
  }
}
