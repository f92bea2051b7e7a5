// boatsim as a process: its NMEA on the port, its boat following the stand-in's
// pins, its clean stop.
#include "kit/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "gpio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kit::read_file;
using kit::wait_for;

struct Sim {
  std::string dir;
  pid_t pid = -1;
  std::string link() const { return dir + "/gnss"; }
  std::string out() const { return read_file(dir + "/out"); }
  std::string err() const { return read_file(dir + "/err"); }
};

Sim start_sim(std::vector<std::string> args) {
  Sim sim{kit::scratch_dir("boatsim-process")};
  args.insert(args.begin(), {BOATSIM_BINARY, "--device", sim.link(), "--state", sim.dir + "/gpio.state"});
  // In a process group of its own, and ended with the test however the test ends.
  sim.pid = kit::spawn(args, sim.dir, kit::environment_with({}), sim.dir + "/out", sim.dir + "/err");
  return sim;
}

// The exit status, or -1 when it did not end in time (it is then killed).
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) { return kit::stop_process(pid, 0, timeout); }

// SIGTERM: exit 0 and its link gone.
void stop_sim(Sim& sim) {
  kill(sim.pid, SIGTERM);
  EXPECT_EQ(wait_exit(sim.pid, 5s), 0) << sim.err();
  struct stat gone {};
  EXPECT_NE(lstat(sim.link().c_str(), &gone), 0) << "link left behind";
  EXPECT_NE(sim.out().find("boatsim: stopped\n"), std::string::npos);
  std::filesystem::remove_all(sim.dir);
}

// The port as boatd opens it, raw.
int open_port(const Sim& sim) {
  EXPECT_TRUE(wait_for([&] { return access(sim.link().c_str(), F_OK) == 0; }, 5s)) << sim.err();
  int port = open(sim.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios attributes{};
  tcgetattr(port, &attributes);
  cfmakeraw(&attributes);
  tcsetattr(port, TCSANOW, &attributes);
  // What came before was taken in under the port's first settings (CR to LF): drop it.
  tcflush(port, TCIFLUSH);
  return port;
}

// Whole lines read so far, without their CR LF; a line without one is kept back.
struct LineReader {
  int port = -1;
  std::string pending;
  std::vector<std::string> lines;
  void poll() {
    char bytes[512];
    for (ssize_t n; (n = read(port, bytes, sizeof bytes)) > 0;) pending.append(bytes, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      EXPECT_TRUE(end > 0 && pending[end - 1] == '\r') << "no CR LF: " << pending.substr(0, end);
      lines.push_back(pending.substr(0, end > 0 ? end - 1 : 0));
    }
  }
  std::vector<std::string> rmc() const {
    std::vector<std::string> found;
    for (const std::string& line : lines)
      if (line.rfind("$GNRMC,", 0) == 0) found.push_back(line);
    return found;
  }
};

bool checksum_valid(const std::string& line) {
  size_t star = line.rfind('*');
  if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 != line.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
  return std::strtoul(line.substr(star + 1).c_str(), nullptr, 16) == sum;
}

std::string field(const std::string& line, int index) {
  std::stringstream stream(line.substr(0, line.rfind('*')));
  std::string value;
  for (int i = 0; i <= index; ++i) std::getline(stream, value, ',');
  return value;
}

// hhmmss.ss as seconds of the day.
double seconds_of_day(const std::string& time) {
  return std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(2, 2)) * 60 + std::stod(time.substr(4));
}

// Opens the port and reads until n fixes have come (at one a second).
bool read_fixes(const Sim& sim, LineReader& reader, size_t n) {
  reader.port = open_port(sim);
  return reader.port >= 0 && wait_for([&] { return reader.poll(), reader.rmc().size() >= n; }, 6s);
}

