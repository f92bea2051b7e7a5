// Positions from a running gpsd, through Debian's libgps: the gpsd position source.
#include "gpsd.h"

#include <gps.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "backoff.h"
#include "nmea_text.h"
#include "source.h"

namespace {

constexpr int kNsPerMs = 1'000'000;
constexpr double kNsPerS = 1e9;
// One report of gpsd's JSON: a line of at most this (gpsd's own GPS_JSON_RESPONSE_MAX).
constexpr int kReportSize = 4096;

// gpsd's fix status (gps.h: STATUS_NO_FIX to STATUS_PPS_FIX) by its number, as the GGA indicator's names;
// a fix with dead reckoning in it, with or without satellites, is estimated.
constexpr const char* kStatusQualities[] = {"",          "gps",       "dgps",   "rtk",       "rtk float",
                                            "estimated", "estimated", "manual", "simulated", "pps"};
static_assert(std::size(kStatusQualities) == STATUS_PPS_FIX + 1, "a quality for each gpsd status");

// Written by gpsd_start before the reader thread starts; read by the reader.
std::string gHost;
int gPort = 0;

// ddmm.mmmmm (or dddmm.mmmmm) of a coordinate on the earth (on_earth has
// been checked), within the field's capacity.
void coordinate_text(double degrees, int degree_digits, char* text, size_t size) {
  std::snprintf(text, size, "%.*s", kCoordinateChars, nmea_coordinate(degrees, degree_digits).c_str());
}

// A TPV report with a 2D or 3D fix and its time (gpsd's first report of a
// receiver may come from a sentence without one: no fix as RMC would give it).
bool is_fix_report(const gps_data_t& data, const char* message) {
  return std::strstr(message, "\"class\":\"TPV\"") != nullptr && (data.set & LATLON_SET) != 0 &&
         (data.set & TIME_SET) != 0 && data.fix.mode >= MODE_2D;
}

// A SKY report of the fix's time, or of at most kMaxQualityLagS (nmea.h)
// before or after it; one without a time (libgps leaves 0) is taken.
bool sky_of_fix(const timespec& sky, const timespec& fix) {
  if (sky.tv_sec == 0 && sky.tv_nsec == 0) return true;
  double apart =
      static_cast<double>(fix.tv_sec - sky.tv_sec) + static_cast<double>(fix.tv_nsec - sky.tv_nsec) / kNsPerS;
  return std::fabs(apart) <= kMaxQualityLagS;
}

enum class Followed { kLost, kStopped };

// The reports of one connection, and whether a fix has come on it.
struct Connection {
  gps_data_t data{};
  timespec published{-1, 0};
  bool delivered = false;
};

// One report libgps has read: a fix report is published once per fix time.
void take_report(Connection& connection, const char* message, bool announce) {
  const gps_data_t& data = connection.data;
  if (!is_fix_report(data, message)) return;
  timespec time = data.fix.time;
  // gpsd reports a fix again when another sentence of its cycle adds to it.
  if (time.tv_sec == connection.published.tv_sec && time.tv_nsec == connection.published.tv_nsec) return;
  Fix fix;
  if (!fix_from_report(data.fix.latitude, data.fix.longitude, time, &fix)) {
    std::printf("boatd: gpsd at %s:%d: position out of range\n", gHost.c_str(), gPort);
    std::fflush(stdout);
    return;
  }
  connection.published = time;
  if (!connection.delivered && announce) std::printf("boatd: positions from gpsd at %s:%d\n", gHost.c_str(), gPort);
  connection.delivered = true;
  fix.position.has_speed = (data.set & SPEED_SET) != 0 && std::isfinite(data.fix.speed);
  fix.position.speed = fix.position.has_speed ? data.fix.speed : 0;
  fix.position.has_course = (data.set & TRACK_SET) != 0 && std::isfinite(data.fix.track);
  fix.position.course = fix.position.has_course ? data.fix.track : 0;
  // The satellites and the HDOP are of gpsd's latest SKY report; one of
  // another time (the receiver no longer sends its satellites) says nothing of this fix.
  bool sky_current = sky_of_fix(data.skyview_time, time);
  quality_from_report(data.fix.status, sky_current ? data.satellites_used : 0, sky_current ? data.dop.hdop : NAN,
                      data.fix.eph, &fix.position);
  publish_fix(fix);
  std::fflush(stdout);
}

// Reads reports until gpsd goes or the source is stopped. What libgps holds
// already (gpsd writes a cycle's reports in one go) is taken before the
// socket is waited on again, so no report waits for the next one.
Followed follow(Connection& connection, bool announce) {
  char message[kReportSize];
  for (;;) {
    switch (source_wait(static_cast<int>(connection.data.gps_fd), POLLIN, -1)) {
      case SourceWait::kStopped:
        return Followed::kStopped;
      case SourceWait::kFailed:
        return Followed::kLost;
      case SourceWait::kTimeout:
        continue;
      case SourceWait::kReady:
        break;
    }
    do {
      message[0] = '\0';
      if (gps_read(&connection.data, message, sizeof message) < 0) return Followed::kLost;
      take_report(connection, message, announce);
    } while (gps_waiting(&connection.data, 0));
  }
}

void report_outage(const char* reason) {
  std::fprintf(stderr, "boatd: gpsd at %s:%d: %s\n", gHost.c_str(), gPort, reason);
}

bool gpsd_start(const GnssSettings& settings) {
  gHost = settings.host;
  gPort = settings.port;
  return true;  // gpsd is reached by the reader, which reports when it is not there
}

void gpsd_run() {
  const std::string port_text = std::to_string(gPort);
  // The outage has had its line: one line per outage, however often a try
  // fails, until a connection delivers a fix again.
  bool reported = false;
  bool announce = true;  // the next fix of a connection gets "positions from gpsd"
  Backoff backoff;
  for (;;) {
    Connection connection;
    if (gps_open(gHost.c_str(), port_text.c_str(), &connection.data) != 0) {
      if (!reported) report_outage(gps_errstr(errno));
      reported = true;
    } else if (gps_stream(&connection.data, WATCH_ENABLE | WATCH_JSON, nullptr) != 0) {
      gps_close(&connection.data);
      if (!reported) report_outage("cannot ask for reports");
      reported = true;
    } else {
      Followed end = follow(connection, announce || reported);
      gps_close(&connection.data);
      if (end == Followed::kStopped) return;
      if (connection.delivered) {
        reported = false;
        announce = false;
        backoff_reset(backoff);
      }
      if (!reported) report_outage("connection lost");
      reported = true;
    }
    std::fflush(stdout);
    if (source_wait(-1, 0, backoff_next(backoff)) == SourceWait::kStopped) return;
  }
}

}  // namespace

