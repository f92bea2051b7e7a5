// The receiver's sentences: framing, checksums, fields as a reader scans them.
#include "sentences.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

// 2026-12-28 10:15:42.00 UTC
constexpr int64_t kUtcMs = 1'798'452'942'000;

// Splits at CR LF only, so a bare LF stays inside its line. After the last pair start equals the
// text's size, and any remainder fails the check below; empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

// The checksum as a reader checks it: XOR of the body against the two hex digits.
bool checksum_valid(const std::string& line) {
  size_t star = line.rfind('*');
  // star + 3 is the whole length only when exactly two characters follow the asterisk.
  if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 != line.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  char expected[3];
  std::snprintf(expected, sizeof expected, "%02X", sum);
  // Compared as text, so lower-case hex digits fail too.
  return line.substr(star + 1) == expected;
}

// Index 0 is the sentence's name without the dollar sign, so the data fields count from 1. The
// asterisk and checksum are cut off first.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::string body = line.substr(1, line.rfind('*') - 1);
  std::stringstream stream(body);
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  // getline yields nothing after a closing comma: "a,b," gives two fields, and this adds the empty
  // third.
  if (!body.empty() && body.back() == ',') fields.emplace_back();
  return fields;
}

TEST(SimSentences, GnrmcScansAsBoatdsReaderScansIt) {
  ReceiverFix fix{kUtcMs, 53.5640, -10.0070, 1.944, 12.5};
  std::string sentence = gnrmc(fix);
  std::vector<std::string> lines = lines_of(sentence);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(checksum_valid(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(0, lines[0].rfind('*')),
            "$GNRMC,101542.00,A,5333.84000,N,01000.42000,W,1.944,12.50,281226,,,A");

  char time[11] = {}, latitude[32] = {}, longitude[32] = {}, status = 0, north = 0, east = 0;
  // A %[^,] conversion needs at least one character, so an empty field would stop the scan short
  // of six. Each width is one less than its buffer, leaving room for the null.
  int scanned = std::sscanf(sentence.c_str(), "$GNRMC,%10[^,],%c,%31[^,],%c,%31[^,],%c", time, &status, latitude,
                            &north, longitude, &east);
  EXPECT_EQ(scanned, 6);
  EXPECT_EQ(status, 'A');
  EXPECT_STREQ(latitude, "5333.84000");
  EXPECT_STREQ(longitude, "01000.42000");
  EXPECT_EQ(east, 'W');
}

TEST(SimSentences, CourseLeftEmptyWhenStill) {
  ReceiverFix still{kUtcMs, 53.5640, 10.0070, 0.02, 250};
  EXPECT_EQ(fields_of(lines_of(gnrmc(still))[0])[8], "");
  EXPECT_EQ(fields_of(lines_of(gnvtg(still))[0])[1], "");
  ReceiverFix moving{kUtcMs, 53.5640, 10.0070, 2.5, 250};
  EXPECT_EQ(fields_of(lines_of(gnvtg(moving))[0])[1], "250.00");
  // 2.5 knots x 1.852 = 4.63.
  EXPECT_EQ(fields_of(lines_of(gnvtg(moving))[0])[7], "4.630");  // km/h
}

TEST(SimSentences, BurstIsWhatAMultiConstellationReceiverSends) {
  ReceiverFix fix{kUtcMs + 990, -41.2865, 174.7762, 0.5, 359.99};
  std::vector<Constellation> sky = default_sky();
  std::string burst = nmea_burst(fix, sky);
  std::vector<std::string> lines = lines_of(burst);

  std::vector<std::string> kinds;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(checksum_valid(line));
    // lines_of has taken off the CR LF, which counts toward the 82.
    EXPECT_LE(line.size() + 2, 82u) << "longer than NMEA allows";
    kinds.push_back(line.substr(1, 5));
  }
  // A GSV sentence holds up to four satellites, so nine GPS ones need three sentences (4 + 4 + 1).
  // The indexes into lines below rely on this order.
  std::vector<std::string> expected = {"GNRMC", "GNVTG", "GNGGA", "GNGSA", "GNGSA",
                                       "GPGSV", "GPGSV", "GPGSV", "GLGSV", "GLGSV"};
  EXPECT_EQ(kinds, expected);
  // A 9600-baud line carries 960 characters a second.
  EXPECT_LT(burst.size(), 960u);

  std::vector<std::string> gga = fields_of(lines[2]);
  EXPECT_EQ(gga[1], "101542.99");
  EXPECT_EQ(gga[2], "4117.19000");
  EXPECT_EQ(gga[3], "S");
  EXPECT_EQ(gga[5], "E");
  EXPECT_EQ(gga[7], "12");  // 8 GPS and 4 GLONASS satellites tracked above the mask
  std::vector<std::string> gsa = fields_of(lines[3]);
  // The name, 2 mode fields, 12 satellite slots, 3 dilution values and the system number make 19;
  // unused slots still count.
  EXPECT_EQ(gsa.size(), 19u);
  EXPECT_EQ(gsa.back(), "1");                  // GPS
  EXPECT_EQ(fields_of(lines[4]).back(), "2");  // GLONASS

  std::vector<std::string> gsv = fields_of(lines[5]);
  EXPECT_EQ(gsv[1], "3");   // sentences
  EXPECT_EQ(gsv[2], "1");   // this one
  EXPECT_EQ(gsv[3], "09");  // satellites in view
  std::vector<std::string> last = fields_of(lines[7]);
  // Four leading fields and four for the one satellite.
  EXPECT_EQ(last.size(), 8u) << "one satellite in the last sentence";
  EXPECT_EQ(fields_of(lines[9]).size(), 8u);
}

TEST(SimSentences, GgaGivesTheSatellitesOfItsSkyAndTheirHdop) {
  ReceiverFix fix{kUtcMs, 53.5640, 10.0070, 0, 0};
  struct Case {
    const char* name;
    std::vector<Constellation> sky;
    const char *satellites, *hdop;
  } cases[] = {
      {"open", default_sky(), "12", "0.79"},
      {"mostly blocked", poor_sky(), "04", "4.80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = lines_of(nmea_burst(fix, c.sky));
    // RMC, VTG and GGA come one each before the satellite sentences, so GGA is at 2 and the first
    // GSA at 3 under either sky.
    std::vector<std::string> gga = fields_of(lines[2]);
    EXPECT_EQ(gga[6], "1") << "a GPS fix";
    EXPECT_EQ(gga[7], c.satellites);
    EXPECT_EQ(gga[8], c.hdop);
    EXPECT_EQ(fields_of(lines[3])[16], c.hdop) << "GSA's HDOP the same";
  }
}

}  // namespace
