// The harness itself: what a test starts ends with it, however the test ends;
// the drive window as the tests read it from a trace.
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "kit/boatd.h"
#include "kit/client.h"

using namespace harness;

namespace {

// Waits up to timeout for pid, a child of this process; 128+signal or the
// exit status, -1 when it did not end.
int reaped(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!kit::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A process's state and start time from /proc/<pid>/stat (fields 3 and 22).
struct ProcessStat {
  char state = '?';
  std::string start_time;
};
ProcessStat process_stat(pid_t pid) {
  ProcessStat stat;
  std::string text = kit::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return stat;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 3) stat.state = field[0];
    if (number == 22) stat.start_time = field;
  }
  return stat;
}

// Gone, a zombie, or its pid taken by another process: it has ended. Who
// reaps it is not this process's business (qemu-user has no subreapers).
bool ended(pid_t pid, const std::string& start_time) {
  ProcessStat now = process_stat(pid);
  return now.state == '?' || now.state == 'Z' || now.state == 'X' || now.start_time != start_time;
}

}  // namespace

// Tests side by side: a broker that finds its port taken must fail its test,
// never hand it another test's broker that listens there.
TEST(Harness, ABrokerWhosePortIsTakenFailsToStart) {
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // a listener that takes every connect
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(other, 16), 0);
  getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
  kit::Broker broker = kit::make_broker(kit::scratch_dir("taken"), "", "");
  broker.port = ntohs(address.sin_port);
  EXPECT_THROW(kit::start_broker(broker), std::runtime_error);
  close(other);
}

// A boatd whose port went keeps opening its link, and the next pseudo-terminal
// that any test opens may get the freed slave's name: a closed port's link goes
// with it, so that boatd never reads another test's bytes.
TEST(Harness, AClosedPortTakesItsOwnLinkWithIt) {
  namespace fs = std::filesystem;
  std::string dir = kit::scratch_dir("pty");
  const std::string link = dir + "/gnss";
  kit::Pty port = kit::open_pty(dir);
  kit::close_pty(port);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  kit::Pty older = kit::open_pty(dir);
  kit::Pty newer = kit::open_pty(dir);
  kit::close_pty(older);
  EXPECT_EQ(fs::read_symlink(link), newer.slave_path) << "the newer port's link stays";
  kit::close_pty(newer);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(Harness, ABrokerAndBoatdEndWhenTheirTestIsKilled) {
  std::string dir = kit::scratch_dir("orphans");
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  // A stand-in for a test process: it starts a broker and boatd, reports
  // their process ids once boatd is connected, and waits to be killed.
  pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(pids[0]);
    try {
      kit::Broker broker = kit::make_broker(dir);
      kit::start_broker(broker);
      kit::write_settings(dir, broker);
      kit::Boatd boatd = kit::start_boatd(boatd_e2e(), dir);
      if (!kit::wait_for([&] { return contains(boatd.out(), "Connected to broker\n"); }, 20s)) _exit(2);
      pid_t started[2] = {broker.pid, boatd.pid};
      if (write(pids[1], started, sizeof started) != sizeof started) _exit(3);
    } catch (...) {
      _exit(4);
    }
    for (;;) pause();
  }
  close(pids[1]);
  pid_t started[2] = {-1, -1};
  ssize_t n = read(pids[0], started, sizeof started);
  close(pids[0]);
  if (n != sizeof started) {
    kill(test, SIGKILL);
    FAIL() << "the test process did not start its broker and boatd: status " << reaped(test, 10s);
  }

  std::string start_times[2] = {process_stat(started[0]).start_time, process_stat(started[1]).start_time};
  ASSERT_EQ(kill(test, SIGKILL), 0);
  EXPECT_EQ(reaped(test, 10s), 128 + SIGKILL);
  ASSERT_FALSE(start_times[0].empty() || start_times[1].empty());
  // Under qemu-user the boatd pid is the emulator's, which ends with boatd.
  EXPECT_TRUE(kit::wait_for([&] { return ended(started[0], start_times[0]); })) << "the broker outlived its test";
  EXPECT_TRUE(kit::wait_for([&] { return ended(started[1], start_times[1]); })) << "boatd outlived its test";
  for (int i = 0; i < 2; ++i)
    if (!ended(started[i], start_times[i])) kill(started[i], SIGKILL);
}

