// The NMEA parser on its own: line assembly, checksums, RMC of every talker
// and field count, GGA's quality (beside gpsd's own decoding of the
// receiver captures), and the choice of one fix per fix time. No broker, no port.
#include "nmea.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/boatd.h"
#include "kit/process.h"
#include "position.h"
#include "settings.h"

namespace {

// The callback given to serial_feed() receives the line and no context pointer, so the lines have
// to be collected in a global.
std::vector<std::string> gLines;
void record_line(const char* line) { gLines.emplace_back(line); }

// Feeds each string as one read from the port and returns the lines completed. The one SerialLine
// lives through all the reads, which is what lets a line split between them be joined; the global
// is cleared first so that calls do not see each other's lines.
std::vector<std::string> feed_all(const std::vector<std::string>& reads) {
  gLines.clear();
  SerialLine line{};
  // The length is passed along with the bytes, so a NUL inside a read does not end it early.
  for (const auto& bytes : reads) serial_feed(line, bytes.data(), static_cast<int>(bytes.size()), record_line);
  return gLines;
}

}  // namespace

TEST(SerialFeed, ALineRunsFromItsDollarToItsFirstLineFeed) {
  const std::string rmc = "$GNRMC,193334.00,A,4404.13124,N,12118.84810,W,0.014,,310725,,,A,V*01\r\n";
  // The carriage return stays in the line; bytes after the line feed, up to
  // the next "$", belong to no line, so stray line feeds trigger nothing.
  EXPECT_EQ(feed_all({"junk\n" + rmc + "\n\xb5\x62\n\x01\n" + rmc}), (std::vector<std::string>{rmc, rmc}));
  // Split anywhere: joined across reads.
  EXPECT_EQ(feed_all({rmc.substr(0, 20), rmc.substr(20, 40), rmc.substr(60)}), (std::vector<std::string>{rmc}));
  // A "$" restarts the line; "$$" leaves one.
  EXPECT_EQ(feed_all({"$GNGGA,1935$$GPTXT,01\r\n"}), (std::vector<std::string>{"$GPTXT,01\r\n"}));
  // A NUL inside a line does not end its text: the line runs on to its line feed.
  const std::string nul(1, '\0'), kept(1, kNulInLine);
  // The callback gets a C string, so a raw NUL would make the text appear to end after
  // "$GPRMC,1,A". Putting kNulInLine in its place keeps the length and the rest of the line, and
  // leaves a mark by which the parser can refuse it.
  EXPECT_EQ(feed_all({"$GPRMC,1,A" + nul + ",2\r\n" + rmc}),
            (std::vector<std::string>{"$GPRMC,1,A" + kept + ",2\r\n", rmc}));
  // One NUL ends the first read and another begins the second, so the replacement has to work on
  // both sides of a split.
  EXPECT_EQ(feed_all({"$GPTXT" + nul, nul + "\n"}), (std::vector<std::string>{"$GPTXT" + kept + kept + "\n"}));
  EXPECT_EQ(feed_all({rmc + nul + "\n"}), (std::vector<std::string>{rmc}));  // outside a line: dropped
  // No line feed yet: no line.
  EXPECT_TRUE(feed_all({"$GNRMC,193334.00,A"}).empty());
}

TEST(SerialFeed, ALongLineIsCutAt255AndItsLineFeedStillEndsIt) {
  // 403 bytes in all: the dollar, 400 letters, a carriage return and a line feed. The first read
  // below carries 100 of them and the second the other 303, so the limit is passed in the middle
  // of a read.
  std::string long_line = "$" + std::string(400, 'x') + "\r\n";
  auto lines = feed_all({long_line.substr(0, 100), long_line.substr(100) + "y\n$A\n"});
  ASSERT_EQ(lines.size(), 2u);
  // What is delivered is the dollar and 254 letters, without a line feed. The surplus is dropped
  // rather than delivered as a second line, as is the "y" that follows, and the next dollar starts
  // afresh.
  EXPECT_EQ(lines[0], long_line.substr(0, kLineMaxChars));
  EXPECT_EQ(lines[1], "$A\n");
}

