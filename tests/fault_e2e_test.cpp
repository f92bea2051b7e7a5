// Faults injected into boatd as a process: the broker killed under a steady
// command stream, credentials refused then accepted, noise on the GNSS port and
// its other end gone, and stop signals at random moments. Each test prints its
// figures as "figure:" lines. Tests named Long* run in the plain and ASan builds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "board.h"
#include "harness.h"
#include "kit/boatd.h"
#include "kit/client.h"
#include "kit/figures.h"

using namespace harness;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Sends command until boatd's console shows line, so a subscription that is
// still on its way after "Connected to broker" does not lose the test.
bool carried_out(kit::Client& client, const kit::Boatd& boatd, const std::string& command, const std::string& line) {
  return kit::wait_for(
      [&] {
        client.publish(command);
        return contains(boatd.out(), line);
      },
      15s);
}

}  // namespace

TEST(Faults, BrokerKilledUnderASteadyStreamStopsTheMotorWithinOneWindowAndReconnects) {
  Boat boat("brokerkill");
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.out() << boat.boatd.err();
  const std::string driven_line = kit::driven_line(1, 60);
  {
    kit::Client client(boat.broker);
    kit::CommandStream stream(client, kit::motor_command(1, 60), 50ms);  // 20 commands a second
    ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), driven_line) >= 20; }));
    kit::kill_broker(boat.broker);
    stream.stop();
  }

  // Left forward is pin 1 low, then pin 2 high: the pin 2 high is the last
  // thing of each delivered command before its counter reset.
  kit::DriveAfterCommand window;
  ASSERT_TRUE(kit::wait_for([&] {
    window = kit::drive_after_last_command(boat.trace(), kLeftPin2, 1, kLeftPwmPin);
    return window.zero_written;
  })) << "the left PWM pin was never written 0 after the broker died";
  EXPECT_TRUE(kit::is_one_window(window.driven_ticks)) << window.driven_ticks << " ticks";
  EXPECT_TRUE(window.only_zero_after);
  EXPECT_TRUE(kit::running(boat.boatd));
  kit::figure("broker_kill.ticks_driven_after_last_command", window.driven_ticks, "ticks");
  kit::figure("broker_kill.ms_from_last_command_to_zero", (window.zero_ns - window.command_ns) / 1e6, "ms");

  // While the broker is away the motor stays at 0 and boatd keeps trying.
  kit::start_broker(boat.broker);
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), "Connected to broker\n") == 2; }, 30s))
      << boat.boatd.out() << boat.boatd.err();
  kit::figure("broker_kill.s_from_broker_back_to_connected",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count(), "s");
  auto before_restart = kit::drive_after_last_command(boat.trace(), kLeftPin2, 1, kLeftPwmPin);
  EXPECT_TRUE(before_restart.only_zero_after);

  kit::Client client(boat.broker);
  ASSERT_TRUE(carried_out(client, boat.boatd, kit::motor_command(1, 70), kit::driven_line(1, 70)));
  ASSERT_TRUE(kit::wait_for([&] {
    auto writes = kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin));
    return std::find(writes.begin(), writes.end(), 70 * kLevelScale) != writes.end() && writes.back() == 0;
  }));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

TEST(Faults, RefusedCredentialsAreTriedAgainAndAcceptedOnceTheBrokerReloadsItsPasswords) {
  Boat boat("reload");
  kit::Broker boats_view = boat.broker;
  boats_view.password = "boats-Pa55word";
  kit::start_broker(boat.broker);
  kit::write_settings(boat.dir, boats_view);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  // Refused, and refused again: boatd keeps trying with its backoff.
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.err(), "Connection failed with code 5\n") >= 2; }, 30s))
      << boat.boatd.err();
  EXPECT_FALSE(contains(boat.boatd.out(), "Connected to broker"));

  kit::change_broker_password(boat.broker, boats_view.password);
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "Connected to broker\n"); }, 30s))
      << boat.boatd.err();
  kit::Client client(boat.broker);
  ASSERT_TRUE(carried_out(client, boat.boatd, kit::motor_command(2, 40), kit::driven_line(2, 40)));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
  for (const std::string& text : {boat.boatd.out(), boat.boatd.err()}) EXPECT_FALSE(contains(text, "Pa55word"));
}

