// End-to-end test helpers: a real mosquitto broker, boatd as a process, a
// pseudo-terminal for the GNSS port, and bounded waits. The parts come from
// the test kit (kit/), which the benchmarks share; here they are named as
// the tests call them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/boatd.h"
#include "kit/broker.h"
#include "kit/client.h"
#include "kit/process.h"
#include "kit/pty.h"

namespace harness {

using namespace std::chrono_literals;

using kit::environment_with;
using kit::free_port;
using kit::read_file;
using kit::scratch_dir;
using kit::spawn;
using kit::wait_for;
using kit::write_file;

using kit::Broker;
using kit::change_broker_password;
using kit::kill_broker;
using kit::make_broker;
using kit::start_broker;
using kit::start_broker_process;
using kit::stop_broker;

using kit::Boatd;
using kit::running;
using kit::stop_boatd;
using kit::write_settings;
// boatd_e2e (through the emulator when cross-built) in dir, its working
// directory. extra_env: "NAME=value" entries set; args: command-line
// arguments, which boatd ignores.
Boatd start_boatd(const std::string& dir, const std::vector<std::string>& extra_env = {},
                  const std::vector<std::string>& args = {});
// Waits until boatd takes commands (its quiet period after start is over and
// it is subscribed): the kit's probe, from a client of boatd's own settings.
bool wait_ready(const Boatd& boatd, std::chrono::milliseconds timeout = 20s);
// The same, the probe going through another listener of boatd's broker.
bool wait_ready(const Boatd& boatd, const Broker& via, std::chrono::milliseconds timeout = 20s);
// The console after the probe that wait_ready saw taken.
using kit::after_probe;

// A pseudo-terminal whose slave stands in for the GNSS port: dir/gnss links to it.
using kit::close_pty;
using kit::open_pty;
using kit::Pty;
// Writes all of bytes; throws when the port takes none of them for a long while.
void write_pty(const Pty& pty, const std::string& bytes);

// The test's own MQTT client, subscribed to the topic, which it also publishes on.
using kit::Client;

// The GPIO stand-in's trace.
using kit::one_window;
using kit::parse_trace;
using kit::TraceLine;
// The PWM values written to pin, in order.
std::vector<long long> pwm_writes(const std::vector<TraceLine>& trace, int pin);

// One boat under test: a scratch directory with its broker and its boatd,
// both ended when it goes.
struct Boat {
  std::string dir;
  Broker broker;
  Boatd boatd;

  explicit Boat(const std::string& name) : dir(scratch_dir(name)), broker(make_broker(dir)) {}
  ~Boat();
  Boat(const Boat&) = delete;
  Boat& operator=(const Boat&) = delete;
  // Starts the broker unless it runs, writes boatd's settings for it and starts boatd.
  void start(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});
  std::vector<TraceLine> trace() const;
};

bool contains(const std::string& text, const std::string& part);
size_t count_of(const std::string& text, const std::string& part);

// A JSON motor command with one element, and a pin command.
using kit::motor_command;
using kit::pin_command;

// After its broker was restarted: true once boatd has connected a second time
// and carries out a motor command again. Its subscription may land just after
// the connect line, so the command goes again until its console line appears.
bool drives_again_after_reconnect(const Broker& broker, const Boatd& boatd, int mode, int val);

// Fault injection and load: what /proc tells about a process, a cheap look at
// the end of a large log, a port whose connects hang.
using kit::blocks_stop_signals;
using kit::cpu_seconds;
using kit::read_tail;
using kit::rss_kib;
using kit::SilentPort;

}  // namespace harness
