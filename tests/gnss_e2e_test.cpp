// Real receiver captures replayed through a pseudo-terminal into boatd as a
// process: every valid fix is published once, in order, none lost, on the
// command topic as texts and on the position topic as gpsd itself decodes it;
// and the port that is missing at start, or goes, comes back.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "harness.h"
#include "settings.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// The fastest rate a capture is written at: 115200 baud, 10 bit times a byte.
constexpr int kBytesPerSecond = 115200 / 10;
constexpr auto kWriteStep = 100ms;
constexpr size_t kBytesPerStep = kBytesPerSecond / 10;
// The replays run the reader as the bytes arrive ([gnss] interval = 0), so
// no test waits for a poll it does not check; a few run it at its default
// poll, every 3 s, for what the poll itself does. How much one poll takes of
// a capture written at once depends on how soon the kernel refills the
// pseudo-terminal's line discipline, which a busy machine or an emulator
// delays (seen: under qemu-user on two busy cores, far less than its 4096
// bytes a poll). So the bound is on progress: while sentences wait, each few
// polls (or as long, reading live) give at least one more RMC outcome on the
// console. Every capture has an RMC sentence at least every 3.5 KB, but a
// valid fix only every 15 KB (unicore-um621, while it has none), so
// published fixes are no measure.
constexpr auto kReaderPoll = 3s;
constexpr int kPollsWithoutProgress = 3;

