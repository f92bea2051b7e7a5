// boatd's broker link over TLS, against a real mosquitto TLS listener with
// certificates made at test time: what verifies is taken, what does not is
// refused before boatd sends its password.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "board.h"
#include "certs.h"
#include "harness.h"

using namespace harness;

namespace {

// One set of certificates for the whole suite.
struct Certificates {
  std::string dir = kit::scratch_dir("certs");
  certs::Pair ca = certs::make_ca(dir, "ca");
  certs::Pair other_ca = certs::make_ca(dir, "other-ca");
  certs::Pair broker = certs::make_cert(dir, ca, "broker", "localhost");
  certs::Pair broker_of_other_ca = certs::make_cert(dir, other_ca, "broker-other-ca", "localhost");
  certs::Pair broker_other_host = certs::make_cert(dir, ca, "broker-other-host", "otherhost.example");
  certs::Pair boat = certs::make_cert(dir, ca, "boat", "boat02");
};
const Certificates& certificates() {
  static const Certificates made;
  return made;
}

// A boat whose broker has its plain listener (for the test's own client) and
// a TLS listener on tls_port, which boatd's settings name.
struct TlsBoat : Boat {
  int tls_port = kit::free_port();
  kit::Pty gnss;
  explicit TlsBoat(const std::string& name) : Boat(name), gnss(kit::open_pty(dir)) {}
  ~TlsBoat() { kit::close_pty(gnss); }

  void start_tls(const certs::Pair& broker_cert, bool require_certificate, const std::string& client_settings) {
    kit::start_broker(broker, certs::tls_listener(tls_port, certificates().ca.cert, broker_cert, require_certificate));
    kit::write_file(dir + "/boatd.conf",
                    "[broker]\nhost = localhost\nport = " + std::to_string(tls_port) +
                        "\nusername = " + broker.username + "\npassword = " + broker.password +
                        "\ncafile = " + certificates().ca.cert + "\n" + client_settings,
                    0600);
    boatd = kit::start_boatd(boatd_e2e(), dir);
  }
  std::string broker_log() const { return kit::read_file(dir + "/broker.log"); }
  // The connections the broker took on its TLS listener. A handshake that
  // fails while mosquitto accepts the connection (all of the client's part
  // already there, as on a busy machine) is logged as a failed client
  // connection instead of a new one; only the TLS listener can fail so.
  size_t tls_connections() const {
    std::istringstream log(broker_log());
    size_t n = 0;
    for (std::string line; std::getline(log, line);)
      if ((contains(line, "New connection from") && contains(line, " on port " + std::to_string(tls_port) + ".")) ||
          (contains(line, "Client connection from") && contains(line, " failed: ")))
        ++n;
    return n;
  }
};

void expect_refused_before_connect(TlsBoat& boat, const std::string& reason) {
  // Two attempts: boatd keeps trying, each attempt one line.
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.err(), reason) >= 2; }, 30s)) << boat.boatd.err();
  std::string err = boat.boatd.err();
  EXPECT_EQ(count_of(err, "boatd: broker link: "), count_of(err, reason)) << err;
  EXPECT_FALSE(contains(boat.boatd.out(), "Connected to broker")) << boat.boatd.out();
  EXPECT_TRUE(kit::running(boat.boatd));
  // The broker saw the connections, and no client ever authenticated on them.
  EXPECT_GE(boat.tls_connections(), 2u) << boat.broker_log();
  EXPECT_FALSE(contains(boat.broker_log(), "New client connected")) << boat.broker_log();
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
  EXPECT_FALSE(contains(err + boat.boatd.out(), boat.broker.password));
}

}  // namespace

TEST(Tls, ConnectsToABrokerThatVerifiesAndTakesCommands) {
  TlsBoat boat("tls");
  boat.start_tls(certificates().broker, false, "");
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd, boat.broker)) << boat.boatd.err();
  EXPECT_EQ(boat.boatd.err(), "");
  EXPECT_TRUE(contains(boat.broker_log(), std::string("as ") + kDefaultClientId + " (p2, c1, k60, u'boat')"))
      << boat.broker_log();
  EXPECT_EQ(boat.tls_connections(), 1u) << boat.broker_log();
  kit::Client client(boat.broker);
  client.publish(kit::motor_command(1, 40));
  EXPECT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), kit::driven_line(1, 40)); }));
  // The address was published at start, before the test's client; positions would follow the same road.
}