TEST(Boatsim, SendsAReceiversSentencesOnceASecondAndFollowsTheMotors) {
  Sim sim = start_sim({"--start", "53.5640,10.0070"});
  LineReader reader;
  ASSERT_TRUE(read_fixes(sim, reader, 3)) << sim.err();

  std::vector<std::string> kinds;
  for (const std::string& line : reader.lines) {
    EXPECT_TRUE(checksum_valid(line)) << line;
    kinds.push_back(line.substr(0, 6));
  }
  for (const char* kind : {"$GNRMC", "$GNVTG", "$GNGGA", "$GNGSA", "$GPGSV", "$GLGSV"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  std::vector<std::string> rmc = reader.rmc();
  EXPECT_EQ(field(rmc[0], 3), "5333.84000") << "still at the start: nothing drives the motors";
  EXPECT_EQ(field(rmc[0], 5), "01000.42000");
  double first = seconds_of_day(field(rmc[1], 1));
  double second = seconds_of_day(field(rmc[2], 1));
  // One a second, on the second; a machine under load may skip one, never bunch them.
  double apart = std::fmod(second - first + 86400, 86400);
  EXPECT_GE(apart, 1) << "one fix a second";
  EXPECT_DOUBLE_EQ(apart, std::round(apart)) << "on the second";

  // boatd's start-up and a command for both motors forward, flat out, as the
  // stand-in records them; handed to the simulator in one step, since between
  // two of the calls only one motor drives (seen on a busy machine: the boat
  // turned off north).
  const std::string state = sim.dir + "/gpio.state", staged = state + ".staged";
  setenv("GPIO_SIM_STATE", staged.c_str(), 1);
  for (int pin : {kLeftPin2, kLeftPin1, kRightPin1, kRightPin2, kStartupLowPin})
    pinMode(pin, OUTPUT), digitalWrite(pin, LOW);
  for (int pin : {kLeftPwmPin, kRightPwmPin}) pinMode(pin, PWM_OUTPUT);
  digitalWrite(kLeftPin1, LOW), digitalWrite(kLeftPin2, HIGH), digitalWrite(kRightPin1, HIGH),
      digitalWrite(kRightPin2, LOW);
  pwmWrite(kLeftPwmPin, 900), pwmWrite(kRightPwmPin, 900);
  ASSERT_EQ(std::rename(staged.c_str(), state.c_str()), 0) << std::strerror(errno);

  std::string moved;
  ASSERT_TRUE(wait_for(
      [&] {
        reader.poll();
        std::vector<std::string> now = reader.rmc();
        moved = now.back();
        return field(moved, 3) > "5333.84100";  // 1.8 m north of the start
      },
      10s))
      << moved;
  EXPECT_EQ(field(moved, 5), "01000.42000") << "straight north: equal thrust, heading 0";
  EXPECT_GT(std::stod(field(moved, 7)), 0.5) << "speed, knots";
  EXPECT_NEAR(std::stod(field(moved, 8)), 0, 0.01) << "course";

  close(reader.port);
  stop_sim(sim);
}

TEST(Boatsim, KeepsTheBacklogUnlessAskedToDropIt) {
  struct Case {
    std::vector<std::string> args;
    bool keep;
  } cases[] = {{{}, true}, {{"--drop-backlog"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep ? "keep" : "discard");
    Sim sim = start_sim(c.args);
    LineReader reader;
    reader.port = open_port(sim);
    ASSERT_GE(reader.port, 0);
    // As boatd's reader does: away for three seconds, then takes what waits.
    std::this_thread::sleep_for(3500ms);
    reader.poll();
    size_t fixes = reader.rmc().size();
    if (c.keep) {
      EXPECT_GE(fixes, 3u);
    } else {
      EXPECT_GE(fixes, 1u);
      EXPECT_LE(fixes, 2u) << "an older fix left waiting";
      EXPECT_EQ(reader.lines.at(0).substr(0, 7), "$GNRMC,") << "what waits begins at a fix";
    }
    close(reader.port);
    stop_sim(sim);
  }
}

TEST(Boatsim, DriftsInItsCurrentAndRepeatsItsSeededNoise) {
  Sim drifting = start_sim({"--current", "0.5,90"});
  LineReader reader;
  ASSERT_TRUE(read_fixes(drifting, reader, 3)) << drifting.err();
  std::vector<std::string> rmc = reader.rmc();
  EXPECT_EQ(field(rmc.back(), 3), "5333.84000") << "a current toward the east moves no latitude";
  EXPECT_GT(field(rmc.back(), 5), field(rmc.front(), 5)) << "eastward, motors off";
  EXPECT_NEAR(std::stod(field(rmc.back(), 7)), 0.5 * 3600 / 1852, 0.01) << "speed over ground, knots";
  EXPECT_NEAR(std::stod(field(rmc.back(), 8)), 90, 0.01) << "course over ground";
  close(reader.port);
  stop_sim(drifting);

  // The same seed gives the same positions, fix by fix; the boat lies at rest.
  std::vector<std::string> positions[2];
  for (auto& run : positions) {
    Sim noisy = start_sim({"--noise", "1.5", "--seed", "3"});
    LineReader noise;
    ASSERT_TRUE(read_fixes(noisy, noise, 2)) << noisy.err();
    for (const std::string& line : noise.rmc()) run.push_back(field(line, 3) + " " + field(line, 5));
    close(noise.port);
    stop_sim(noisy);
  }
  // The port is opened after the first fixes may have gone: compare from the first both runs have.
  auto first = std::find(positions[1].begin(), positions[1].end(), positions[0].front());
  auto other = std::find(positions[0].begin(), positions[0].end(), positions[1].front());
  EXPECT_TRUE(first != positions[1].end() || other != positions[0].end()) << positions[0].front();
  EXPECT_NE(positions[0].front(), "5333.84000 01000.42000") << "noise moves the fix";
}

// --poor-fix: GGA's satellites and HDOP of a mostly blocked sky; SIGUSR1
// opens it, and another closes it again.
TEST(Boatsim, StartsUnderABlockedSkyAndSwitchesItOnSigusr1) {
  Sim sim = start_sim({"--poor-fix"});
  LineReader reader;
  reader.port = open_port(sim);
  ASSERT_GE(reader.port, 0);
  // The satellites of the latest GGA once it says want.
  auto wait_satellites = [&](const char* want) {
    return wait_for(
        [&] {
          reader.poll();
          for (auto line = reader.lines.rbegin(); line != reader.lines.rend(); ++line)
            if (line->rfind("$GNGGA,", 0) == 0) return field(*line, 7) == want;
          return false;
        },
        6s);
  };
  ASSERT_TRUE(wait_satellites("04")) << sim.err();
  EXPECT_NE(sim.out().find(", 4 satellites, HDOP 4.80\n"), std::string::npos) << sim.out();
  kill(sim.pid, SIGUSR1);
  ASSERT_TRUE(wait_satellites("12"));
  kill(sim.pid, SIGUSR1);
  ASSERT_TRUE(wait_satellites("04"));
  close(reader.port);
  stop_sim(sim);
}

TEST(Boatsim, RefusesBadOptionsAndAPathThatIsNoLink) {
  Sim bad = start_sim({"--rate", "0"});
  EXPECT_EQ(wait_exit(bad.pid, 5s), 2);
  EXPECT_NE(bad.err().find("boatsim: bad value for --rate: 0\nusage:"), std::string::npos) << bad.err();

  std::string file = kit::scratch_dir("boatsim-file") + "/gnss";
  std::ofstream(file) << "not a port";
  Sim refused = start_sim({"--device", file});
  EXPECT_EQ(wait_exit(refused.pid, 5s), 1);
  EXPECT_NE(refused.err().find("exists and is not a symbolic link"), std::string::npos) << refused.err();
  EXPECT_EQ(read_file(file), "not a port");
  std::filesystem::remove_all(bad.dir);
  std::filesystem::remove_all(refused.dir);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
}

}  // namespace