TEST(NmeaChecksum, XorBetweenDollarAndStarInTwoHexDigits) {
  // In the case with one digit hit, the last latitude digit goes from 3 to 4. The two characters,
  // 0x33 and 0x34, differ by XOR 0x07, so the sum moves from 07 to 00 and no longer matches the
  // stated 07.
  const std::string body = "GNRMC,003956.00,A,4552.65403,S,17030.00668,E,0.025,,120419,,,A,V";
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"$" + body + "*07\r\n", true},
      {kit::nmea_sentence("GPTXT,01,01,02,ANTSTATUS=OK", true), true},  // lower-case digits
      {"$" + body + "\r\n", true},                                      // no checksum
      {"$" + body + "*08\r\n", false},
      {"$GNRMC,003956.00,A,4552.65404,S,17030.00668,E,0.025,,120419,,,A,V*07\r\n", false},  // one digit hit
      {"$" + body + "*0\r\n", false},
      {"$" + body + "*", false},
      {"$" + body + "*0G", false},
  };
  // A sentence without a star passes, since there is nothing to compare. Once there is a star, two
  // hex digits must follow it: "*", "*0" and "*0G" all fail.
  for (const auto& c : cases) EXPECT_EQ(nmea_checksum_ok(c.line.c_str()), c.ok) << c.line;
}

TEST(ParseRmc, FieldsStayWithinTheirCapacity) {
  RmcFix fix;
  // Exactly as many characters as a coordinate may have, so the boundary itself is shown to fit,
  // with its terminator, before longer fields are tried.
  std::string lat16(kCoordinateChars, '1');
  ASSERT_EQ(parse_rmc(("$GNRMC,1,A," + lat16 + ",N," + lat16 + ",E,\r\n").c_str(), fix), RmcOutcome::Fix);
  EXPECT_EQ(std::string(fix.latitude), lat16);
  EXPECT_EQ(fix.north_south, 'N');
  EXPECT_EQ(fix.east_west, 'E');
  // Fields far longer than every buffer: not scanned, and nothing overrun.
  std::string huge(200, '9');
  // Time, latitude and longitude are needed for a fix, so one of them being too long rejects the
  // whole sentence instead of being cut to a wrong but plausible value.
  EXPECT_EQ(parse_rmc(("$GNRMC," + huge + ",A,1,N,1,E,").c_str(), fix), RmcOutcome::NotScanned);
  EXPECT_EQ(parse_rmc(("$GNRMC,1,A," + huge + ",N,1,E,").c_str(), fix), RmcOutcome::NotScanned);
  EXPECT_EQ(parse_rmc(("$GNRMC,1,A,1,N," + huge + ",E,").c_str(), fix), RmcOutcome::NotScanned);
  // Speed, course and date are optional: too long a value there costs that field at most, and the
  // position still counts as a fix.
  EXPECT_EQ(parse_rmc(("$GNRMC,1,A,1,N,1,E," + huge + "," + huge + "," + huge).c_str(), fix), RmcOutcome::Fix);
  // Either result is accepted for 200 nines, a missing speed or a huge one, but not a negative
  // number.
  EXPECT_FALSE(fix.has_speed && fix.speed_knots < 0);
  // The same fix object has been through several calls, so the empty date also shows that nothing
  // is left in it from the oversized field.
  EXPECT_STREQ(fix.date, "");
}