TEST(Tls, RefusesABrokerCertificateOfAnotherCaOrAnotherHost) {
  struct Case {
    const certs::Pair* broker_cert;
    const char* reason;
  };
  for (Case c : {Case{&certificates().broker_of_other_ca, "certificate verify failed"},
                 Case{&certificates().broker_other_host, "host name verification failed"}}) {
    SCOPED_TRACE(c.broker_cert->cert);
    TlsBoat boat("tlsrefused");
    boat.start_tls(*c.broker_cert, false, "");
    expect_refused_before_connect(boat, c.reason);
  }
}

TEST(Tls, BrokerThatRequiresACertificateTakesOnlyTheBoatWithOne) {
  {
    TlsBoat boat("tlscert");
    boat.start_tls(certificates().broker, true,
                   "certfile = " + certificates().boat.cert + "\nkeyfile = " + certificates().boat.key + "\n");
    ASSERT_TRUE(kit::wait_commands_taken(boat.boatd, boat.broker)) << boat.boatd.err();
    EXPECT_EQ(boat.boatd.err(), "");
    kit::Client client(boat.broker);
    client.publish(kit::motor_command(2, 20));
    EXPECT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), kit::driven_line(2, 20)); }));
  }
  TlsBoat boat("tlsnocert");
  boat.start_tls(certificates().broker, true, "");
  expect_refused_before_connect(boat, "certificate required");
}

TEST(Tls, ReconnectsAfterTheBrokerRestarts) {
  TlsBoat boat("tlsrestart");
  boat.start_tls(certificates().broker, false, "");
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd, boat.broker)) << boat.boatd.err();
  // Killed, the broker leaves boatd's TLS connection without a close_notify.
  std::string config = kit::read_file(boat.dir + "/mosquitto.conf");
  kit::kill_broker(boat.broker);
  kit::start_broker(boat.broker, config.substr(config.find("listener " + std::to_string(boat.tls_port))));
  ASSERT_TRUE(drives_again_after_reconnect(boat.broker, boat.boatd, 3, 9)) << boat.boatd.out() << boat.boatd.err();
  EXPECT_TRUE(kit::running(boat.boatd));
}

// A list of brokers over TLS: each broker's certificate is checked against
// the name boatd tries it by. The first's certificate is for another host:
// refused before any password goes; the second's verifies and takes the link.
TEST(Tls, EachBrokerOfAListIsCheckedForItsOwnName) {
  TlsBoat boat("tlslist");
  kit::Broker wrong = kit::make_broker(kit::scratch_dir("tlslist-wrong"));
  struct StopAtEnd {
    kit::Broker& broker;
    ~StopAtEnd() { kit::stop_broker(broker); }
  } stop_wrong{wrong};
  int wrong_tls_port = kit::free_port();
  kit::start_broker(wrong,
                    certs::tls_listener(wrong_tls_port, certificates().ca.cert, certificates().broker_other_host));
  kit::start_broker(boat.broker, certs::tls_listener(boat.tls_port, certificates().ca.cert, certificates().broker));
  kit::write_file(boat.dir + "/boatd.conf",
                  "[broker]\nhost = localhost:" + std::to_string(wrong_tls_port) +
                      ",localhost:" + std::to_string(boat.tls_port) + "\nusername = " + boat.broker.username +
                      "\npassword = " + boat.broker.password + "\ncafile = " + certificates().ca.cert + "\n",
                  0600);
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd, boat.broker)) << boat.boatd.err();
  std::string err = boat.boatd.err();
  size_t wrong_try = err.find(kit::kConnectingLine + ("localhost:" + std::to_string(wrong_tls_port)) + "\n");
  size_t refusal = err.find("host name verification failed");
  size_t right_try = err.find(kit::kConnectingLine + ("localhost:" + std::to_string(boat.tls_port)) + "\n");
  ASSERT_NE(wrong_try, std::string::npos) << err;
  ASSERT_NE(refusal, std::string::npos) << err;
  ASSERT_NE(right_try, std::string::npos) << err;
  EXPECT_LT(wrong_try, refusal);
  EXPECT_LT(refusal, right_try);
  EXPECT_FALSE(contains(kit::read_file(wrong.dir + "/broker.log"), "New client connected"));
  EXPECT_EQ(kit::stop_boatd(boat.boatd, SIGTERM), 0);
}
