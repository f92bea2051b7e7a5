// The harness itself: what a test starts ends with it, however the test ends.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

using namespace harness;

namespace {

// Waits up to timeout for pid, a child of this process; 128+signal or the
// exit status, -1 when it did not end.
int reaped(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A process's state and start time from /proc/<pid>/stat (fields 3 and 22).
struct ProcessStat {
  char state = '?';
  std::string start_time;
};
ProcessStat process_stat(pid_t pid) {
  ProcessStat stat;
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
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

TEST(Harness, ABrokerAndBoatdEndWhenTheirTestIsKilled) {
  std::string dir = scratch_dir("orphans");
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  // A stand-in for a test process: it starts a broker and boatd, reports
  // their process ids once boatd is connected, and waits to be killed.
  pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(pids[0]);
    try {
      Broker broker = make_broker(dir);
      start_broker(broker);
      write_settings(dir, broker);
      Boatd boatd = start_boatd(dir);
      if (!wait_for([&] { return contains(boatd.out(), "Connected to broker\n"); }, 20s)) _exit(2);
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
  EXPECT_TRUE(wait_for([&] { return ended(started[0], start_times[0]); })) << "the broker outlived its test";
  EXPECT_TRUE(wait_for([&] { return ended(started[1], start_times[1]); })) << "boatd outlived its test";
  for (int i = 0; i < 2; ++i)
    if (!ended(started[i], start_times[i])) kill(started[i], SIGKILL);
}
