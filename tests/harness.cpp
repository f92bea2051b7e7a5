// End-to-end test helpers, on top of the test kit.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "board.h"
#include "certs.h"
#include "kit/figures.h"

namespace harness {

namespace {

// A test's figures: a "figure:" line in its output, and a property in CTest's log.
struct FigureLines {
  // Runs during static initialisation, through gFigureLines, so the sink is set before main starts
  // a test.
  FigureLines() {
    kit::set_figure_sink([](const kit::Figure& f) {
      std::printf("figure: %s = %s %s\n", f.key.c_str(), f.value.c_str(), f.unit.c_str());
      // Outside a running test there is no current test info, and the figure is only printed.
      if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
        ::testing::Test::RecordProperty(f.key, f.value);
    });
  }
} gFigureLines;

// A port that takes nothing for this long is stuck: no reader ever empties it.
constexpr auto kPortStuck = 30s;

}  // namespace

// A blank BOATD_E2E_EMULATOR yields no words and adds nothing to the prefix; an emulator path with
// a blank in it would come apart into two words.
kit::Program built_program(const std::string& path) {
  kit::Program program{path};
  std::istringstream words(BOATD_E2E_EMULATOR);
  for (std::string word; words >> word;) program.prefix.push_back(word);
  return program;
}

const kit::Program& boatd_e2e() {
  static const kit::Program program = built_program(BOATD_E2E_BINARY);
  return program;
}

void write_pty(const kit::Pty& pty, const std::string& bytes) {
  // The deadline is a point on kit::now_ns()'s clock, not a duration: now plus 30,000,000,000 ns.
  int64_t deadline = kit::now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kPortStuck).count();
  if (!kit::write_port(pty, bytes, deadline)) throw std::runtime_error("write pty: the port takes nothing");
}

// boatd goes first, while its broker is still there. The pid test covers a Boat whose boatd was
// never started.
Boat::~Boat() {
  if (boatd.pid > 0) kit::stop_boatd(boatd, SIGKILL);
  kit::stop_broker(broker);
}

// The settings are written on each call, so a test with additions to boatd.conf calls
// kit::start_boatd itself. The new boatd replaces the old handle, and the destructor ends only the
// latest.
void Boat::start(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  if (broker.pid <= 0) kit::start_broker(broker);
  kit::write_settings(dir, broker);
  boatd = kit::start_boatd(boatd_e2e(), dir, env, args);
}

std::vector<kit::TraceLine> Boat::trace() const { return kit::parse_trace(boatd.trace()); }

std::string example(const std::string& name, const std::vector<std::pair<std::string, std::string>>& replace) {
  std::string text = kit::read_file(std::string(BOATD_EXAMPLES_DIR) + "/" + name);
  if (text.empty()) throw std::runtime_error("no example " + name);
  // Pairs apply in order, each to the result of the one before. A missing pattern throws, so a
  // reworded example cannot silently keep its installed path or port.
  for (const auto& [from, to] : replace) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error(name + " has no " + from);
    for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  }
  return text;
}

Shore::Shore(const std::string& name)
    : certs_dir(kit::scratch_dir(name + "certs")), boat(name), tls_port(kit::free_port()) {
  certs::Pair ca = certs::make_ca(certs_dir, "fleet-ca");
  certs::make_cert(certs_dir, ca, "shore", "localhost");
  certs::make_cert(certs_dir, ca, "boat02", "boat02");
  // Must be the user named in the ACL lines appended below. They go last because a topic line
  // belongs to the user line above it.
  boat.broker.username = "operator";
  kit::write_file(boat.dir + "/fleet.acl", example("fleet.acl", {}) + "user operator\ntopic readwrite #\n", 0600);
  config = example("shore.conf", {{"listener 8883", "listener " + std::to_string(tls_port) + " 127.0.0.1"},
                                  {"/etc/mosquitto/certs/", certs_dir + "/"},
                                  {"/etc/mosquitto/fleet.acl", boat.dir + "/fleet.acl"}});
}

std::string Shore::bridge_section(int port) const {
  std::string bridge = example("boat-bridge.conf", {{"shore.example.org:8883", "127.0.0.1:" + std::to_string(port)},
                                                    {"/etc/mosquitto/certs/", certs_dir + "/"}});
  // The leading newline matches only at a line's start, and +1 drops it. Without a match, npos + 1
  // wraps to 0 and the whole text is returned.
  return bridge.substr(bridge.find("\nconnection ") + 1);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts without overlap: "aa" is in "aaa" once. part must not be empty, or the search never
// advances.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Exactly two connect lines are expected, so this serves one restart per boatd. The whole output
// is searched, so mode and val must be a pair not driven before.
bool drives_again_after_reconnect(const kit::Broker& broker, const kit::Boatd& boatd, int mode, int val) {
  if (!kit::wait_for([&] { return count_of(boatd.out(), "Connected to broker\n") == 2; }, 30s)) return false;
  kit::Client client(broker);
  const std::string line = kit::driven_line(mode, val);
  return kit::wait_for(
      [&] {
        client.publish(kit::motor_command(mode, val));
        return contains(boatd.out(), line);
      },
      10s);
}

}  // namespace harness