struct Fix {
  std::string talker, time, latitude, north_south, longitude, east_west;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The receiver's bytes: the collector's "#" note lines left out.
std::string receiver_bytes(const std::string& capture) {
  std::string bytes;
  for (const auto& line : split(capture, '\n'))
    if (line.empty() || line[0] != '#') bytes += line + "\n";
  bytes.pop_back();  // the last piece had no line feed of its own
  return bytes;
}

bool checksum_matches(const std::string& sentence) {
  size_t star = sentence.find('*');
  if (star == std::string::npos || star + 3 > sentence.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(sentence[i]);
  return std::stoul(sentence.substr(star + 1, 2), nullptr, 16) == sum;
}

const char* const kRmcTalkers[] = {"GP", "GL", "GA", "GB", "BD", "GQ", "GI", "GN"};

// Each RMC sentence of a known talker in the bytes, as a line boatd sees it:
// from its "$" to a line feed that comes before the next "$".
std::vector<std::string> rmc_sentences(const std::string& bytes) {
  std::vector<std::string> sentences;
  for (size_t at = bytes.find('$'); at != std::string::npos; at = bytes.find('$', at + 1)) {
    size_t end = bytes.find('\n', at), next = bytes.find('$', at + 1);
    if (end == std::string::npos || (next != std::string::npos && next < end)) continue;
    std::string line = bytes.substr(at, end - at);
    if (line.size() < 6 || line.compare(3, 3, "RMC") != 0) continue;
    if (std::any_of(std::begin(kRmcTalkers), std::end(kRmcTalkers),
                    [&](const char* t) { return line.compare(1, 2, t) == 0; }))
      sentences.push_back(line);
  }
  return sentences;
}

// The fixes a receiver reported: status A, checksum valid.
std::vector<Fix> valid_fixes(const std::string& bytes) {
  std::vector<Fix> fixes;
  for (const auto& sentence : rmc_sentences(bytes)) {
    auto fields = split(sentence, ',');
    if (fields.size() > 6 && fields[2] == "A" && checksum_matches(sentence))
      fixes.push_back({sentence.substr(1, 2), fields[1], fields[3], fields[4], fields[5], fields[6].substr(0, 1)});
  }
  return fixes;
}

// "hh:mm:ss.sss", the time of day both the receiver's texts and gpsd's ISO times are compared by
// (gpsd moves the dates of receivers caught by a GPS week rollover).
std::string time_of_day(int hours, int minutes, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%06.3f", hours, minutes, seconds);
  return text;
}
std::string time_of_day(const std::string& hhmmss) {
  return time_of_day(std::stoi(hhmmss.substr(0, 2)), std::stoi(hhmmss.substr(2, 2)), std::stod(hhmmss.substr(4)));
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
Json parse_json(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }
double number(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  return cJSON_IsNumber(item) ? item->valuedouble : NAN;
}
std::string text(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItem(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// What gpsd itself decodes from the bytes (gpsdecode -j): the latitude and
// longitude of each TPV report with a position, by time of day.
using Decoded = std::map<std::string, std::vector<std::pair<double, double>>>;
Decoded gpsd_decodes(const std::string& bytes) {
  std::string path = kit::scratch_dir("gpsdecode") + "/in.nmea";
  kit::write_file(path, bytes);
  std::string command = "gpsdecode -j < " + path;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("gpsdecode");
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  Decoded decoded;
  for (const auto& line : split(out, '\n')) {
    Json report = parse_json(line);
    if (!report || text(report.get(), "class") != "TPV" || std::isnan(number(report.get(), "lat"))) continue;
    std::string time = text(report.get(), "time");  // 2025-07-31T19:33:34.000Z
    if (time.size() < 20) continue;
    std::string key =
        time_of_day(std::stoi(time.substr(11, 2)), std::stoi(time.substr(14, 2)), std::stod(time.substr(17)));
    decoded[key].emplace_back(number(report.get(), "lat"), number(report.get(), "lon"));
  }
  return decoded;
}

// Signed degrees of an NMEA text, the plain way: for a fix gpsd has no report of.
double degrees(const std::string& text, const std::string& hemisphere, int degree_digits) {
  double value = std::stod(text.substr(0, degree_digits)) + std::stod(text.substr(degree_digits)) / 60;
  return hemisphere == "S" || hemisphere == "W" ? -value : value;
}

bool has_hemispheres(const Fix& fix) {
  return (fix.north_south == "N" || fix.north_south == "S") && (fix.east_west == "E" || fix.east_west == "W");
}

std::string printed_address(const std::string& out) {
  size_t at = out.find("ip:");
  if (at == std::string::npos) return "(no ip line)";
  at += 3;
  return out.substr(at, out.find('\n', at) - at);
}

// Every RMC sentence gives exactly one outcome on the console.
size_t rmc_outcomes(const std::string& out) {
  return count_of(out, "Time (UTC): ") + count_of(out, "Failed to parse GNRMC sentence.\n") +
         count_of(out, "GNRMC data is invalid (status: ");
}

std::vector<std::string> captures() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(BOATD_NMEA_DIR))
    if (entry.path().extension() == ".log") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The last sentence written after each capture: once its fix is published,
// everything before it has been handled.
const std::string kEndSentence = "$GNRMC,235959.00,A,0000.00001,N,00000.00001,E,0.0,,010126,,,A,V*11\r\n";
const Fix kEndFix{"GN", "235959.00", "0000.00001", "N", "00000.00001", "E"};
const std::string kPositionTopic = std::string(kDefaultTopic) + kPositionSubtopic;

struct Replay {
  std::string capture;
  bool paced;    // written at 115200 baud, else at once
  int interval;  // the reader's [gnss] interval
};
void PrintTo(const Replay& replay, std::ostream* out) {
  *out << replay.capture << (replay.paced ? " at 115200 baud" : " at once") << ", interval " << replay.interval;
}
struct CaptureReplay : ::testing::TestWithParam<Replay> {};

// Starts boatd with a [gnss] section of the test's own in its settings.
void start_with_gnss(Boat& boat, const std::string& gnss) {
  if (boat.broker.pid <= 0) kit::start_broker(boat.broker);
  kit::write_settings(boat.dir, boat.broker, "127.0.0.1", "[gnss]\n" + gnss);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
}

// Every capture both ways, read live; the poll's own cases: a capture that
// one poll takes whole, the same arriving across polls, and a backlog larger
// than one poll takes (zed-f9p, 58 KB, against 34,560 bytes a 3 s poll).
std::vector<Replay> replays() {
  std::vector<Replay> all;
  for (const auto& name : captures())
    for (bool paced : {false, true}) all.push_back({name, paced, 0});
  for (const auto& [name, paced] : {std::pair<std::string, bool>{"gpsd__mt3339.log", false},
                                    {"gpsd__mt3339.log", true},
                                    {"gpsd__ublox-zed-f9p-nmea.log", false}})
    all.push_back({name, paced, kDefaultGnssIntervalSeconds});
  return all;
}

}  // namespace

TEST(CaptureFiles, PresentAndTheEndSentenceValid) {
  ASSERT_TRUE(checksum_matches(kEndSentence));
  ASSERT_FALSE(captures().empty()) << BOATD_NMEA_DIR;
}

TEST_P(CaptureReplay, PublishesEachValidFixOnceInOrderAsGpsdDecodesIt) {
  const auto& [name, paced, interval] = GetParam();
  std::string bytes = receiver_bytes(kit::read_file(std::string(BOATD_NMEA_DIR) + "/" + name)) + "\r\n" + kEndSentence;
  std::vector<Fix> fixes = valid_fixes(bytes);
  ASSERT_FALSE(fixes.empty());
  ASSERT_EQ(fixes.back().latitude, kEndFix.latitude);
  // gpsd reports a cycle once the next has begun: one more end sentence, a second later.
  Decoded decoded = gpsd_decodes(bytes + "$GNRMC,000000.00,A,0000.00001,N,00000.00001,E,0.0,,020126,,,A,V*13\r\n");

  Boat boat("gnss");
  kit::start_broker(boat.broker);
  kit::Client client(boat.broker);
  kit::Client positions(boat.broker, kPositionTopic);
  kit::Pty pty = kit::open_pty(boat.dir);
  auto spawned = std::chrono::steady_clock::now();
  start_with_gnss(boat, "interval = " + std::to_string(interval) + "\n");
  // The port is raw once this is printed; nothing is written before.
  ASSERT_TRUE(kit::wait_for([&] {
    return boat.boatd.out().find("Serial communication started...\n") != std::string::npos;
  })) << boat.boatd.out()
      << boat.boatd.err();
  // The time this machine took to start boatd, as a measure of its pace (an
  // emulator, a loaded machine), is the allowance for the handling on top of the polls.
  auto start_up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);

  if (paced) {
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < bytes.size(); at += kBytesPerStep) {
      write_pty(pty, bytes.substr(at, kBytesPerStep));
      next += kWriteStep;
      std::this_thread::sleep_until(next);
    }
  } else {
    write_pty(pty, bytes);
  }

  // The end fix is published before its console lines are flushed: wait for
  // all three. Only its last line: the main thread's texts may come between its lines.
  const std::string end_line = "Longitude: " + kEndFix.longitude + "\n";
  std::vector<std::string> published, objects;
  auto stall = kReaderPoll * kPollsWithoutProgress + start_up;
  bool ended = false;
  size_t handled = 0;
  for (size_t seen = 0; !ended; seen = handled) {
    bool progressed = kit::wait_for(
        [&] {
          std::string console = boat.boatd.out();
          published = client.messages();
          objects = positions.messages();
          handled = rmc_outcomes(console);
          ended = published.size() >= 2 && published.back() == kEndFix.longitude &&
                  published[published.size() - 2] == kEndFix.latitude && contains(console, end_line) &&
                  !objects.empty() && contains(objects.back(), "\"time\":\"2026-01-01T23:59:59.00Z\"");
          return ended || handled > seen;
        },
        stall);
    if (!progressed) break;
  }
  std::string out = boat.boatd.out();
  ASSERT_TRUE(ended) << handled << " RMC sentences handled, then none more within " << stall.count() << " ms\n"
                     << unread_bytes(pty) << " bytes waiting in the port; boatd's threads:\n"
                     << kit::thread_states(boat.boatd.pid) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);

