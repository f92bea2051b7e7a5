// Real receiver captures replayed through a pseudo-terminal into boatd as a
// process: every valid fix is published once, in order, none lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

// The fastest rate a capture is written at: 115200 baud, 10 bit times a byte.
constexpr int kBytesPerSecond = 115200 / 10;
constexpr auto kWriteStep = 100ms;
constexpr size_t kBytesPerStep = kBytesPerSecond / 10;
// boatd's reader takes what waits on the port once every 3 s. While more
// waits, each poll takes at least what the pseudo-terminal's line discipline
// holds (4096 bytes, a constant of the kernel) however loaded the machine is:
// the longest a replay of a capture can take after its last byte is written.
constexpr auto kReaderPoll = 3s;
constexpr size_t kLineDisciplineBytes = 4096;
std::chrono::milliseconds longest_replay(size_t bytes) {
  return kReaderPoll * static_cast<long>((bytes + kLineDisciplineBytes - 1) / kLineDisciplineBytes + 2);
}

struct Fix {
  std::string latitude, longitude;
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

// Each $GNRMC sentence in the bytes, up to its line feed.
std::vector<std::string> gnrmc_sentences(const std::string& bytes) {
  std::vector<std::string> sentences;
  for (size_t at = bytes.find("$GNRMC"); at != std::string::npos; at = bytes.find("$GNRMC", at + 1))
    sentences.push_back(bytes.substr(at, bytes.find('\n', at) - at));
  return sentences;
}

// The fixes a receiver reported: status A, checksum valid.
std::vector<Fix> valid_fixes(const std::string& bytes) {
  std::vector<Fix> fixes;
  for (const auto& sentence : gnrmc_sentences(bytes)) {
    auto fields = split(sentence, ',');
    if (fields.size() > 5 && fields[2] == "A" && checksum_matches(sentence)) fixes.push_back({fields[3], fields[5]});
  }
  return fixes;
}

std::string printed_address(const std::string& out) {
  size_t at = out.find("ip:");
  if (at == std::string::npos) return "(no ip line)";
  at += 3;
  return out.substr(at, out.find('\n', at) - at);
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
const Fix kEndFix{"0000.00001", "00000.00001"};

using Replay = std::tuple<std::string, bool>;  // capture, written at 115200 baud
struct CaptureReplay : ::testing::TestWithParam<Replay> {};

}  // namespace

TEST(CaptureFiles, PresentAndTheEndSentenceValid) {
  ASSERT_TRUE(checksum_matches(kEndSentence));
  ASSERT_FALSE(captures().empty()) << BOATD_NMEA_DIR;
}

TEST_P(CaptureReplay, PublishesEachValidFixOnceInOrder) {
  const auto& [name, paced] = GetParam();
  std::string bytes = receiver_bytes(read_file(std::string(BOATD_NMEA_DIR) + "/" + name)) + "\r\n" + kEndSentence;
  std::vector<Fix> fixes = valid_fixes(bytes);
  ASSERT_FALSE(fixes.empty());
  ASSERT_EQ(fixes.back().latitude, kEndFix.latitude);

  Boat boat("gnss");
  start_broker(boat.broker);
  Client client(boat.broker);
  Pty pty = open_pty(boat.dir);
  auto spawned = std::chrono::steady_clock::now();
  boat.start();
  // The port is raw once this is printed; nothing is written before.
  ASSERT_TRUE(wait_for([&] { return boat.boatd.out().find("Serial communication started...\n") != std::string::npos; }))
      << boat.boatd.out() << boat.boatd.err();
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
  // both. Only its last line: the main thread's texts may come between its lines.
  const std::string end_line = "Longitude: " + kEndFix.longitude + "\n";
  std::vector<std::string> published;
  auto bound = longest_replay(bytes.size()) + start_up;
  bool ended = wait_for(
      [&] {
        published = client.messages();
        return published.size() >= 2 && published.back() == kEndFix.longitude &&
               published[published.size() - 2] == kEndFix.latitude && contains(boat.boatd.out(), end_line);
      },
      bound);
  std::string out = boat.boatd.out();
  ASSERT_TRUE(ended) << published.size() << " messages within " << bound.count() << " ms\n" << out.substr(0, 2000);

  // The address first, then latitude and longitude of each fix, nothing more.
  std::vector<std::string> expected{printed_address(out)};
  for (const auto& fix : fixes) {
    expected.push_back(fix.latitude);
    expected.push_back(fix.longitude);
  }
  EXPECT_EQ(published, expected);
  // Every $GNRMC sentence gives exactly one outcome on the console.
  size_t outcomes = count_of(out, "Time (UTC): ") + count_of(out, "Failed to parse GNRMC sentence.\n") +
                    count_of(out, "GNRMC data is invalid (status: ");
  EXPECT_EQ(outcomes, gnrmc_sentences(bytes).size());
  EXPECT_EQ(count_of(out, "Latitude: "), fixes.size());
  EXPECT_EQ(boat.boatd.err(), "");
  close_pty(pty);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureReplay, ::testing::Combine(::testing::ValuesIn(captures()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Replay>& info) {
                           std::string name = std::get<0>(info.param);
                           name = name.substr(0, name.rfind('.'));
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name + (std::get<1>(info.param) ? "_at_115200_baud" : "_at_once");
                         });

TEST(GnssPort, MissingDeviceIsOneLineAndBoatdRunsOnWithoutIt) {
  Boat boat("gnss-missing");
  start_broker(boat.broker);
  Client client(boat.broker);
  boat.start();  // no "gnss" in its directory
  // The address, the failed open and the reader's text each come in their own
  // time, the last from the reader's thread: wait for all three.
  const std::string missing = "open serial port: No such file or directory\n";
  ASSERT_TRUE(wait_for([&] {
    return !client.messages().empty() && contains(boat.boatd.err(), missing) &&
           contains(boat.boatd.out(), "serial receive runing");
  })) << boat.boatd.out() << boat.boatd.err();
  std::string out = boat.boatd.out();
  EXPECT_EQ(boat.boatd.err(), missing);
  EXPECT_EQ(out.find("Serial communication started"), std::string::npos);
  EXPECT_NE(out.find("serial receive runing"), std::string::npos);
  EXPECT_EQ(client.messages(), std::vector<std::string>{printed_address(out)});
  EXPECT_TRUE(running(boat.boatd));
}