namespace {

// The reader takes what waits on the port once every poll interval.
constexpr auto kReaderPoll = 3s;
// On an idle machine a fix is published well within this after its write.
constexpr auto kFixPublishedIdle = 30s;

// A boat with a pseudo-terminal as its GNSS port and a client on its topic.
// The time its start-up to the broker took is the machine's pace (an
// emulator, a loaded machine): the allowance for a fix's handling on top of
// the reader's polls.
struct GnssBoat {
  Boat boat;
  kit::Pty pty;
  std::chrono::milliseconds fix_bound{};
  std::unique_ptr<kit::Client> client;

  explicit GnssBoat(const std::string& name) : boat(name), pty(kit::open_pty(boat.dir)) {}
  // True once boatd is ready, with the client subscribed.
  bool start() {
    auto spawned = std::chrono::steady_clock::now();
    boat.start();
    if (!kit::wait_for([&] { return contains(boat.boatd.out(), "Connected to broker\n"); }, 60s)) return false;
    auto start_up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
    fix_bound = std::max<std::chrono::milliseconds>(kFixPublishedIdle, 2 * kReaderPoll + 4 * start_up);
    if (!kit::wait_commands_taken(boat.boatd)) return false;
    client = std::make_unique<kit::Client>(boat.broker);
    return true;
  }
  // True once count messages came, within the bound.
  bool published(size_t count) {
    return kit::wait_for([&] { return client->messages().size() >= count; }, fix_bound);
  }
};

// Noise of the kinds a serial line delivers: random bytes, a line far longer
// than the line buffer, NUL bytes, sentences cut short. Each cut sentence is
// followed straight by the next "$", so no noise can complete it; the noise
// opens with a "$", so it cannot extend the sentence before it either.
std::string gnss_noise(std::mt19937& random) {
  std::string noise = "$";
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 300; ++i) noise += static_cast<char>(byte(random));
  noise += "\r\n$GNRMC," + std::string(1000, '7') + "\r\n";
  noise += std::string(200, '\0');
  noise += "$GNRMC,123519.00,A,48";
  noise += "$GNRMC,";
  noise += "$GN";
  noise += "$GNRMC,123519.00,A,4807.038" + std::string(64, '\0') + "\r\n";
  noise += kit::nmea_sentence("GNRMC,123519.00,A,4807.03800,N,01131.00000,E,0.0,0.0,230394,,,A").substr(0, 30);
  noise += std::string(50, '\0') + "\r\n";
  return noise;
}

// A process's CPU time over a window, as a share of one core.
double cpu_share(pid_t pid, std::chrono::seconds window) {
  double before = kit::cpu_seconds(pid);
  std::this_thread::sleep_for(window);  // the measurement itself, not a wait for a condition
  double after = kit::cpu_seconds(pid);
  return (after - before) / static_cast<double>(window.count());
}

}  // namespace

TEST(Faults, GnssNoiseIsDroppedAndTheFixesAfterItArePublished) {
  GnssBoat gnss("gnssnoise");
  Boat& boat = gnss.boat;
  ASSERT_TRUE(gnss.start()) << boat.boatd.out() << boat.boatd.err();
  kit::Client& client = *gnss.client;

  std::mt19937 random(20240605);
  const std::vector<std::pair<std::string, std::vector<std::string>>> rounds = {
      {"GNRMC,123520.00,A,4807.03800,N,01131.00000,E,0.0,0.0,230394,,,A", {"4807.03800", "01131.00000"}},
      {"GNRMC,123521.00,A,4807.03900,N,01131.00100,E,0.0,0.0,230394,,,A", {"4807.03900", "01131.00100"}},
  };
  size_t noise_bytes = 0;
  for (const auto& [sentence, published] : rounds) {
    client.clear();
    std::string noise = gnss_noise(random);
    noise_bytes += noise.size();
    write_pty(gnss.pty, noise);
    write_pty(gnss.pty, kit::nmea_sentence(sentence));
    ASSERT_TRUE(gnss.published(2)) << "within " << gnss.fix_bound.count() << " ms\n" << boat.boatd.out();
    EXPECT_EQ(client.messages(), published) << boat.boatd.out();
  }
  EXPECT_TRUE(kit::running(boat.boatd));
  kit::figure("gnss.noise_bytes", static_cast<double>(noise_bytes), "bytes");
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0) << boat.boatd.err();
}

