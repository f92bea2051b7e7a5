// boatd as a process against a real mosquitto broker: start-up, commands, the
// broker link's failures and the orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include "board.h"
#include "harness.h"

using namespace harness;

namespace {

// Order in which the texts occur in out; npos-free.
bool in_order(const std::string& out, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const auto& text : texts) {
    at = out.find(text, at);
    if (at == std::string::npos) return false;
    at += text.size();
  }
  return true;
}

}  // namespace

TEST(Boatd, StartsInOrderAndDrivesTheLeftMotorForOneWindow) {
  Boat boat("start");
  kit::Pty gnss = kit::open_pty(boat.dir);
  boat.start({}, {"ignored", "arguments"});
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.out() << boat.boatd.err();
  // The workers' and the reader's first texts come from threads of their own.
  ASSERT_TRUE(kit::wait_for([&] {
    std::string out = boat.boatd.out();
    return contains(out, "Thread speed is runing\n") && contains(out, "serial receive runing");
  })) << boat.boatd.out();
  std::string out = boat.boatd.out();
  EXPECT_TRUE(in_order(out, {"Serial communication started...\n", "ip:", "INIT OK!!\n", "Connected to broker\n"}))
      << out;
  EXPECT_EQ(boat.boatd.err(), "");
  EXPECT_EQ(count_of(out, "Thread speed is runing\n"), 1u);

  kit::Client client(boat.broker);
  client.publish(kit::motor_command(1, 50));
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), kit::driven_line(1, 50)); }));
  EXPECT_TRUE(in_order(boat.boatd.out(), {"message_type: 3\n", "mode:1,val:50\n", kit::driven_line(1, 50)}));

  // The window runs its ticks, then the worker writes 0.
  const long long driven_value = 50 * kLevelScale;
  ASSERT_TRUE(kit::wait_for(
      [&] { return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin)), driven_value); }));
  auto trace = boat.trace();
  // Direction: left pin 1 low, then left pin 2 high, before the first driven tick.
  auto name = [](long long pin) { return pin == kLeftPin1 ? std::string("pin 1") : std::string("pin 2"); };
  std::vector<std::string> after_setup;
  bool driven = false;
  for (const auto& line : trace) {
    if (line.operation == "digitalWrite" && (line.args[0] == kLeftPin1 || line.args[0] == kLeftPin2))
      after_setup.push_back(name(line.args[0]) + "=" + std::to_string(line.args[1]) + (driven ? " late" : ""));
    if (line.operation == "pwmWrite" && line.args[1] == driven_value) driven = true;
  }
  EXPECT_EQ(after_setup, (std::vector<std::string>{"pin 2=0", "pin 1=0", "pin 1=0", "pin 2=1"}));
  // The right motor was set up and never driven: its writes are there, and all 0.
  auto right = kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin));
  EXPECT_FALSE(right.empty());
  EXPECT_EQ(std::count(right.begin(), right.end(), 0), static_cast<long>(right.size()));

  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}

TEST(Boatd, PinCommandDrivesThePin) {
  Boat boat("pin");
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd));
  kit::Client client(boat.broker);
  client.publish(kit::pin_command(3, 1));
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), "pin:3 为高电平\n"); }));
  auto trace = boat.trace();
  std::vector<std::string> calls;
  for (const auto& line : trace)
    if (!line.args.empty() && line.args[0] == 3) calls.push_back(line.operation + " " + std::to_string(line.args[1]));
  EXPECT_EQ(calls, (std::vector<std::string>{"pinMode 1", "digitalWrite 1"}));
}

TEST(Boatd, StopDuringADriveWindowEndsWithBothMotorsAtZero) {
  // One boat for each signal, started together: their quiet periods run side by side.
  Boat boats[] = {Boat("stop-term"), Boat("stop-int")};
  for (Boat& boat : boats) boat.start();
  for (int sig : {SIGTERM, SIGINT}) {
    Boat& boat = boats[sig == SIGTERM ? 0 : 1];
    SCOPED_TRACE(strsignal(sig));
    ASSERT_TRUE(kit::wait_commands_taken(boat.boatd));
    kit::Client client(boat.broker);
    // Both motors inside their windows at once: command them until the trace shows it.
    ASSERT_TRUE(kit::wait_for([&] {
      client.publish(kit::motor_command(1, 100));
      client.publish(kit::motor_command(4, 30));
      // Only the trace's end: a whole parse per poll grows with the run and,
      // under qemu-user, can outlast the 200 ms window it is waiting for.
      auto trace = kit::parse_trace(kit::read_tail(boat.boatd.trace_path, 4096));
      auto left = kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin));
      auto right = kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin));
      return !left.empty() && left.back() == 100 * kLevelScale && !right.empty() && right.back() == 30 * kLevelScale;
    })) << "running: "
        << kit::running(boat.boatd) << "\n"
        << boat.boatd.out() << boat.boatd.err();
    EXPECT_EQ(kit::stop_boatd(boat.boatd, sig), 0) << boat.boatd.err();
    // Both were driven (the wait above saw it): the last write of each is 0.
    auto trace = boat.trace();
    EXPECT_EQ(kit::values_of(kit::pwm_writes_of(trace, kLeftPwmPin)).back(), 0);
    EXPECT_EQ(kit::values_of(kit::pwm_writes_of(trace, kRightPwmPin)).back(), 0);
  }
}

TEST(Boatd, GpioFailureEndsWithStatusOneBeforeAnyThread) {
  Boat boat("gpiofail");
  boat.start({"GPIO_SIM_SETUP=-1"});
  EXPECT_EQ(kit::stop_boatd(boat.boatd, 0), 1);
  std::string out = boat.boatd.out();
  EXPECT_TRUE(contains(out, "pin set fail\n")) << out;
  EXPECT_FALSE(contains(out, "INIT OK!!")) << out;
  EXPECT_FALSE(contains(out, "Thread speed is runing")) << out;
  auto trace = boat.trace();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].operation, "wiringPiSetup");
}

TEST(Boatd, WrongCredentialsAreRefusedAndThePasswordNeverPrinted) {
  Boat boat("creds");
  kit::start_broker(boat.broker);
  kit::Broker wrong = boat.broker;
  wrong.password = "not-the-Pa55word";
  kit::write_settings(boat.dir, wrong);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), "Connection failed with code 5\n"); }))
      << boat.boatd.err();
  EXPECT_FALSE(contains(boat.boatd.out(), "Connected to broker"));
  EXPECT_TRUE(kit::running(boat.boatd));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
  for (const std::string& text : {boat.boatd.out(), boat.boatd.err(), boat.boatd.trace()}) {
    EXPECT_FALSE(contains(text, wrong.password));
    EXPECT_FALSE(contains(text, boat.broker.password));
  }
}

TEST(Boatd, ConnectsOnceTheBrokerComesUpLater) {
  Boat boat("late");
  kit::write_settings(boat.dir, boat.broker);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), "Failed to connect to broker: "); }));
  kit::start_broker(boat.broker);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd, 30s)) << boat.boatd.err();
  kit::Client client(boat.broker);
  client.publish(kit::motor_command(2, 10));
  EXPECT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), kit::driven_line(2, 10)); }));
}

TEST(Boatd, ReconnectsAndSubscribesAgainAfterTheBrokerRestarts) {
  Boat boat("restart");
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd));
  kit::stop_broker(boat.broker);
  kit::start_broker(boat.broker);
  ASSERT_TRUE(drives_again_after_reconnect(boat.broker, boat.boatd, 3, 7)) << boat.boatd.out();
  EXPECT_TRUE(kit::running(boat.boatd));
}
