// boatd as a process under a stand-in for systemd's notification socket: the
// start timeout extended while start-up waits for a broker, READY=1 once the
// workers run, watchdog pings only while both workers tick, nothing outside systemd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "board.h"
#include "harness.h"
#include "kit/figures.h"

using namespace harness;

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the stand-in's trace

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Notification {
  Clock::time_point at;
  std::string text;
};

// A datagram socket bound in dir, as systemd's NOTIFY_SOCKET: every message
// received is kept with the time it came.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& dir) : path_(dir + "/notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket path too long");
    path_.copy(addr.sun_path, path_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("notify socket");
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    stop_.store(true);
    reader_.join();
    close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::vector<std::string> env(long long watchdog_usec) const {
    return {"NOTIFY_SOCKET=" + path_, "WATCHDOG_USEC=" + std::to_string(watchdog_usec)};
  }
  std::vector<Notification> received() {
    std::lock_guard lock(lock_);
    return received_;
  }
  std::vector<Notification> received(const std::string& text) {
    std::vector<Notification> matching;
    for (auto& notification : received())
      if (notification.text == text) matching.push_back(notification);
    return matching;
  }

 private:
  void read() {
    char buffer[4096];
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) continue;
      auto at = Clock::now();
      std::lock_guard lock(lock_);
      received_.push_back({at, std::string(buffer, static_cast<size_t>(n))});
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Notification> received_;
  std::thread reader_;
};

// The longest gap between consecutive notifications.
Clock::duration longest_gap(const std::vector<Notification>& notifications) {
  Clock::duration longest{};
  for (size_t i = 1; i < notifications.size(); ++i)
    longest = std::max(longest, notifications[i].at - notifications[i - 1].at);
  return longest;
}

size_t threads_of(pid_t pid) {
  std::error_code error;
  auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// boatd inherits the test's environment: when the tests themselves run under
// systemd, its variables would come first and point boatd at the real manager.
const bool gSystemdVariablesCleared = [] {
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
  return true;
}();

class WatchdogInterval : public ::testing::TestWithParam<long long> {};

}  // namespace

TEST_P(WatchdogInterval, ReadyOnceThenPingsAtLeastTwicePerInterval) {
  const auto interval = std::chrono::microseconds(GetParam());
  Boat boat("watchdog");
  NotifySocket notify(boat.dir);
  boat.start(notify.env(GetParam()));
  ASSERT_TRUE(kit::wait_for([&] { return !notify.received("READY=1").empty(); }, 20s)) << boat.boatd.err();
  auto ready = notify.received("READY=1").front().at;
  constexpr int kIntervalsWatched = 4;
  ASSERT_TRUE(kit::wait_for(
      [&] {
        auto pings = notify.received("WATCHDOG=1");
        return !pings.empty() && pings.back().at - ready >= kIntervalsWatched * interval;
      },
      20s));

  // Before READY=1 at most extensions of the start timeout (while the connect
  // runs); after it only pings.
  EXPECT_EQ(notify.received("READY=1").size(), 1u);
  bool after_ready = false;
  for (const auto& notification : notify.received()) {
    if (notification.text == "READY=1") {
      after_ready = true;
      continue;
    }
    if (after_ready)
      EXPECT_EQ(notification.text, "WATCHDOG=1");
    else
      EXPECT_EQ(notification.text, "EXTEND_TIMEOUT_USEC=" + std::to_string(GetParam()));
  }

  auto pings = notify.received("WATCHDOG=1");
  // The service manager arms its watchdog at READY=1: the first ping within one interval.
  EXPECT_LT(pings.front().at - ready, interval);
  EXPECT_LE(longest_gap(pings), interval / 2);
  double mean_ms = ms(pings.back().at - pings.front().at) / static_cast<double>(pings.size() - 1);
  kit::figure("watchdog.interval_" + std::to_string(GetParam() / 1000) + "ms.mean_ping_gap", mean_ms, "ms");
  kit::figure("watchdog.interval_" + std::to_string(GetParam() / 1000) + "ms.longest_ping_gap", ms(longest_gap(pings)),
              "ms");
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
  // Pings may still come while the workers end; they stop with them.
  EXPECT_TRUE(kit::wait_for([&] { return notify.received("STOPPING=1").size() == 1; }));
}

