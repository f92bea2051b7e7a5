// What the position topic carries: signed degrees from the NMEA texts, the
// fix's time, the receiver's word on its quality, its JSON object, gpsd's
// numbers as RMC texts, and the good stretch of fixes. No broker.
#include "position.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "fixes.h"
#include "gpsd.h"

TEST(NmeaDegrees, HemispheresAndMalformedTexts) {
  struct Case {
    const char* text;
    char hemisphere;
    bool longitude;
    bool ok;
    double degrees;
  } cases[] = {
      {"4404.13124", 'N', false, true, 44 + 4.13124 / 60},
      {"4552.65403", 'S', false, true, -(45 + 52.65403 / 60)},
      {"17030.00668", 'E', true, true, 170 + 30.00668 / 60},
      {"12118.84810", 'W', true, true, -(121 + 18.84810 / 60)},
      {"09345.03431408", 'W', true, true, -(93 + 45.03431408 / 60)},
      {"0000.00001", 'N', false, true, 0.00001 / 60},
      {"9000.0000", 'S', false, true, -90},
      {"4404", 'N', false, true, 44 + 4.0 / 60},  // no decimals
      {"4404.1", 'E', false, false, 0},           // a latitude's letter is N or S
      {"12118.8", 'N', true, false, 0},
      {"4404.1", ' ', false, false, 0},
      {"4460.0000", 'N', false, false, 0},  // 60 minutes
      {"9100.0000", 'N', false, false, 0},
      {"18100.0000", 'E', true, false, 0},
      {"404.13124", 'N', false, false, 0},  // degrees and minutes need their digits
      {"4404.13.1", 'N', false, false, 0},
      {"-404.1312", 'N', false, false, 0},
      {"4404.1x", 'N', false, false, 0},
      {"", 'N', false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No valid text gives 1234, so a call that returns true without writing its result fails the
    // comparison below. After a refusal the value is not looked at.
    double degrees = 1234;
    ASSERT_EQ(nmea_degrees(c.text, c.hemisphere, c.longitude, &degrees), c.ok);
    if (c.ok) {
      EXPECT_NEAR(degrees, c.degrees, 1e-12);
    }
  }
}

// The date is day, month and a two-digit year, so the century has to be chosen: 80, 94 and 99 land
// in the 1900s, while 00, 15 and 26 land in the 2000s. That choice also decides leap days, so 29
// February is taken for 00 (2000) and refused for 99 (1999). The seconds keep their decimals digit
// for digit, and a refused date or time gives an empty string.
TEST(IsoTime, FromDateAndTime) {
  struct Case {
    const char* date;
    const char* time;
    const char* iso;
  } cases[] = {
      {"310725", "193334.00", "2025-07-31T19:33:34.00Z"},
      {"130415", "202640.000", "2015-04-13T20:26:40.000Z"},
      {"230394", "123519", "1994-03-23T12:35:19Z"},  // cold-start RTC dates of the 1990s
      {"010180", "000000.5", "1980-01-01T00:00:00.5Z"},
      {"311299", "235960", "1999-12-31T23:59:60Z"},  // a leap second
      {"290224", "123519", "2024-02-29T12:35:19Z"},  // leap years
      {"290200", "123519", "2000-02-29T12:35:19Z"},
      {"310126", "123519", "2026-01-31T12:35:19Z"},
      {"301126", "123519", "2026-11-30T12:35:19Z"},
      {"", "123519", ""},
      {"310226", "123519", ""},  // not calendar dates
      {"290225", "123519", ""},
      {"290299", "123519", ""},
      {"311126", "123519", ""},
      {"310426", "123519", ""},
      {"000126", "123519", ""},
      {"320125", "123519", ""},
      {"011325", "123519", ""},
      {"010125", "243519", ""},
      {"010125", "12351", ""},
      {"010125", "123519.x", ""},
      {"010125", "1235a9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_time(c.date, c.time), c.iso) << c.date << " " << c.time;
}

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// The returned pointer owns the tree and frees it at the end of its scope or when another is
// assigned. Text that does not parse gives a null pointer, so callers assert on it before they
// look up members.
Json parse(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

}  // namespace

// One sentence goes the whole way: parse_rmc splits it into texts, position_from_rmc turns those
// into numbers, position_json prints them, and the result is parsed again, so the member names are
// checked as a subscriber would read them.
TEST(PositionJson, TheNamesMapsAndHomeToolsRead) {
  RmcFix fix;
  ASSERT_EQ(parse_rmc("$GNRMC,003956.00,A,4552.65403,S,17030.00668,E,0.025,12.5,120419,,,A,V\r\n", fix),
            RmcOutcome::Fix);
  Position position;
  ASSERT_TRUE(position_from_rmc(fix, &position));
  Json json = parse(position_json(position));
  ASSERT_TRUE(json);
  EXPECT_NEAR(cJSON_GetObjectItem(json.get(), "latitude")->valuedouble, -(45 + 52.65403 / 60), 1e-12);
  EXPECT_NEAR(cJSON_GetObjectItem(json.get(), "longitude")->valuedouble, 170 + 30.00668 / 60, 1e-12);
  EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "time")->valuestring, "2019-04-12T00:39:56.00Z");
  // RMC gives speed in knots and the JSON carries metres per second: 0.025 knots * 1852 / 3600 is
  // about 0.0129 m/s.
  EXPECT_NEAR(cJSON_GetObjectItem(json.get(), "speed")->valuedouble, 0.025 * 1852 / 3600, 1e-12);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(json.get(), "course")->valuedouble, 12.5);
  EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "talker")->valuestring, "GN");
  EXPECT_EQ(cJSON_GetObjectItem(json.get(), "source"), nullptr);

  // No course, no speed, no date: left out, not zero.
  ASSERT_EQ(parse_rmc("$GPRMC,123519,A,4807.038,N,01131.000,E,,,,", fix), RmcOutcome::Fix);
  // fix and position are used again on purpose: a time, speed or course left over from the first
  // sentence would show up in the checks below.
  ASSERT_TRUE(position_from_rmc(fix, &position));
  json = parse(position_json(position));
  ASSERT_TRUE(json);
  for (const char* absent : {"time", "speed", "course"}) EXPECT_EQ(cJSON_GetObjectItem(json.get(), absent), nullptr);
  // The count catches members the loop above does not name, such as a quality or satellites that
  // this sentence never gave.
  EXPECT_EQ(cJSON_GetArraySize(json.get()), 3);  // latitude, longitude, talker

  // Texts that give no position: no JSON object is made for them.
  ASSERT_EQ(parse_rmc("$GNRMC,1,A,1,N,1,E,", fix), RmcOutcome::Fix);
  // The two stages refuse different things: parse_rmc still reports a fix for this sentence, and
  // only the conversion to degrees finds that "1" is too short to be a latitude or longitude.
  EXPECT_FALSE(position_from_rmc(fix, &position));
}

