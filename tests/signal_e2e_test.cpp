// Every signal that would end boatd goes through the orderly stop: both PWM
// pins written 0 after the last drive, status 0; one that boatd was started
// with ignored stays ignored.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "harness.h"
#include "stop.h"

using namespace harness;

namespace {

// Past the stop's own bound boatd ends itself with status 1; the service's
// stop timeout is far beyond.
constexpr auto kStopBound = std::chrono::milliseconds(kStopDeadlineMs) + 5s;
constexpr int kLevel = 50;

// The last two GPIO calls: both PWM pins written 0 by the stop, after the workers ended.
bool ends_with_both_motors_at_zero(const std::vector<kit::TraceLine>& trace) {
  if (trace.size() < 2) return false;
  const kit::TraceLine& left = trace[trace.size() - 2];
  const kit::TraceLine& right = trace.back();
  return left.operation == "pwmWrite" && left.args == std::vector<long long>{kLeftPwmPin, 0} &&
         right.operation == "pwmWrite" && right.args == std::vector<long long>{kRightPwmPin, 0};
}

// True once the trace shows pin driven at level after ns.
bool driven_after(const Boat& boat, int pin, int64_t ns) {
  for (const auto& write : kit::pwm_writes_of(boat.trace(), pin))
    if (write.ns > ns && write.value == kLevel * kLevelScale) return true;
  return false;
}

// Commands for both motors until both are driven after ns.
bool drive_both(const Boat& boat, kit::Client& phone, int64_t ns) {
  return kit::wait_for(
      [&] {
        phone.publish(kit::motor_command(1, kLevel));
        phone.publish(kit::motor_command(2, kLevel));
        return driven_after(boat, kLeftPwmPin, ns) && driven_after(boat, kRightPwmPin, ns);
      },
      20s, 20ms);
}

// The signal mask of pid's main thread from /proc (SigBlk or SigIgn).
unsigned long long signal_mask(pid_t pid, const std::string& field) {
  std::istringstream in(kit::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return 0;
}
unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// True while one of pid's sockets waits for the answer to its connect
// (SYN_SENT in /proc/net/tcp, the socket's inode among pid's descriptors).
bool connecting(pid_t pid) {
  std::vector<std::string> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[64] = {};
      if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
      std::string link = target;
      if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
    }
    closedir(dir);
  }
  std::istringstream tcp(kit::read_file("/proc/" + std::to_string(pid) + "/net/tcp"));
  constexpr const char* kSynSent = "02";
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == kSynSent && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

class EndingSignal : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(EndingSignal, StopsBothMotorsAndEndsWithStatusZero) {
  const int sig = GetParam();
  Boat boat(std::string("signal-") + sigabbrev_np(sig));
  boat.start();  // every signal at its default, none blocked, as the service starts it
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  kit::Client phone(boat.broker);
  ASSERT_TRUE(drive_both(boat, phone, 0)) << boat.boatd.out() << boat.boatd.err();
  // The phone still holds the stick while the signal comes.
  phone.publish(kit::motor_command(1, kLevel));
  phone.publish(kit::motor_command(2, kLevel));

  const int status = kit::stop_boatd(boat.boatd, sig, kStopBound);
  EXPECT_EQ(status, 0) << sigabbrev_np(sig) << "\n" << boat.boatd.err();
  auto trace = boat.trace();
  EXPECT_TRUE(ends_with_both_motors_at_zero(trace)) << sigabbrev_np(sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGUSR2, SIGALRM, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(Signals, OnesInheritedAsIgnoredStayIgnored) {
  // As nohup leaves SIGHUP, and a shell's background job SIGINT and SIGQUIT.
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT};
  Boat boat("signal-ignored");
  kit::start_broker(boat.broker);
  kit::write_settings(boat.dir, boat.broker);
  kit::Program program = boatd_e2e();
  program.prefix.insert(program.prefix.begin(), {"sh", "-c", "trap '' HUP INT QUIT; exec \"$@\"", "sh"});
  boat.boatd = kit::start_boatd(program, boat.dir);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  if (boatd_e2e().prefix.empty()) {
    const unsigned long long ignoring = signal_mask(boat.boatd.pid, "SigIgn");
    const unsigned long long blocked = signal_mask(boat.boatd.pid, "SigBlk");
    for (int sig : ignored) {
      EXPECT_NE(ignoring & bit(sig), 0u) << sigabbrev_np(sig);
      EXPECT_EQ(blocked & bit(sig), 0u) << sigabbrev_np(sig) << ": a blocked signal is kept, not dropped";
    }
  }
  const int64_t signalled_ns = kit::now_ns();
  for (int sig : ignored) ASSERT_EQ(kill(boat.boatd.pid, sig), 0);
  // Still driving after them: no stop came.
  kit::Client phone(boat.broker);
  EXPECT_TRUE(drive_both(boat, phone, signalled_ns)) << boat.boatd.err();
  EXPECT_TRUE(kit::running(boat.boatd));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM, kStopBound), 0) << boat.boatd.err();
  EXPECT_TRUE(ends_with_both_motors_at_zero(boat.trace()));
}

TEST(Signals, AStopDuringTheFirstConnectEndsBoatdBeforeAnyPin) {
  std::string dir = kit::scratch_dir("signal-connect");
  kit::SilentPort silent;  // the connect waits there as long as TCP retries
  kit::Broker not_answering = kit::make_broker(dir);
  not_answering.port = silent.port();
  kit::write_settings(dir, not_answering);
  kit::Boatd boatd = kit::start_boatd(boatd_e2e(), dir);
  ASSERT_TRUE(kit::wait_for([&] { return connecting(boatd.pid) || !kit::running(boatd); })) << boatd.err();
  ASSERT_TRUE(kit::running(boatd)) << boatd.err();

  EXPECT_EQ(kit::stop_boatd(boatd, SIGTERM, kStopBound), 0) << boatd.err();
  EXPECT_EQ(boatd.err(), "");  // no failed connect
  EXPECT_EQ(boatd.trace(), "") << "no GPIO call";
}