TEST(Faults, LongGnssPortWhoseOtherEndIsGoneLeavesTheReaderIdle) {
  GnssBoat gnss("gnssgone");
  Boat& boat = gnss.boat;
  kit::Pty& pty = gnss.pty;
  ASSERT_TRUE(gnss.start()) << boat.boatd.out() << boat.boatd.err();
  kit::Client& client = *gnss.client;
  write_pty(pty, kit::nmea_sentence("GNRMC,123520.00,A,4807.03800,N,01131.00000,E,0.0,0.0,230394,,,A"));
  ASSERT_TRUE(gnss.published(2)) << boat.boatd.out();

  double open_share = cpu_share(boat.boatd.pid, 10s);
  write_pty(pty, "$GNRMC,123521.00,A,48");  // gone in the middle of a sentence
  kit::close_pty(pty);
  double closed_share = cpu_share(boat.boatd.pid, 30s);
  kit::figure("gnss.cpu_share_port_open", open_share, "cores");
  kit::figure("gnss.cpu_share_port_gone_30s", closed_share, "cores");
  ASSERT_TRUE(kit::running(boat.boatd));
  // A reader spinning on a port that is gone takes a whole core; idle is the
  // two workers' ticks. The margin is wide so that a loaded machine cannot flake it.
  EXPECT_LT(closed_share, open_share + 0.3);

  // Commands still work with the port gone.
  ASSERT_TRUE(carried_out(client, boat.boatd, kit::motor_command(4, 20), kit::driven_line(4, 20)));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0) << boat.boatd.err();
}

namespace {

enum class Moment { StartingUp, BrokerNeverThere, BrokerNotAnswering, BrokerJustKilled, DriveWindow };

const char* moment_name(Moment moment) {
  switch (moment) {
    case Moment::StartingUp:
      return "starting up";
    case Moment::BrokerNeverThere:
      return "broker never there";
    case Moment::BrokerNotAnswering:
      return "broker not answering";
    case Moment::BrokerJustKilled:
      return "broker just killed";
    case Moment::DriveWindow:
      return "in a drive window";
  }
  return "";
}

// Waits, tightly, until boatd has taken over its stop signals: a signal before
// that moment ends any process by its default action, before boatd has done anything.
bool wait_stop_signals_taken(const kit::Boatd& boatd) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (kit::blocks_stop_signals(boatd.pid)) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// The last two GPIO calls of a stopped boatd: both PWM pins written 0, after
// the workers have ended; or no GPIO call at all, when the stop came before
// start-up reached the pins.
bool ends_with_both_motors_at_zero(const std::vector<kit::TraceLine>& trace) {
  if (trace.empty()) return true;
  if (trace.size() < 2) return false;
  const kit::TraceLine& left = trace[trace.size() - 2];
  const kit::TraceLine& right = trace.back();
  return left.operation == "pwmWrite" && left.args == std::vector<long long>{kLeftPwmPin, 0} &&
         right.operation == "pwmWrite" && right.args == std::vector<long long>{kRightPwmPin, 0};
}

}  // namespace