  // The address first, then latitude and longitude of each fix, nothing more:
  // for a $GNRMC receiver, what the command topic has always carried.
  std::vector<std::string> expected{printed_address(out)};
  for (const auto& fix : fixes) {
    expected.push_back(fix.latitude);
    expected.push_back(fix.longitude);
  }
  EXPECT_EQ(published, expected);
  EXPECT_EQ(rmc_outcomes(out), rmc_sentences(bytes).size());
  EXPECT_EQ(count_of(out, "Latitude: "), fixes.size());
  EXPECT_EQ(boat.boatd.err(), "");

  // One object per fix with hemispheres, in order, equal to gpsd's own
  // decoding of the same bytes. gpsd has no report of the first fix of some
  // streams (it learns the receiver's cycle from it): at most that one is
  // compared the plain way.
  std::vector<Fix> positioned;
  std::copy_if(fixes.begin(), fixes.end(), std::back_inserter(positioned), has_hemispheres);
  ASSERT_EQ(objects.size(), positioned.size());
  size_t undecoded = 0;
  for (size_t i = 0; i + 1 < positioned.size(); ++i) {  // the end fix is the test's own
    const Fix& fix = positioned[i];
    SCOPED_TRACE(fix.talker + "RMC " + fix.time);
    Json object = parse_json(objects[i]);
    ASSERT_TRUE(object) << objects[i];
    EXPECT_EQ(text(object.get(), "talker"), fix.talker);
    double latitude = number(object.get(), "latitude"), longitude = number(object.get(), "longitude");
    auto found = decoded.find(time_of_day(fix.time));
    if (found == decoded.end()) {
      ++undecoded;
      EXPECT_NEAR(latitude, degrees(fix.latitude, fix.north_south, 2), 1e-9);
      EXPECT_NEAR(longitude, degrees(fix.longitude, fix.east_west, 3), 1e-9);
      continue;
    }
    EXPECT_TRUE(std::any_of(found->second.begin(), found->second.end(),
                            [&](const auto& report) {
                              return std::fabs(report.first - latitude) < 1e-7 &&
                                     std::fabs(report.second - longitude) < 1e-7;
                            }))
        << objects[i] << " against gpsd's " << found->second.front().first << ", " << found->second.front().second;
    std::string time = text(object.get(), "time");
    if (!time.empty()) {
      EXPECT_EQ(time.substr(11, 8), time_of_day(fix.time).substr(0, 8)) << objects[i];
    }
  }
  EXPECT_LE(undecoded, 1u);
  kit::close_pty(pty);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureReplay, ::testing::ValuesIn(replays()),
                         [](const ::testing::TestParamInfo<Replay>& info) {
                           std::string name = info.param.capture.substr(0, info.param.capture.rfind('.'));
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name + (info.param.paced ? "_at_115200_baud" : "_at_once") +
                                  (info.param.interval == 0 ? "" : "_polled_every_3_s");
                         });