const PositionSource kGpsdSource{gpsd_start, gpsd_run, source_request_stop};

bool fix_from_report(double latitude, double longitude, const timespec& time, Fix* fix) {
  if (!on_earth(latitude, longitude)) return false;
  Fix found;
  found.source = FixSource::kGpsd;
  tm utc{};
  time_t seconds = time.tv_sec;
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  long ms = std::clamp(time.tv_nsec / kNsPerMs, 0L, 999L);
  // Through a text wide enough for any int, then only what fits: the fields are in range.
  char text[64];
  std::snprintf(text, sizeof text, "%02d%02d%02d.%03ld", utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  std::snprintf(found.time, sizeof found.time, "%.*s", kTimeChars, text);
  coordinate_text(latitude, kLatitudeDegreeDigits, found.latitude, sizeof found.latitude);
  coordinate_text(longitude, kLongitudeDegreeDigits, found.longitude, sizeof found.longitude);
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  found.position.latitude = latitude;
  found.position.longitude = longitude;
  found.position.time = text;
  found.position.source = "gpsd";
  *fix = found;
  return true;
}

void quality_from_report(int status, int satellites_used, double hdop, double eph, Position* position) {
  position->quality =
      status >= 0 && status < static_cast<int>(std::size(kStatusQualities)) ? kStatusQualities[status] : "";
  position->has_satellites = satellites_used > 0;
  position->satellites = position->has_satellites ? satellites_used : 0;
  position->has_hdop = std::isfinite(hdop) && hdop > 0;
  position->hdop = position->has_hdop ? hdop : 0;
  position->has_eph = std::isfinite(eph) && eph >= 0;
  position->eph = position->has_eph ? eph : 0;
}