TEST(Faults, StopSignalsAtRandomMomentsAlwaysEndWithBothMotorsAtZero) {
  // BOATD_SIGNAL_SEED replays a run; the seed is printed either way.
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("BOATD_SIGNAL_SEED")) seed = static_cast<unsigned>(std::stoul(given));
  std::printf("signal runs: seed %u\n", seed);
  std::mt19937 random(seed);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

  // Under TSan a quarter of the runs: the same paths, at its slower pace.
  const int share = kThreadSanitizer ? 4 : 1;
  // The drive-window runs first: their boatds start together, so their quiet
  // periods after start run side by side, not one after another.
  const std::vector<std::pair<Moment, int>> plan = {{Moment::DriveWindow, 4 / share},
                                                    {Moment::StartingUp, 32 / share},
                                                    {Moment::BrokerNeverThere, 12 / share},
                                                    {Moment::BrokerNotAnswering, 8 / share},
                                                    {Moment::BrokerJustKilled, 8 / share}};
  std::string dir = kit::scratch_dir("signals");
  kit::Broker broker = kit::make_broker(dir);
  kit::start_broker(broker);
  kit::SilentPort silent;
  kit::Broker not_answering = broker;
  not_answering.port = silent.port();
  int runs = 0, sigterms = 0;
  auto run_dir_of = [&](int run) { return dir + "/run" + std::to_string(run); };
  // The drive-window runs' boatds, started at once, each with a client
  // identifier and topic of its own on the one broker.
  std::vector<kit::Boatd> driving;
  auto driving_topic = [](int run) { return "signals/" + std::to_string(run); };
  for (int run = 0; run < plan.front().second; ++run) {
    std::filesystem::create_directory(run_dir_of(run));
    kit::write_settings(run_dir_of(run), broker, "127.0.0.1",
                        "client_id = signals-" + std::to_string(run) + "\ntopic = " + driving_topic(run) + "\n");
    driving.push_back(kit::start_boatd(boatd_e2e(), run_dir_of(run)));
  }
  for (auto [moment, count] : plan) {
    for (int run = 0; run < count; ++run, ++runs) {
      std::string run_dir = run_dir_of(runs);
      int sig = pick(0, 1) == 0 ? SIGTERM : SIGINT;
      sigterms += sig == SIGTERM;
      int delay_ms = 0;
      kit::Boatd boatd;
      std::optional<kit::Client> stick;
      std::jthread holding;
      if (moment == Moment::DriveWindow) {
        boatd = driving[static_cast<size_t>(run)];
      } else {
        std::filesystem::create_directory(run_dir);
        kit::Broker nowhere = kit::make_broker(run_dir);  // a free port that nothing listens on
        if (broker.pid <= 0) kit::start_broker(broker);
        kit::write_settings(run_dir, moment == Moment::BrokerNeverThere     ? nowhere
                                     : moment == Moment::BrokerNotAnswering ? not_answering
                                                                            : broker);
        boatd = kit::start_boatd(boatd_e2e(), run_dir);
      }
      SCOPED_TRACE(std::string(moment_name(moment)) + ", run " + std::to_string(runs) + ", " + strsignal(sig));
      ASSERT_TRUE(wait_stop_signals_taken(boatd));
      switch (moment) {
        case Moment::StartingUp:
          delay_ms = pick(0, 1500);
          break;
        case Moment::BrokerNeverThere:
          delay_ms = pick(0, 3000);
          break;
        case Moment::BrokerNotAnswering:  // start-up waits in its connect
          delay_ms = pick(0, 1500);
          break;
        case Moment::BrokerJustKilled:
          ASSERT_TRUE(kit::wait_for([&] { return contains(boatd.out(), "Connected to broker\n"); }));
          kit::kill_broker(broker);
          delay_ms = pick(0, 2500);
          break;
        case Moment::DriveWindow: {
          ASSERT_TRUE(kit::wait_commands_taken(boatd));
          // A held stick: both motors commanded every 50 ms, a quarter of a
          // drive window, until the stop. One command's window alone may run
          // out before a poll of the trace on a busy machine sees it open.
          stick.emplace(broker, driving_topic(run));
          holding = std::jthread([&stick](std::stop_token stop) {
            while (!stop.stop_requested()) {
              stick->publish(kit::motor_command(1, 80));
              stick->publish(kit::motor_command(2, 80));
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          });
          ASSERT_TRUE(kit::wait_for([&] {
            auto trace = kit::parse_trace(boatd.trace());
            auto left = kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin));
            return !left.empty() && left.back() == 80 * kLevelScale;
          }));
          delay_ms = pick(0, 150);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // the random moment itself
      int status = kit::stop_boatd(boatd, sig);
      holding = {};
      EXPECT_EQ(status, 0) << "after " << delay_ms << " ms\n" << boatd.out() << boatd.err();
      EXPECT_TRUE(ends_with_both_motors_at_zero(kit::parse_trace(boatd.trace()))) << "after " << delay_ms << " ms";
    }
  }
  kit::stop_broker(broker);
  for (auto [moment, count] : plan) {
    std::string name = std::string("signals.runs_") + moment_name(moment);
    std::replace(name.begin(), name.end(), ' ', '_');
    kit::figure(name, count, "runs");
  }
  kit::figure("signals.sigterm_runs", sigterms, "runs");
  kit::figure("signals.sigint_runs", runs - sigterms, "runs");
  kit::figure("signals.runs_ended_with_status_0_and_motors_at_0", runs, "runs");
}