namespace {

// A fix of its own for each step of a test, with its checksum.
std::string fix_sentence(int second) {
  char body[96];
  std::snprintf(body, sizeof body, "GNRMC,1200%02d.00,A,4404.%05d,N,12118.84810,W,0.5,,240126,,,A,V", second, second);
  unsigned sum = 0;
  for (const char* c = body; *c != '\0'; ++c) sum ^= static_cast<unsigned char>(*c);
  char sentence[128];
  std::snprintf(sentence, sizeof sentence, "$%s*%02X\r\n", body, sum);
  return sentence;
}

// True once the position of fix_sentence(second) is on the position topic.
bool position_of(kit::Client& positions, int second) {
  char time[64];
  std::snprintf(time, sizeof time, "\"time\":\"2026-01-24T12:00:%02d.00Z\"", second);
  for (const auto& object : positions.messages())
    if (contains(object, time)) return true;
  return false;
}

// The longest a port that comes back waits to be opened again: the reader's
// longest back-off (4 s), its interval (3 s) and this machine's start-up time
// as the allowance for its pace.
std::chrono::milliseconds reopen_bound(std::chrono::milliseconds start_up) { return 4s + 3s + 2 * start_up + 2s; }

// The left motor driven once: its window is whole, whatever the receiver did meanwhile.
void expect_one_window(Boat& boat, kit::Client& client) {
  client.publish(kit::motor_command(1, 50));
  EXPECT_TRUE(kit::wait_for([&] {
    return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin)), 50 * kLevelScale);
  })) << boat.boatd.out();
}

}  // namespace

