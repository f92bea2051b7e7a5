// The NMEA parser on its own: line assembly, checksums, RMC of every talker
// and field count, and the choice of one fix per fix time. No broker, no port.
#include "nmea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/boatd.h"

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