namespace {

// A trace of the left motor: its direction write, then PWM writes of the
// given values, one a tick, as the stand-in writes them.
std::vector<kit::TraceLine> left_trace(const std::vector<std::pair<long long, int>>& runs) {
  std::string text =
      "100 digitalWrite " + std::to_string(kLeftPin1) + " 0\n101 digitalWrite " + std::to_string(kLeftPin2) + " 1\n";
  long long ns = 1'000;
  for (auto [value, ticks] : runs)
    for (int i = 0; i < ticks; ++i, ns += 1'000'000) {
      text += std::to_string(ns) + " pwmWrite " + std::to_string(kLeftPwmPin) + " " + std::to_string(value) + "\n";
      text += std::to_string(ns) + " pwmWrite " + std::to_string(kRightPwmPin) + " 0\n";
    }
  return kit::parse_trace(text);
}

}  // namespace

// The one drive-window reading of the tests: a window of the board's ticks,
// one either way where a tick fell among the handler's writes, and nothing
// driven after its zero.
TEST(Harness, DriveWindowReadFromTheTraceWithOneTickEitherWay) {
  const long long v = 50 * kLevelScale, old_level = 20 * kLevelScale;
  const int w = kDriveWindowTicks;
  struct Case {
    const char* name;
    std::vector<std::pair<long long, int>> runs;
    int driven;
    bool one_window, only_zero_after;
  } cases[] = {
      {"exact window", {{v, w}, {0, 5}}, w, true, true},
      {"a tick before the reset writes the running level", {{v, w + 1}, {0, 5}}, w + 1, true, true},
      {"idle: a tick before the reset writes 0 once", {{0, 1}, {v, w}, {0, 5}}, w, true, true},
      {"idle: the handler kept from running for 5 ticks before the reset", {{0, 5}, {v, w}, {0, 5}}, w, true, true},
      {"a tick between reset and store writes the old level", {{old_level, 1}, {v, w - 1}, {0, 5}}, w, true, true},
      {"two ticks too many", {{v, w + 2}, {0, 5}}, w + 2, false, true},
      {"two ticks short", {{v, w - 2}, {0, 5}}, w - 2, false, true},
      {"driven again after its zero", {{v, w}, {0, 5}, {v, 1}, {0, 1}}, w, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = kit::drive_after_last_command(left_trace(c.runs), kLeftPin2, 1, kLeftPwmPin);
    ASSERT_TRUE(drive.found);
    EXPECT_TRUE(drive.zero_written);
    EXPECT_EQ(drive.driven_ticks, c.driven);
    EXPECT_EQ(kit::is_one_window(drive.driven_ticks), c.one_window);
    EXPECT_EQ(drive.only_zero_after, c.only_zero_after);
  }
  // Only the idle motor's zeros so far: the window has not begun, so no zero of its end yet.
  EXPECT_FALSE(kit::drive_after_last_command(left_trace({{0, 3}}), kLeftPin2, 1, kLeftPwmPin).zero_written);
  // Counted by value, a window from idle: the old level's tick leaves one fewer of the new.
  auto writes = kit::values_of(kit::pwm_writes_of(left_trace({{old_level, 1}, {v, w - 1}, {0, 5}}), kLeftPwmPin));
  EXPECT_TRUE(kit::one_window(writes, v));
  EXPECT_FALSE(kit::one_window(kit::values_of(kit::pwm_writes_of(left_trace({{v, w - 2}, {0, 5}}), kLeftPwmPin)), v));
  EXPECT_FALSE(kit::one_window(kit::values_of(kit::pwm_writes_of(left_trace({{v, w}}), kLeftPwmPin)), v))
      << "no zero yet";
}

// The probe that ends kit::wait_commands_taken: once it is taken, a command is carried out;
// it writes no PWM value, the test's client does not see it, and after its
// line the console has only its own.
TEST(Harness, AfterTheProbeCommandsAreTakenAndItLeftNothingBehind) {
  Boat boat("probe");
  kit::start_broker(boat.broker);
  kit::Client client(boat.broker);
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.out() << boat.boatd.err();
  std::string after = kit::after_probe(boat.boatd.out());
  EXPECT_EQ(count_of(after, "\n"), count_of(after, kit::kProbeLine)) << after;
  for (const auto& write : kit::pwm_writes_of(boat.trace(), kLeftPwmPin)) EXPECT_EQ(write.value, 0);
  for (const auto& write : kit::pwm_writes_of(boat.trace(), kRightPwmPin)) EXPECT_EQ(write.value, 0);
  EXPECT_EQ(client.messages().size(), 1u) << "the address, no probe";

  client.publish(kit::motor_command(1, 50));
  EXPECT_TRUE(kit::wait_for([&] {
    return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin)), 50 * kLevelScale);
  })) << boat.boatd.out();
}