TEST(ParseRmc, EveryTalkerAndFieldCount) {
  // Has no talker, so that the same fields can be sent under seven of them and the talker is the
  // one thing that differs in the result.
  const std::string body_23 = "RMC,202640.000,A,4404.1306,N,12118.8515,W,0.03,225.97,130415,,,D";
  struct Case {
    const char* name;
    std::string line;
    // Three outcomes are told apart. A void sentence whose fields can be read gives InvalidStatus
    // and still fills them in, while one with empty position fields gives NotScanned.
    RmcOutcome outcome;
    const char* talker;
    const char* time;
    const char* latitude;
    const char* longitude;
    const char* date;
    // Tells a missing value from a real zero. Speed "-1", course "400", "1.0kn" and "+3" all leave
    // the flag false without costing the fix, so a number is taken whole and in range or not at
    // all.
    bool has_speed;
    double speed;
    bool has_course;
    double course;
  } cases[] = {
      {"GPS, NMEA 2.3", kit::nmea_sentence("GP" + body_23), RmcOutcome::Fix, "GP", "202640.000", "4404.1306",
       "12118.8515", "130415", true, 0.03, true, 225.97},
      {"GLONASS", kit::nmea_sentence("GL" + body_23), RmcOutcome::Fix, "GL", "202640.000", "4404.1306", "12118.8515",
       "130415", true, 0.03, true, 225.97},
      {"Galileo", kit::nmea_sentence("GA" + body_23), RmcOutcome::Fix, "GA", "202640.000", "4404.1306", "12118.8515",
       "130415", true, 0.03, true, 225.97},
      {"BeiDou as GB", kit::nmea_sentence("GB" + body_23), RmcOutcome::Fix, "GB", "202640.000", "4404.1306",
       "12118.8515", "130415", true, 0.03, true, 225.97},
      {"BeiDou as BD", kit::nmea_sentence("BD" + body_23), RmcOutcome::Fix, "BD", "202640.000", "4404.1306",
       "12118.8515", "130415", true, 0.03, true, 225.97},
      {"QZSS", kit::nmea_sentence("GQ" + body_23), RmcOutcome::Fix, "GQ", "202640.000", "4404.1306", "12118.8515",
       "130415", true, 0.03, true, 225.97},
      {"NavIC", kit::nmea_sentence("GI" + body_23), RmcOutcome::Fix, "GI", "202640.000", "4404.1306", "12118.8515",
       "130415", true, 0.03, true, 225.97},
      {"combined, NMEA 4.1 with navigational status, no course",
       "$GNRMC,193334.00,A,4404.13124,N,12118.84810,W,0.014,,310725,,,A,V*01\r\n", RmcOutcome::Fix, "GN", "193334.00",
       "4404.13124", "12118.84810", "310725", true, 0.014, false, 0},
      {"NMEA 2.0: no mode field",
       kit::nmea_sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), RmcOutcome::Fix, "GP",
       "123519", "4807.038", "01131.000", "230394", true, 22.4, true, 84.4},
      {"ends after E/W", kit::nmea_sentence("GNRMC,123519,A,4807.038,N,01131.000,E"), RmcOutcome::Fix, "GN", "123519",
       "4807.038", "01131.000", "", false, 0, false, 0},
      {"no checksum, no line end", "$GARMC,123519,A,4807.038,S,01131.000,W,1.5,,010126", RmcOutcome::Fix, "GA",
       "123519", "4807.038", "01131.000", "010126", true, 1.5, false, 0},
      {"malformed speed, course and date", kit::nmea_sentence("GNRMC,123519,A,4807.038,N,01131.000,E,-1,400,2303,,,A"),
       RmcOutcome::Fix, "GN", "123519", "4807.038", "01131.000", "", false, 0, false, 0},
      {"speed with a unit, course with a sign",
       kit::nmea_sentence("GNRMC,123519,A,4807.038,N,01131.000,E,1.0kn,+3,230394"), RmcOutcome::Fix, "GN", "123519",
       "4807.038", "01131.000", "230394", false, 0, false, 0},
      {"void with its fields", kit::nmea_sentence("GLRMC,000706.00,V,4404.12938,N,12118.84590,W,,,090624,,,N,V"),
       RmcOutcome::InvalidStatus, "GL", "000706.00", "4404.12938", "12118.84590", "090624", false, 0, false, 0},
      {"no fix: empty fields", kit::nmea_sentence("GPRMC,,V,,,,,,,,,,N"), RmcOutcome::NotScanned, "", "", "", "", "",
       false, 0, false, 0},
      {"not a talker of RMC", kit::nmea_sentence("GXRMC,123519,A,4807.038,N,01131.000,E,,,230394"),
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
      {"proprietary", kit::nmea_sentence("PQRMC,123519,A,4807.038,N,01131.000,E,,,230394"), RmcOutcome::NotScanned, "",
       "", "", "", "", false, 0, false, 0},
      {"lower-case talker", kit::nmea_sentence("gpRMC,123519,A,4807.038,N,01131.000,E,,,230394"),
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
      {"bad checksum", "$GPRMC,202640.000,A,4404.1306,N,12118.8515,W,0.03,225.97,130415,,,D*74\r\n",
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
      // Its checksum would hold for the bytes with the NUL: still not a sentence.
      {"a NUL, kept as DEL, with its right checksum",
       kit::nmea_sentence(std::string("GPRMC,123519,A,4807.038,N,01131.000,E,0") + kNulInLine + "22.4,084.4,230394"),
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
      {"a carriage return before a NUL",
       kit::nmea_sentence(std::string("GPRMC,1235\r19,A,4807.038,N,01131.000,E,0") + kNulInLine + "22.4,084.4,230394"),
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
      {"a control character",
       kit::nmea_sentence("GPRMC,123519,A,4807.038,N,01131.000,E,\x01"
                          "022.4,084.4,230394"),
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
      {"a byte past ASCII",
       kit::nmea_sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,\xb5"
                          "084.4,230394"),
       RmcOutcome::NotScanned, "", "", "", "", "", false, 0, false, 0},
  };
  // The cases with control characters and bytes past ASCII get a matching checksum from
  // nmea_sentence(), so their refusal has to come from the content and not from the sum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RmcFix fix;
    ASSERT_EQ(parse_rmc(c.line.c_str(), fix), c.outcome);
    // Nothing is checked in fix after NotScanned; the empty strings and zeros in those table rows
    // are fillers.
    if (c.outcome == RmcOutcome::NotScanned) continue;
    EXPECT_STREQ(fix.talker, c.talker);
    EXPECT_STREQ(fix.time, c.time);
    EXPECT_STREQ(fix.latitude, c.latitude);
    EXPECT_STREQ(fix.longitude, c.longitude);
    EXPECT_STREQ(fix.date, c.date);
    EXPECT_EQ(fix.has_speed, c.has_speed);
    if (c.has_speed) {
      EXPECT_DOUBLE_EQ(fix.speed_knots, c.speed);
    }
    EXPECT_EQ(fix.has_course, c.has_course);
    if (c.has_course) {
      // Leading zeros do not matter: "084.4" is expected to equal 84.4.
      EXPECT_DOUBLE_EQ(fix.course_degrees, c.course);
    }
  }
}

TEST(IsRmc, TheTalkersOfRmcOnly) {
  // These strings have neither fields nor a checksum, so is_rmc() looks at the start of the line
  // alone, and a true result does not mean that parse_rmc() will accept it.
  for (const char* talker : {"GP", "GL", "GA", "GB", "BD", "GQ", "GI", "GN"})
    EXPECT_TRUE(is_rmc(("$" + std::string(talker) + "RMC,").c_str())) << talker;
  // The short strings check that the comparison stops at the terminator. "$$GNRMC" fails because
  // the talker must follow the first dollar directly.
  for (const char* line : {"$GNGGA,", "$GXRMC,", "GNRMC,", "$GNRM", "$", "", "$$GNRMC"})
    EXPECT_FALSE(is_rmc(line)) << line;
}

namespace {

// Builds just what the choice between fixes looks at. The shared default date makes two fixes with
// the same time belong to the same moment unless a case says otherwise.
RmcFix fix_of(const char* talker, const char* time, const char* date = "240126") {
  RmcFix fix{};
  std::snprintf(fix.talker, sizeof fix.talker, "%s", talker);
  std::snprintf(fix.time, sizeof fix.time, "%s", time);
  std::snprintf(fix.date, sizeof fix.date, "%s", date);
  fix.status = 'A';
  return fix;
}

// Offers each fix, ending each delivery (a "|") as the reader does; the
// talker and time of each fix published, in order.
std::vector<std::string> chosen(const std::vector<RmcFix>& fixes) {
  // One choice serves the whole sequence, since what happens to a fix depends on those offered
  // before it.
  FixChoice choice{};
  std::vector<std::string> published;
  auto add = [&](const RmcFix& fix) { published.push_back(std::string(fix.talker) + " " + fix.time); };
  for (const RmcFix& fix : fixes) {
    // The marker ends a delivery and is not offered as a fix. A fix still held at that point is
    // let go, because no better report of it came in the same delivery.
    if (std::string(fix.talker) == "|") {
      RmcFix released;
      if (release_pending(choice, &released)) add(released);
      continue;
    }
    RmcFix out[kMaxFixesOut];
    // The count may be 0 when the fix is held or dropped. The order within out matters: when GN 2
    // arrives while GP 1 is held, GP 1 has to come out ahead of it.
    int count = choose_fix(choice, fix, out);
    for (int i = 0; i < count; ++i) add(out[i]);
  }
  RmcFix released;
  // Ends the last delivery for cases that do not close it themselves: in {GP 1, GP 2}, GP 2 pushes
  // out GP 1 and is itself released here.
  if (release_pending(choice, &released)) add(released);
  return published;
}

}  // namespace

// A fix from a talker other than GN is held, since a GN one for the same time may follow and
// replace it. In {GP 1, GL 1, end}, GP 1 is held, GL 1 is dropped as a second report, and the end
// releases GP 1. In {GP 1, end, GN 1}, GP 1 is already out, so GN 1 is dropped to keep one
// publication per fix time.
TEST(ChooseFix, OnePublishPerFixTimeTheCombinedOneWhereThereIsOne) {
  using Fixes = std::vector<RmcFix>;
  using Out = std::vector<std::string>;
  const RmcFix end = fix_of("|", "");
  struct Case {
    const char* name;
    Fixes fixes;
    Out published;
  } cases[] = {
      {"GN only: each at once", {fix_of("GN", "1"), fix_of("GN", "2")}, {"GN 1", "GN 2"}},
      {"GPS only", {fix_of("GP", "1"), end, fix_of("GP", "2"), end}, {"GP 1", "GP 2"}},
      {"GP then GN of one time", {fix_of("GP", "1"), fix_of("GN", "1"), end}, {"GN 1"}},
      {"GN then GP of one time", {fix_of("GN", "1"), fix_of("GP", "1"), end}, {"GN 1"}},
      {"GP, GL, then GN of one time", {fix_of("GP", "1"), fix_of("GL", "1"), fix_of("GN", "1")}, {"GN 1"}},
      {"GP and GL of one time, no GN", {fix_of("GP", "1"), fix_of("GL", "1"), end}, {"GP 1"}},
      {"a GP fix is published by the next of another time", {fix_of("GP", "1"), fix_of("GP", "2")}, {"GP 1", "GP 2"}},
      {"GN of another time after a GP", {fix_of("GP", "1"), fix_of("GN", "2")}, {"GP 1", "GN 2"}},
      {"a GN too late for its delivery", {fix_of("GP", "1"), end, fix_of("GN", "1")}, {"GP 1"}},
      {"a receiver switching from GN to GP",
       {fix_of("GN", "1"), fix_of("GP", "2"), end, fix_of("GP", "3")},
       {"GN 1", "GP 2", "GP 3"}},
      {"same time on another day", {fix_of("GN", "1", "240126"), fix_of("GN", "1", "250126")}, {"GN 1", "GN 1"}},
      // Only another talker is a second report of a fix: a GN stream stays as it always was.
      {"the same GN sentence twice", {fix_of("GN", "1"), fix_of("GN", "1")}, {"GN 1", "GN 1"}},
      {"the same GP sentence twice", {fix_of("GP", "1"), end, fix_of("GP", "1"), end}, {"GP 1", "GP 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.fixes), c.published);
  }
}

TEST(ChooseFix, AnotherTalkersFixAwaitsTheCombinedOneOnlyFromAReceiverThatSendsIt) {
  // Carried through the whole test: each step relies on what the earlier ones taught it about the
  // receiver, so the steps cannot be reordered.
  FixChoice choice{};
  RmcFix out[kMaxFixesOut];
  RmcFix released;
  // GPS only: nothing to wait for.
  EXPECT_EQ(choose_fix(choice, fix_of("GP", "1"), out), 0);
  // The fix is held, yet there is no reason to wait beyond its delivery, as no GN fix has been
  // seen from this receiver.
  EXPECT_FALSE(awaits_combined(choice));
  ASSERT_TRUE(release_pending(choice, &released));
  // Once it has sent GN fixes, another talker's waits for its GN one.
  EXPECT_EQ(choose_fix(choice, fix_of("GN", "2"), out), 1);
  EXPECT_FALSE(awaits_combined(choice));  // nothing pending
  EXPECT_EQ(choose_fix(choice, fix_of("GP", "3"), out), 0);
  // GN 2 has shown that this receiver sends combined fixes, so the held GP 3 is now worth waiting
  // for.
  EXPECT_TRUE(awaits_combined(choice));
  // The count is 1 and not 2: GN 3 takes the place of the held GP 3, which is not published as
  // well.
  ASSERT_EQ(choose_fix(choice, fix_of("GN", "3"), out), 1);
  EXPECT_STREQ(out[0].talker, "GN");
  // A wait that ran out: the receiver has gone over to GP, which waits no more.
  EXPECT_EQ(choose_fix(choice, fix_of("GP", "4"), out), 0);
  // Drops the expectation of a GN fix but not the held fix itself, which is why release_pending()
  // below still hands over GP 4.
  combined_missed(choice);
  EXPECT_FALSE(awaits_combined(choice));
  ASSERT_TRUE(release_pending(choice, &released));
  EXPECT_STREQ(released.time, "4");
}

TEST(ParseGga, QualitySatellitesAndHdop) {
  struct Case {
    const char* name;
    std::string line;
    GgaOutcome outcome;
    const char* talker = "";
    const char* time = "";
    int indicator = 0;
    int satellites = -1;  // not known
    double hdop = -1;     // not known
  } cases[] = {
      {"u-blox, combined", "$GNGGA,003956.00,4552.65403,S,17030.00668,E,1,12,0.64,14.2,M,1.8,M,,*56\r\n",
       GgaOutcome::Fix, "GN", "003956.00", 1, 12, 0.64},
      {"differential, one-digit HDOP",
       "$GPGGA,202640.000,4404.1306,N,12118.8515,W,2,10,0.98,1127.7,M,-19.6,M,0000,0000*6C", GgaOutcome::Fix, "GP",
       "202640.000", 2, 10, 0.98},
      {"RTK, more than 12 satellites",
       kit::nmea_sentence("GNGGA,133901.50,4134.50180366,N,09345.03586734,W,4,19,0.7,280.8,M,-31.4,M,7.5,0002"),
       GgaOutcome::Fix, "GN", "133901.50", 4, 19, 0.7},
      {"no fix at a cold start", "$GNGGA,184041.00,,,,,0,04,28.92,,,,,,*75", GgaOutcome::Fix, "GN", "184041.00", 0, 4,
       28.92},
      {"estimated", kit::nmea_sentence("GPGGA,123519,4807.038,N,01131.000,E,6,08,0.9,545.4,M,46.9,M,,"),
       GgaOutcome::Fix, "GP", "123519", 6, 8, 0.9},
      {"simulated, the last indicator", kit::nmea_sentence("GAGGA,123519,4807.038,N,01131.000,E,8,08,0.9,,,,,,"),
       GgaOutcome::Fix, "GA", "123519", 8, 8, 0.9},
      {"HDOP 0 and 99.99: not known", kit::nmea_sentence("GPGGA,000410.00,0000.0000,N,00000.0000,E,0,00,0.0,,M,,M,,"),
       GgaOutcome::Fix, "GP", "000410.00", 0, 0, -1},
      {"99.99", kit::nmea_sentence("GPGGA,000410.00,,,,,0,00,99.99,,,,,,"), GgaOutcome::Fix, "GP", "000410.00", 0, 0,
       -1},
      {"satellites and HDOP empty", kit::nmea_sentence("GPGGA,000429.00,0000.0000,N,00000.0000,E,1,,,M,,M,,"),
       GgaOutcome::Fix, "GP", "000429.00", 1, -1, -1},
      {"satellites and HDOP not plain numbers", kit::nmea_sentence("GNGGA,1,,,,,1,-7,1e1,,,,,,"), GgaOutcome::Fix, "GN",
       "1", 1, -1, -1},
      {"a fraction of a satellite", kit::nmea_sentence("GNGGA,1,,,,,1,7.5,-0.5,,,,,,"), GgaOutcome::Fix, "GN", "1", 1,
       -1, -1},
      {"ends after the HDOP", kit::nmea_sentence("GNGGA,1,,,,,1,07,1.5"), GgaOutcome::Fix, "GN", "1", 1, 7, 1.5},
      {"ends after the indicator", kit::nmea_sentence("GNGGA,1,,,,,2"), GgaOutcome::Fix, "GN", "1", 2, -1, -1},
      {"no indicator", kit::nmea_sentence("GPGGA,000429.00,0000.0000,N,00000.0000,E,,,M,,M,,"), GgaOutcome::NotScanned},
      {"indicator 9", kit::nmea_sentence("GNGGA,1,,,,,9,07,1.5,,,,,,"), GgaOutcome::NotScanned},
      {"indicator of two digits", kit::nmea_sentence("GNGGA,1,,,,,11,07,1.5,,,,,,"), GgaOutcome::NotScanned},
      {"a letter for indicator", kit::nmea_sentence("GNGGA,1,,,,,A,07,1.5,,,,,,"), GgaOutcome::NotScanned},
      {"no time", kit::nmea_sentence("GPGGA,,,,,,0,00,99.99,,,,,,"), GgaOutcome::NotScanned},
      {"time over its width", kit::nmea_sentence("GPGGA,123519.00000,,,,,1,07,1.5,,,,,,"), GgaOutcome::NotScanned},
      {"bad checksum", "$GNGGA,003956.00,4552.65403,S,17030.00668,E,1,12,0.64,14.2,M,1.8,M,,*57\r\n",
       GgaOutcome::NotScanned},
      {"a NUL, kept as DEL", kit::nmea_sentence(std::string("GNGGA,1,,,,,1,0") + kNulInLine + "7,1.5,,,,,,"),
       GgaOutcome::NotScanned},
      {"not a talker of ours", kit::nmea_sentence("GXGGA,1,,,,,1,07,1.5,,,,,,"), GgaOutcome::NotScanned},
      {"another sentence", kit::nmea_sentence("GNGSA,A,3,1,,,,,,,,,,,,1.5,0.9,1.2"), GgaOutcome::NotScanned},
      {"no comma after GGA", kit::nmea_sentence("GNGGAX1,,,,,1,07,1.5,,,,,,"), GgaOutcome::NotScanned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GgaFix gga;
    ASSERT_EQ(parse_gga(c.line.c_str(), gga), c.outcome);
    if (c.outcome == GgaOutcome::NotScanned) continue;
    EXPECT_STREQ(gga.talker, c.talker);
    EXPECT_STREQ(gga.time, c.time);
    EXPECT_EQ(gga.indicator, c.indicator);
    EXPECT_EQ(gga.has_satellites, c.satellites >= 0);
    if (c.satellites >= 0) {
      EXPECT_EQ(gga.satellites, c.satellites);
    }
    EXPECT_EQ(gga.has_hdop, c.hdop >= 0);
    if (c.hdop >= 0) {
      EXPECT_DOUBLE_EQ(gga.hdop, c.hdop);
    }
  }
  EXPECT_STREQ(gga_quality_name(0), "none");
  EXPECT_STREQ(gga_quality_name(5), "rtk float");
  EXPECT_STREQ(gga_quality_name(kMaxGgaIndicator + 1), "");
  EXPECT_STREQ(gga_quality_name(-1), "");
}

TEST(GgaForFix, TheGgaOfTheFixsTimeOrOfTheFixJustBefore) {
  struct Case {
    const char* gga;
    const char* rmc;
    bool taken;
    bool same;  // gga_of_fix_time
  } cases[] = {
      {"123519.00", "123519.00", true, true},
      {"123519", "123519.000", true, true},     // the same time, written to other widths
      {"123518.00", "123519.00", true, false},  // a GGA after its RMC, at 1 Hz: the fix before's
      {"123517.00", "123519.00", true, false},
      {"123518.80", "123519.00", true, false},   // at 5 Hz
      {"123516.90", "123519.00", false, false},  // older: the receiver has stopped sending GGA
      {"123519.20", "123519.00", false, false},  // a later fix's
      {"235959.00", "000000.00", true, false},   // across midnight
      {"000001.00", "235959.00", false, false},
      {"", "123519.00", false, false},
      {"1235", "123519.00", false, false},
      {"12351x", "123519.00", false, false},
      {"123519.0x", "123519.00", false, false},
      {"123519.00", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gga) + " " + c.rmc);
    GgaFix gga{};
    RmcFix rmc{};
    std::snprintf(gga.time, sizeof gga.time, "%s", c.gga);
    std::snprintf(rmc.time, sizeof rmc.time, "%s", c.rmc);
    EXPECT_EQ(gga_for_fix(gga, rmc), c.taken);
    EXPECT_EQ(gga_of_fix_time(gga, rmc), c.same);
  }
}

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// What gpsd reports of one GGA sentence fed to it on its own (gpsdecode -j): its mode (1 no fix, 2 or 3 a fix)
// and status (gps.h's STATUS_*), or none.
struct GpsdGga {
  int reports = 0;
  int mode = 0;
  int status = 0;
  double latitude = NAN;
};

// A GGA sentence fed between each two lines, each of its own time (gpsd
// reports a time once): each of gpsd's reports then belongs to one line. Its
// position is no capture's. gpsd reports no first sentence: two lead.
std::string marker(int n) {
  char body[96];
  std::snprintf(body, sizeof body, "GPGGA,%02d%02d%02d.00,0030.00000,N,00030.00000,E,1,09,50.0,1.0,M,0.0,M,,",
                n / 3600 % 24, n / 60 % 60, n % 60);
  return kit::nmea_sentence(body);
}
constexpr double kMarkerLatitude = 0.5;

std::vector<GpsdGga> gpsd_decodes(const std::vector<std::string>& lines) {
  int markers = 0;
  std::string bytes = marker(0) + marker(1);
  markers = 2;
  for (const auto& line : lines) bytes += line + marker(markers++);
  std::string path = kit::scratch_dir("gpsdecode-gga") + "/in.nmea";
  kit::write_file(path, bytes);
  std::string command = "gpsdecode -j < " + path;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  std::vector<GpsdGga> decoded;
  bool started = false;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    Json report(cJSON_Parse(out.substr(start, end - start).c_str()), cJSON_Delete);
    if (!report || !cJSON_IsString(cJSON_GetObjectItem(report.get(), "class")) ||
        std::string(cJSON_GetObjectItem(report.get(), "class")->valuestring) != "TPV")
      continue;
    const cJSON* latitude = cJSON_GetObjectItem(report.get(), "lat");
    if (cJSON_IsNumber(latitude) && std::fabs(latitude->valuedouble - kMarkerLatitude) < 1e-9) {
      if (started) decoded.emplace_back();  // the next line's reports follow
      started = true;
      continue;
    }
    if (!started || decoded.empty()) continue;
    GpsdGga& line = decoded.back();
    ++line.reports;
    line.mode = static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItem(report.get(), "mode")));
    line.latitude = cJSON_IsNumber(latitude) ? latitude->valuedouble : NAN;
    const cJSON* status = cJSON_GetObjectItem(report.get(), "status");
    line.status = cJSON_IsNumber(status) ? status->valueint : 1;  // gpsd leaves out a plain fix's
  }
  return decoded;
}

// The latitude of a GGA line (fields 2 and 3), plainly; NAN without one.
double gga_latitude(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  double degrees = NAN;
  if (fields.size() < 4 || fields[3].size() != 1 || !nmea_degrees(fields[2].c_str(), fields[3][0], false, &degrees))
    return NAN;
  return degrees;
}

std::vector<std::string> gLinesRead;
void keep_line(const char* line) { gLinesRead.emplace_back(line); }

}  // namespace

// Every GGA sentence of the receiver captures, parsed here and decoded by
// gpsd: what gpsd takes for a fix is one here of the same kind, and no
// sentence gpsd calls no fix is good enough here for the pilot.
TEST(ParseGga, AgreesWithGpsdOnTheCaptures) {
  // gps.h's STATUS_* by the GGA indicator: none, gps, dgps, pps, rtk, rtk float, estimated, manual, simulated.
  constexpr int kStatusOfIndicator[] = {0, 1, 2, 9, 3, 4, 5, 7, 8};
  static_assert(std::size(kStatusOfIndicator) == kMaxGgaIndicator + 1);
  const PilotSettings pilot;
  int compared = 0, fixes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BOATD_NMEA_DIR)) {
    if (entry.path().extension() != ".log") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string bytes = kit::read_file(entry.path().string());
    gLinesRead.clear();
    SerialLine assembly{};
    serial_feed(assembly, bytes.data(), static_cast<int>(bytes.size()), keep_line);
    std::vector<std::string> ggas;
    for (const auto& line : gLinesRead)
      if (is_gga(line.c_str())) ggas.push_back(line);
    std::vector<GpsdGga> decoded = gpsd_decodes(ggas);
    ASSERT_EQ(decoded.size(), ggas.size()) << "gpsdecode's reports";
    for (size_t i = 0; i < ggas.size(); ++i) {
      SCOPED_TRACE(ggas[i]);
      GgaFix gga;
      GgaOutcome outcome = parse_gga(ggas[i].c_str(), gga);
      if (decoded[i].reports != 1) continue;  // gpsd reports a sentence once, or not at all (a repeated time)
      ++compared;
      Position position;
      if (outcome == GgaOutcome::Fix) quality_from_gga(gga, &position);
      if (decoded[i].mode >= 2) {
        // A report of another position is gpsd's fix before, repeated for a sentence that brings none.
        if (!(std::fabs(decoded[i].latitude - gga_latitude(ggas[i])) < 1e-6)) continue;
        ++fixes;
        ASSERT_EQ(outcome, GgaOutcome::Fix);
        EXPECT_GE(gga.indicator, 1);
        // gpsd carries a status over from a sentence it did not report.
        if (i > 0 && decoded[i - 1].reports == 1) {
          EXPECT_EQ(kStatusOfIndicator[gga.indicator], decoded[i].status);
        }
      } else {
        EXPECT_FALSE(quality_good(position, pilot.min_satellites, pilot.max_hdop));
      }
    }
  }
  // Most of the captures' 744 GGA sentences (689 and 576 fixes, with gpsd 3.22): gpsd did decode them.
  EXPECT_GE(compared, 650);
  EXPECT_GE(fixes, 550);
}