// The unit's WatchdogSec=1s, and a shorter interval: the rate follows WATCHDOG_USEC.
INSTANTIATE_TEST_SUITE_P(Watchdog, WatchdogInterval, ::testing::Values(1'000'000, 400'000),
                         [](const auto& info) { return std::to_string(info.param / 1000) + "ms"; });

class StalledWorker : public ::testing::TestWithParam<int> {};

TEST_P(StalledWorker, PingsStopWithinOneIntervalWhileTheOtherWorkerGoesOn) {
  const int stalled = GetParam();
  const int other = stalled == kLeftPwmPin ? kRightPwmPin : kLeftPwmPin;
  constexpr long long kWatchdogUsec = 1'000'000;
  const auto interval = std::chrono::microseconds(kWatchdogUsec);
  // At least 2 s of 1 ms ticks after the worker starts: pings come first.
  constexpr size_t kCallsBeforeStall = 2000;
  Boat boat("stall");
  NotifySocket notify(boat.dir);
  auto env = notify.env(kWatchdogUsec);
  env.push_back("GPIO_SIM_STALL=" + std::to_string(stalled) + ":" + std::to_string(kCallsBeforeStall));
  boat.start(env);

  // The stalled call is traced, then never returns.
  ASSERT_TRUE(kit::wait_for(
      [&] { return kit::values_of(kit::pwm_writes_of(boat.trace(), stalled)).size() > kCallsBeforeStall; }, 60s));
  long long stall_ns = 0;
  size_t calls = 0;
  for (const auto& line : boat.trace())
    if (line.operation == "pwmWrite" && line.args[0] == stalled && ++calls == kCallsBeforeStall + 1) stall_ns = line.ns;
  const Clock::time_point stall{std::chrono::nanoseconds(stall_ns)};
  // Watched for two intervals after the stall: the manager would end boatd after one.
  ASSERT_TRUE(kit::wait_for([&] { return Clock::now() - stall > 2 * interval; }, 10s));

  auto pings = notify.received("WATCHDOG=1");
  ASSERT_FALSE(pings.empty());
  EXPECT_LT(pings.front().at, stall);
  EXPECT_LT(pings.back().at - stall, interval) << "last ping " << ms(pings.back().at - stall) << " ms after the stall";
  kit::figure("watchdog.stall_pin_" + std::to_string(stalled) + ".last_ping_after_stall", ms(pings.back().at - stall),
              "ms");
  EXPECT_EQ(kit::values_of(kit::pwm_writes_of(boat.trace(), stalled)).size(), kCallsBeforeStall + 1);

  // Only that worker stopped: the other one, and the stand-in, go on.
  long long last_other_ns = 0;
  for (const auto& line : boat.trace())
    if (line.operation == "pwmWrite" && line.args[0] == other) last_other_ns = line.ns;
  EXPECT_GT(Clock::time_point(std::chrono::nanoseconds(last_other_ns)), stall + interval);
  EXPECT_TRUE(kit::running(boat.boatd));
}

INSTANTIATE_TEST_SUITE_P(Watchdog, StalledWorker, ::testing::Values(kLeftPwmPin, kRightPwmPin),
                         [](const auto& info) { return "pin" + std::to_string(info.param); });

TEST(Watchdog, StartupWaitingForABrokerExtendsTheStartTimeoutThenReady) {
  constexpr long long kWatchdogUsec = 1'000'000;
  std::string dir = kit::scratch_dir("startwait");
  NotifySocket notify(dir);
  kit::SilentPort silent;
  kit::Broker not_answering = kit::make_broker(dir);
  not_answering.port = silent.port();
  kit::write_settings(dir, not_answering);
  kit::Boatd boatd = kit::start_boatd(boatd_e2e(), dir, notify.env(kWatchdogUsec));

  const std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(kWatchdogUsec);
  constexpr size_t kExtensionsWatched = 8;
  ASSERT_TRUE(kit::wait_for([&] { return notify.received(extend).size() >= kExtensionsWatched; }, 20s)) << boatd.err();
  EXPECT_EQ(notify.received(extend).size(), notify.received().size()) << "only extensions while it waits";
  EXPECT_FALSE(contains(boatd.out(), "INIT OK!!\n")) << "start-up still in its connect";
  // Each extension comes well before the one before runs out.
  EXPECT_LE(longest_gap(notify.received(extend)), std::chrono::microseconds(kWatchdogUsec) / 2);

  // Refused at its next try: start-up goes on to the workers, then READY=1.
  silent.release();
  ASSERT_TRUE(kit::wait_for([&] { return !notify.received("READY=1").empty(); }, 30s)) << boatd.err();
  EXPECT_TRUE(contains(boatd.err(), "Failed to connect to broker: "));
  ASSERT_TRUE(kit::wait_for([&] { return notify.received("WATCHDOG=1").size() >= 2; }));
  auto all = notify.received();
  auto ready = std::find_if(all.begin(), all.end(), [](const auto& n) { return n.text == "READY=1"; });
  EXPECT_TRUE(std::none_of(ready, all.end(), [&](const auto& n) { return n.text == extend; }));
  kit::stop_boatd(boatd, SIGKILL);
}

TEST(Watchdog, WithoutNotifySocketNoThreadOfItsOwn) {
  Boat with("notify");
  NotifySocket notify(with.dir);
  with.start(notify.env(1'000'000));
  Boat without("nonotify");
  without.start({"WATCHDOG_USEC=1000000"});
  // Connected in its loop, after every thread of its own was made.
  for (Boat* boat : {&with, &without})
    ASSERT_TRUE(kit::wait_for([&] { return contains(boat->boatd.out(), "Connected to broker\n"); }))
        << boat->boatd.err();
  EXPECT_EQ(threads_of(with.boatd.pid), threads_of(without.boatd.pid) + 1);
  // Made is not yet run: a worker prints its line once it runs.
  EXPECT_TRUE(kit::wait_for([&] { return contains(without.boatd.out(), "Thread speed is runing\n"); }))
      << without.boatd.out();
}