// Decimal degrees become degrees and minutes with five decimals: for 44.068841667, 0.068841667 *
// 60 = 4.13050, hence "4404.13050". The texts carry no sign, so -121.314191667 gives
// "12118.85150". Nanoseconds are cut to milliseconds, not rounded: 999'999'999 stays .999, so a
// time never runs over into the next second or day.
TEST(FixFromReport, GpsdNumbersAsTheReceiversTexts) {
  struct Case {
    double latitude, longitude;
    timespec time;
    const char *lat, *lon, *hms, *iso;
  } cases[] = {
      {44.068841667,
       -121.314191667,
       {1'744'575'999, 123'456'789},
       "4404.13050",
       "12118.85150",
       "202639.123",
       "2025-04-13T20:26:39.123Z"},
      {-45.877567167, 170.500111333, {0, 0}, "4552.65403", "17030.00668", "000000.000", "1970-01-01T00:00:00.000Z"},
      // Minutes that round up to 60 carry into the degrees.
      {10.9999999999,
       -0.0000001,
       {86'399, 999'999'999},
       "1100.00000",
       "00000.00001",
       "235959.999",
       "1970-01-01T23:59:59.999Z"},
      {90, -180, {0, 0}, "9000.00000", "18000.00000", "000000.000", "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lat);
    Fix fix;
    ASSERT_TRUE(fix_from_report(c.latitude, c.longitude, c.time, &fix));
    EXPECT_EQ(fix.source, FixSource::kGpsd);
    EXPECT_STREQ(fix.latitude, c.lat);
    EXPECT_STREQ(fix.longitude, c.lon);
    EXPECT_STREQ(fix.time, c.hms);
    EXPECT_EQ(fix.position.time, c.iso);
    EXPECT_EQ(fix.position.source, "gpsd");
    // The position keeps gpsd's own numbers. Reading them back from the rounded texts would lose
    // digits.
    EXPECT_DOUBLE_EQ(fix.position.latitude, c.latitude);
    EXPECT_DOUBLE_EQ(fix.position.longitude, c.longitude);
    // The texts give the numbers back within their five decimals of a minute.
    double latitude = 0, longitude = 0;
    // The hemisphere letter has to come from the sign of the reported number, because the text
    // alone does not tell south from north or west from east.
    ASSERT_TRUE(nmea_degrees(fix.latitude, c.latitude < 0 ? 'S' : 'N', false, &latitude));
    ASSERT_TRUE(nmea_degrees(fix.longitude, c.longitude < 0 ? 'W' : 'E', true, &longitude));
    // The bound is half a unit of the fifth decimal of a minute, about 8.3e-8 degrees, plus a
    // little for floating point. The case -0.0000001 comes close to it: it is 0.000006 minutes,
    // printed as 0.00001, which reads back as 1.67e-7 degrees, 6.7e-8 off.
    EXPECT_NEAR(std::fabs(latitude), std::fabs(c.latitude), 0.5e-5 / 60 + 1e-12);
    EXPECT_NEAR(std::fabs(longitude), std::fabs(c.longitude), 0.5e-5 / 60 + 1e-12);
  }
}

// The bounds themselves belong to the earth, as the 90, -180 case above shows, and the next value
// beyond them does not. NaN needs its own cases because each ordered comparison with it is false,
// so a check that only asks whether a value is too large would let it through.
TEST(FixFromReport, APositionOffTheEarthIsNoFix) {
  struct Case {
    double latitude, longitude;
  } cases[] = {
      {1e300, 0},        {0, 1e300}, {1000, -999}, {91, 181},     {90.0000001, 0},
      {0, -180.0000001}, {NAN, 0},   {0, NAN},     {INFINITY, 0}, {0, -INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.latitude) + " " + std::to_string(c.longitude));
    Fix fix;
    EXPECT_FALSE(fix_from_report(c.latitude, c.longitude, {0, 0}, &fix));
    EXPECT_FALSE(on_earth(c.latitude, c.longitude));
  }
}

TEST(PublishFix, KeepsTheLatestFixWithItsAge) {
  // Each test runs in a process of its own: no fix before this one.
  Position latest;
  // An age cannot be negative, so the check for at least 0 further down also shows that latest_fix
  // wrote it.
  double age_s = -1;
  EXPECT_FALSE(latest_fix(&latest, &age_s));
  Fix fix;
  ASSERT_TRUE(fix_from_report(48.1173, 11.5167, {1'767'268'800, 0}, &fix));
  testing::internal::CaptureStdout();
  // Taken before the publish, while since_s is read after latest_fix. The fix's age must therefore
  // lie between 0 and since_s however slowly the machine runs, and no tolerance is needed.
  auto before = std::chrono::steady_clock::now();
  publish_fix(fix);  // no broker link: the publishes do nothing
  std::string out = testing::internal::GetCapturedStdout();
  // The printed lines carry the NMEA texts, not the decimal degrees: 48.1173 is 48 degrees and
  // 0.1173 * 60 = 7.038 minutes.
  EXPECT_EQ(out, "Time (UTC): 120000.000\nLatitude: 4807.03800\nLongitude: 01131.00200\n");
  ASSERT_TRUE(latest_fix(&latest, &age_s));
  double since_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_DOUBLE_EQ(latest.latitude, 48.1173);
  EXPECT_DOUBLE_EQ(latest.longitude, 11.5167);
  EXPECT_EQ(latest.time, "2026-01-01T12:00:00.000Z");
  EXPECT_GE(age_s, 0);
  EXPECT_LE(age_s, since_s);
}

namespace {

// A fix a receiver with a good view of the sky reports.
Position good_position() {
  Position position;
  position.latitude = 53.564;
  position.longitude = 10.007;
  position.quality = "gps";
  // The flags say that the receiver gave the numbers. Without them quality_good refuses the fix
  // whatever the numbers are, and has_eph stays unset here because the JSON test below expects no
  // eph.
  position.has_satellites = position.has_hdop = true;
  position.satellites = 12;
  position.hdop = 0.8;
  return position;
}

}  // namespace

// Both limits are inclusive: 6 satellites pass and 5 do not, an HDOP of 2.5 passes and 2.51 does
// not. What is not known counts as poor, and so does a NaN HDOP even though has_hdop is set.
TEST(QualityGood, ASatelliteFixWithEnoughSatellitesAndASmallHdop) {
  constexpr int kMinSatellites = 6;
  constexpr double kMaxHdop = 2.5;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. They can still use
    // the two limits, which are constexpr and read only for their values.
    void (*change)(Position&);
    bool good;
  } cases[] = {
      {"gps", [](Position&) {}, true},
      {"dgps", [](Position& p) { p.quality = "dgps"; }, true},
      {"rtk float", [](Position& p) { p.quality = "rtk float"; }, true},
      {"exactly min_satellites", [](Position& p) { p.satellites = kMinSatellites; }, true},
      {"exactly max_hdop", [](Position& p) { p.hdop = kMaxHdop; }, true},
      {"one satellite too few", [](Position& p) { p.satellites = kMinSatellites - 1; }, false},
      {"HDOP above max_hdop", [](Position& p) { p.hdop = kMaxHdop + 0.01; }, false},
      {"HDOP NaN", [](Position& p) { p.hdop = NAN; }, false},
      {"estimated (dead reckoning)", [](Position& p) { p.quality = "estimated"; }, false},
      {"manual", [](Position& p) { p.quality = "manual"; }, false},
      {"simulated", [](Position& p) { p.quality = "simulated"; }, false},
      {"none", [](Position& p) { p.quality = "none"; }, false},
      // A receiver that sends RMC alone: nothing known, no autonomy.
      {"quality not known", [](Position& p) { p.quality = ""; }, false},
      {"satellites not known", [](Position& p) { p.has_satellites = false; }, false},
      {"HDOP not known", [](Position& p) { p.has_hdop = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh good position, so its one change alone decides the result.
    Position position = good_position();
    c.change(position);
    EXPECT_EQ(quality_good(position, kMinSatellites, kMaxHdop), c.good);
  }
}

TEST(PositionJson, TheReceiversWordOnTheFix) {
  struct Case {
    const char* name;
    Position position;
    const char* quality;  // null: absent
    int satellites;       // -1: absent
    double hdop, eph;     // -1: absent
  } cases[] = {
      {"a serial receiver's GGA", good_position(), "gps", 12, 0.8, -1},
      {"no GGA: none of them", Position{}, nullptr, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = parse(position_json(c.position));
    ASSERT_TRUE(json);
    const cJSON* quality = cJSON_GetObjectItem(json.get(), "quality");
    if (c.quality == nullptr) {
      EXPECT_EQ(quality, nullptr);
    } else {
      ASSERT_TRUE(cJSON_IsString(quality));
      EXPECT_STREQ(quality->valuestring, c.quality);
    }
    // An ASSERT in here leaves only the lambda, not the test, so the other members are still
    // checked after one has failed.
    auto number = [&](const char* name, double want) {
      const cJSON* item = cJSON_GetObjectItem(json.get(), name);
      if (want < 0) {
        EXPECT_EQ(item, nullptr) << name;
      } else {
        ASSERT_TRUE(cJSON_IsNumber(item)) << name;
        EXPECT_DOUBLE_EQ(item->valuedouble, want) << name;
      }
    };
    number("satellites", c.satellites);
    number("hdop", c.hdop);
    number("eph", c.eph);
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "fix_good"), nullptr) << "only the publish step judges";
  }
  // gpsd's, judged by the publish step.
  Position position;
  quality_from_report(2, 9, 1.1, 4.2, &position);
  // Only the flag is set and fix_good keeps its default, which must print as false. A fix judged
  // poor thus differs from one not judged, where the member is absent.
  position.has_fix_good = true;
  Json json = parse(position_json(position));
  ASSERT_TRUE(json);
  EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "quality")->valuestring, "dgps");
  EXPECT_EQ(cJSON_GetObjectItem(json.get(), "satellites")->valueint, 9);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(json.get(), "hdop")->valuedouble, 1.1);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(json.get(), "eph")->valuedouble, 4.2);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(json.get(), "fix_good")));
}