TEST(GnssPort, MissingAtStartIsOneLineAndThePortIsTakenOnceItIsThere) {
  Boat boat("gnss-missing");
  kit::start_broker(boat.broker);
  kit::Client client(boat.broker);
  kit::Client positions(boat.broker, kPositionTopic);
  auto spawned = std::chrono::steady_clock::now();
  boat.start();  // no "gnss" in its directory
  const std::string missing = "open serial port: No such file or directory\n";
  ASSERT_TRUE(kit::wait_for([&] {
    return !client.messages().empty() && contains(boat.boatd.err(), missing) &&
           contains(boat.boatd.out(), "serial receive runing");
  })) << boat.boatd.out()
      << boat.boatd.err();
  auto start_up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  EXPECT_EQ(boat.boatd.out().find("Serial communication started"), std::string::npos);
  // Through the reader's longest back-off: still the one line, and the motors drive.
  expect_one_window(boat, client);
  EXPECT_EQ(boat.boatd.err(), missing);

  kit::Pty pty = kit::open_pty(boat.dir);
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "Serial communication started...\n"); },
                            reopen_bound(start_up)))
      << boat.boatd.out() << boat.boatd.err();
  write_pty(pty, fix_sentence(1));
  EXPECT_TRUE(kit::wait_for([&] { return position_of(positions, 1); }, reopen_bound(start_up))) << boat.boatd.out();
  EXPECT_EQ(count_of(boat.boatd.out(), "Serial communication started...\n"), 1u);
  EXPECT_EQ(boat.boatd.err(), missing);
  EXPECT_TRUE(kit::running(boat.boatd));
  kit::close_pty(pty);
}

// The pseudo-terminal's other end closed (a hang-up, as a receiver unplugged)
// and its link removed, then a new one made: at both intervals.
struct PortComesBack : ::testing::TestWithParam<int> {};

TEST_P(PortComesBack, OneLineEachWayAndPositionsAgain) {
  const int interval = GetParam();
  Boat boat("gnss-back");
  kit::start_broker(boat.broker);
  kit::Client client(boat.broker);
  kit::Client positions(boat.broker, kPositionTopic);
  kit::Pty pty = kit::open_pty(boat.dir);
  auto spawned = std::chrono::steady_clock::now();
  start_with_gnss(boat, "interval = " + std::to_string(interval) + "\n");
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "Serial communication started...\n"); }))
      << boat.boatd.out() << boat.boatd.err();
  auto start_up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
  write_pty(pty, fix_sentence(1));
  ASSERT_TRUE(kit::wait_for([&] { return position_of(positions, 1); }, reopen_bound(start_up))) << boat.boatd.out();

  kit::close_pty(pty);
  const std::string lost = "boatd: GNSS port gnss lost: ";
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), lost); }, reopen_bound(start_up)))
      << boat.boatd.err();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  expect_one_window(boat, client);  // the port away a while: one line, however many tries

  pty = kit::open_pty(boat.dir);
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), "Serial communication started...\n") == 2; },
                            reopen_bound(start_up)))
      << boat.boatd.out() << boat.boatd.err();
  write_pty(pty, fix_sentence(2));
  EXPECT_TRUE(kit::wait_for([&] { return position_of(positions, 2); }, reopen_bound(start_up))) << boat.boatd.out();
  EXPECT_EQ(count_of(boat.boatd.err(), "\n"), 1u) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), lost), 1u) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.out(), "Serial communication started...\n"), 2u);
  EXPECT_TRUE(kit::running(boat.boatd));
  kit::close_pty(pty);
}

INSTANTIATE_TEST_SUITE_P(Intervals, PortComesBack, ::testing::Values(3, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("as_it_arrives") : "every_3_s";
                         });

TEST(GnssSettings, ARefusedSettingsFileEndsBoatdBeforeItOpensThePort) {
  Boat boat("gnss-refused");
  kit::start_broker(boat.broker);
  kit::Pty pty = kit::open_pty(boat.dir);
  start_with_gnss(boat, "baudrate = 9600\n");
  EXPECT_EQ(kit::stop_boatd(boat.boatd, 0), 1);
  EXPECT_TRUE(contains(boat.boatd.err(), "unknown key baudrate in [gnss]")) << boat.boatd.err();
  EXPECT_EQ(count_of(boat.boatd.err(), "\n"), 1u) << boat.boatd.err();
  EXPECT_EQ(boat.boatd.out(), "") << "no port opened, no broker, no pin";
  kit::close_pty(pty);
}
