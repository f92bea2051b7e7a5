// NMEA text as a receiver writes it: the frame and its checksum, degrees and minutes.
#include "nmea_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

namespace {

// Checks the NMEA text functions against lines a real receiver wrote and against tables of exact
// strings. Each captured sentence is cut down to its body and built again, so the expected frame
// and checksum come from the capture itself. The position, time and date cases concentrate on
// signs, padding and rounding.
TEST(NmeaSentence, MatchesRealReceiverCaptures) {
  std::ifstream capture(BOATD_NMEA_DIR "/gpsd__ublox-neo-m9n-nmea.log");
  ASSERT_TRUE(capture) << BOATD_NMEA_DIR;
  int checked = 0;
  for (std::string line; std::getline(capture, line) && checked < 200;) {
    if (line.empty() || line[0] != '$' || line.size() < 4) continue;
    size_t star = line.rfind('*');
    ASSERT_NE(star, std::string::npos) << line;
    // Leaves out both the '$' and the '*': with star at 14, this takes the 13 characters at 1 to
    // 13.
    std::string body = line.substr(1, star - 1);
    EXPECT_EQ(nmea_sentence(body), line + "\r\n");
    ++checked;
  }
  // Without this count, a capture holding too few sentences would pass with little or nothing
  // compared.
  EXPECT_EQ(checked, 200);
  EXPECT_EQ(nmea_sentence("GNGLL,,,,,,V,N"), "$GNGLL,,,,,,V,N*7A\r\n");
  EXPECT_EQ(nmea_sentence("GNGLL,,,,,,V,N", true), "$GNGLL,,,,,,V,N*7a\r\n");
}

TEST(NmeaLatitude, DegreesAndMinutes) {
  struct Case {
    double degrees;
    // Degrees take two digits here and three in the longitude, then come the minutes: 0.5640 * 60
    // = 33.84 makes 53.5640 into 5333.84000.
    const char* latitude;
    const char* longitude;
  } cases[] = {
      {53.5640, "5333.84000,N", "05333.84000,E"},
      {-33.8568, "3351.40800,S", "03351.40800,W"},
      {10.0070, "1000.42000,N", "01000.42000,E"},
      {-122.4194, "12225.16400,S", "12225.16400,W"},  // only the longitude text is meaningful here
      {0, "0000.00000,N", "00000.00000,E"},
      {-0.5, "0030.00000,S", "00030.00000,W"},
      {53.99999999, "5400.00000,N", "05400.00000,E"},  // minutes round up to 60: the next degree
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    if (std::abs(c.degrees) <= 90) {
      EXPECT_EQ(nmea_latitude(c.degrees), c.latitude);
    }
    EXPECT_EQ(nmea_longitude(c.degrees), c.longitude);
  }
}

TEST(NmeaTime, TimeAndDateOfTheFix) {
  struct Case {
    int64_t utc_ms;
    const char* time;
    // Day, month, two-digit year: 10 ms before 2000 gives 311299.
    const char* date;
  } cases[] = {
      {1'798'452'942'000, "101542.00", "281226"},  // 2026-12-28 10:15:42 UTC
      {1'798'452'942'999, "101542.99", "281226"},  // hundredths cut, never rounded into the next second
      {946'684'799'990, "235959.99", "311299"},
      {946'684'800'000, "000000.00", "010100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc_ms);
    EXPECT_EQ(nmea_time(c.utc_ms), c.time);
    EXPECT_EQ(nmea_date(c.utc_ms), c.date);
  }
}

}  // namespace