// The members are judged apart from each other: an unknown status such as 10 leaves the quality
// empty but keeps the satellites, HDOP and eph. A count of 0 or -1, an HDOP of 0, a negative eph,
// and NaN or infinity in either number all count as not reported.
TEST(QualityFromReport, GpsdsStatusSkyAndEph) {
  struct Case {
    int status, used;
    double hdop, eph;
    const char* quality;
    bool satellites, has_hdop, has_eph;
  } cases[] = {
      {1, 12, 0.8, 15.2, "gps", true, true, true},
      {3, 20, 0.6, 0.02, "rtk", true, true, true},
      {4, 20, 0.6, 0.3, "rtk float", true, true, true},
      {5, 0, NAN, NAN, "estimated", false, false, false},  // dead reckoning alone
      {6, 8, 1.0, 5, "estimated", true, true, true},       // satellites and dead reckoning
      {8, 8, 1.0, 5, "simulated", true, true, true},
      {9, 8, 1.0, 5, "pps", true, true, true},
      {0, 8, 1.0, 5, "", true, true, true},  // no status: not known
      {10, 8, 1.0, 5, "", true, true, true},
      {-1, -1, 0, -1, "", false, false, false},
      {1, 12, INFINITY, INFINITY, "gps", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Position position;
    quality_from_report(c.status, c.used, c.hdop, c.eph, &position);
    EXPECT_EQ(position.quality, c.quality);
    EXPECT_EQ(position.has_satellites, c.satellites);
    EXPECT_EQ(position.has_hdop, c.has_hdop);
    EXPECT_EQ(position.has_eph, c.has_eph);
  }
}

// The good stretch the pilot starts on: unbroken good fixes for good_for_s;
// a poor fix or a gap longer than max_gap_s starts it again.
TEST(FixStore, TheFixesAreGoodForAsLongAsNoneBreaksTheStretch) {
  constexpr double kGoodForS = 0.2, kMaxGapS = 0.5;
  fix_gate({6, 2.5, kGoodForS, kMaxGapS});
  Position poor = good_position();
  poor.satellites = 4;
  double good_s = 0;
  // fix_store returns whether the stretch has lasted good_for_s, not whether this one fix is good.
  // The first good fix only begins the stretch.
  EXPECT_FALSE(fix_store(good_position())) << "good, but not for long";
  ASSERT_TRUE(latest_fix(nullptr, nullptr, &good_s));
  EXPECT_GE(good_s, 0);
  EXPECT_LT(good_s, kGoodForS);
  // Stores a good fix about every 20 ms, far inside the 0.5 s gap, so the stretch can grow to 0.2
  // s. Should a slow machine break it, the loop simply builds a new one until its 5 s are over.
  auto wait_good = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (fix_store(good_position())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(wait_good());
  ASSERT_TRUE(latest_fix(nullptr, nullptr, &good_s));
  EXPECT_GE(good_s, kGoodForS);

  EXPECT_FALSE(fix_store(poor));
  ASSERT_TRUE(latest_fix(nullptr, nullptr, &good_s));
  // -1 means that no stretch is running, unlike a value near 0, which means one has just begun.
  EXPECT_EQ(good_s, -1);
  EXPECT_FALSE(fix_store(good_position())) << "the stretch starts again";
  // The stretch is full again before the next part, so that only the gap can explain the refusal
  // there.
  ASSERT_TRUE(wait_good());

  // Good fixes with a gap longer than max_gap_s between: the stretch starts again.
  double age = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Nothing is stored while this waits, so the latest fix ages past max_gap_s. The 5 s limit keeps
  // a wrong age from hanging the test.
  while (latest_fix(nullptr, &age) && age <= kMaxGapS && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fix_store(good_position()));
  ASSERT_TRUE(latest_fix(nullptr, nullptr, &good_s));
  EXPECT_LT(good_s, kGoodForS);

  // The latest fix judged again by a GGA after it: poor breaks the stretch
  // at once; good again starts it at that fix.
  ASSERT_TRUE(wait_good());
  fix_requalify(poor);
  Position latest;
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_EQ(good_s, -1);
  EXPECT_EQ(latest.satellites, 4);
  EXPECT_DOUBLE_EQ(latest.latitude, 53.564) << "the position stays";
  fix_requalify(good_position());
  // Age and stretch come from one call. Two calls would read the clock at different moments and
  // could differ by more than the tolerance below.
  ASSERT_TRUE(latest_fix(&latest, &age, &good_s));
  EXPECT_GE(good_s, 0);
  EXPECT_NEAR(good_s, age, 1e-6) << "good since that fix";

  // A new gate: the stretch starts again at the next good fix.
  ASSERT_TRUE(wait_good());
  // The values are the same as before: setting a gate ends the stretch even when nothing in it
  // changes. The latest fix itself is kept, so latest_fix still succeeds.
  fix_gate({6, 2.5, kGoodForS, kMaxGapS});
  ASSERT_TRUE(latest_fix(nullptr, nullptr, &good_s));
  EXPECT_EQ(good_s, -1);
}
