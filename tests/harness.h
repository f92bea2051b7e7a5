// End-to-end test helpers on top of the test kit (kit/), which the benchmarks
// share: the tests call the kit's parts (a real mosquitto broker, boatd as a
// process, a pseudo-terminal for the GNSS port, bounded waits) by their kit::
// names; here is only what the tests add to them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kit/boatd.h"
#include "kit/broker.h"
#include "kit/client.h"
#include "kit/process.h"
#include "kit/pty.h"

namespace harness {

using namespace std::chrono_literals;

// A program of this build as CTest runs the test programs: through the
// emulator (BOATD_E2E_EMULATOR, its words split at blanks) when cross-built.
kit::Program built_program(const std::string& path);
// boatd_e2e, the program the tests give kit::start_boatd: built with the
// relative paths of its settings file and GNSS port, it runs in a scratch
// directory of its own.
const kit::Program& boatd_e2e();

// Writes all of bytes; throws when the port takes none of them for a long while.
void write_pty(const kit::Pty& pty, const std::string& bytes);

// One boat under test: a scratch directory with its broker and its boatd,
// both ended when it goes.
struct Boat {
  std::string dir;
  kit::Broker broker;
  kit::Boatd boatd;

  explicit Boat(const std::string& name) : dir(kit::scratch_dir(name)), broker(kit::make_broker(dir)) {}
  ~Boat();
  Boat(const Boat&) = delete;
  Boat& operator=(const Boat&) = delete;
  // Starts the broker unless it runs, writes boatd's settings for it and starts boatd.
  void start(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});
  std::vector<kit::TraceLine> trace() const;
};

// An example file of etc/mosquitto/ with its paths, host and port replaced.
std::string example(const std::string& name, const std::vector<std::pair<std::string, std::string>>& replace);

// The example's shore broker (etc/mosquitto/shore.conf) for a boat's bridge
// (boat-bridge.conf), paths and ports moved to scratch directories: the
// fleet CA's certificates for the shore and for boat02, its TLS listener for
// bridges on a free port, and a plain one (the harness's) for the test's own
// client, the operator, whom the ACL lets do everything.
struct Shore {
  std::string certs_dir;
  Boat boat;  // its broker and its directory
  int tls_port = 0;
  std::string config;  // the shore broker's, for kit::start_broker

  explicit Shore(const std::string& name);
  // The boat broker's bridge section, to the shore's TLS listener on port
  // (tls_port, or a relay's in front of it); its listener is the harness's.
  std::string bridge_section(int port) const;
};

bool contains(const std::string& text, const std::string& part);
size_t count_of(const std::string& text, const std::string& part);

// After its broker was restarted: true once boatd has connected a second time
// and carries out a motor command again. Its subscription may land just after
// the connect line, so the command goes again until its console line appears.
bool drives_again_after_reconnect(const kit::Broker& broker, const kit::Boatd& boatd, int mode, int val);

}  // namespace harness
