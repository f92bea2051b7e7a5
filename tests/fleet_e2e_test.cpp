// Several boats on one broker, each with its own settings file, and a boat's
// broker bridged to a shore broker over TLS as in etc/mosquitto/: commands on
// shore drive the boat, a cut link stops the motor and shows on shore.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "board.h"
#include "certs.h"
#include "harness.h"
#include "kit/boatd.h"
#include "kit/client.h"

using namespace harness;

namespace {

// One boatd in a scratch directory of its own, so with its own boatd.conf,
// on a broker that other boats share.
struct FleetBoat {
  std::string dir;
  kit::Pty gnss;
  kit::Boatd boatd;

  FleetBoat(const std::string& name, const kit::Broker& broker, const std::string& identity)
      : dir(kit::scratch_dir(name)), gnss(kit::open_pty(dir)) {
    kit::write_settings(dir, broker, "127.0.0.1", identity);
  }
  ~FleetBoat() {
    if (boatd.pid > 0) kit::stop_boatd(boatd, SIGKILL);
    kit::close_pty(gnss);
  }
  void start() { boatd = kit::start_boatd(boatd_e2e(), dir); }
};

std::string address_of(const kit::Boatd& boatd) {
  std::string out = boatd.out();
  size_t at = out.find("ip:");
  if (at == std::string::npos) return "";
  return out.substr(at + 3, out.find('\n', at) - at - 3);
}

// A TCP relay on 127.0.0.1 to target_port, standing in for the boat's internet
// link: cut() closes its connections and refuses new ones, heal() takes them again.
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port), port_(kit::free_port()) {
    thread_ = std::thread([this] { run(); });
    wait_applied();
  }
  ~Relay() {
    stop_.store(true);
    thread_.join();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  void cut() {
    up_.store(false);
    wait_applied();
  }
  void heal() {
    up_.store(true);
    wait_applied();
  }

 private:
  void wait_applied() {
    if (!kit::wait_for([&] { return applied_.load() == up_.load(); }, 10s)) throw std::runtime_error("relay stuck");
  }
  static int tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  int listen_on_port() const {
    int fd = tcp_socket();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(port_);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0)
      throw std::runtime_error("relay cannot listen");
    return fd;
  }
  void accept_one(int listener) {
    int from = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (from < 0) return;
    int to = tcp_socket();
    sockaddr_in addr = loopback(target_port_);
    if (connect(to, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(from);
      close(to);
      return;
    }
    pairs_.push_back({from, to});
  }
  void close_all() {
    for (auto [a, b] : pairs_) {
      close(a);
      close(b);
    }
    pairs_.clear();
  }
  void run() {
    int listener = -1;
    while (!stop_.load()) {
      bool up = up_.load();
      if (!up && listener >= 0) {
        close(listener);
        listener = -1;
        close_all();
      } else if (up && listener < 0) {
        listener = listen_on_port();
      }
      applied_.store(up);
      std::vector<pollfd> fds{{listener, POLLIN, 0}};
      for (auto [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      size_t polled = pairs_.size();  // a pair accepted now is polled next time
      if (listener >= 0 && (fds[0].revents & POLLIN) != 0) accept_one(listener);
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          if ((fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          int from = side == 0 ? pairs_[i].first : pairs_[i].second;
          int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          char buffer[16384];
          ssize_t n = read(from, buffer, sizeof buffer);
          // Blocking writes of what was read: loopback takes them at once.
          if (n <= 0 || write(to, buffer, static_cast<size_t>(n)) != n) {
            close(pairs_[i].first);
            close(pairs_[i].second);
            pairs_[i] = {-1, -1};
            break;
          }
        }
      }
      std::erase_if(pairs_, [](const std::pair<int, int>& pair) { return pair.first < 0; });
    }
    if (listener >= 0) close(listener);
    close_all();
  }

  int target_port_;
  int port_;
  std::atomic<bool> up_{true};
  std::atomic<bool> applied_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // relay thread only
  std::thread thread_;
};

std::string last_message(kit::Client& client) {
  auto messages = client.messages();
  return messages.empty() ? "" : messages.back();
}

}  // namespace

TEST(Identity, TwoBoatsOnOneBrokerEachTakeOnlyTheirOwnCommands) {
  Boat harbour("harbour");  // only its broker
  kit::start_broker(harbour.broker);
  kit::Client to7(harbour.broker, "fleet/7/control");
  kit::Client to8(harbour.broker, "fleet/8/control");
  FleetBoat boat7("boat7", harbour.broker, "client_id = boat/7\ntopic = fleet/7/control\n");
  FleetBoat boat8("boat8", harbour.broker, "client_id = boat/8\ntopic = fleet/8/control\n");
  boat7.start();
  boat8.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat7.boatd)) << boat7.boatd.err();
  ASSERT_TRUE(kit::wait_commands_taken(boat8.boatd)) << boat8.boatd.err();
  std::string log = kit::read_file(harbour.dir + "/broker.log");
  EXPECT_TRUE(contains(log, " as boat/7 (") && contains(log, " as boat/8 (")) << log;

  // Boat 7's command is carried out before boat 8's is sent: had boat 8 taken
  // boat 7's topic, the broker would have handed it that command first.
  to7.publish(kit::motor_command(1, 70));
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat7.boatd.out(), kit::driven_line(1, 70)); }));
  to8.publish(kit::motor_command(2, 80));
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat8.boatd.out(), kit::driven_line(2, 80)); }));
  to7.publish(kit::motor_command(4, 90));
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat7.boatd.out(), kit::driven_line(4, 90)); }));
  EXPECT_EQ(count_of(boat7.boatd.out(), "message_type: 3\n"), 2u) << boat7.boatd.out();
  EXPECT_EQ(count_of(boat8.boatd.out(), "message_type: 3\n"), 1u) << boat8.boatd.out();
  auto right7 = kit::values_of(kit::pwm_writes_of(kit::parse_trace(boat7.boatd.trace()), kRightPwmPin));
  auto left8 = kit::values_of(kit::pwm_writes_of(kit::parse_trace(boat8.boatd.trace()), kLeftPwmPin));
  EXPECT_EQ(std::count(right7.begin(), right7.end(), 80 * kLevelScale), 0);  // boat 8's level never reached boat 7
  // Boat 8's left motor was set up and never driven: its writes are there, and all 0.
  EXPECT_FALSE(left8.empty());
  EXPECT_EQ(std::count(left8.begin(), left8.end(), 0), static_cast<long>(left8.size()));

  // Each address came on its own boat's topic, once.
  for (auto [client, boat] : {std::pair{&to7, &boat7}, std::pair{&to8, &boat8}}) {
    auto messages = client->messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), address_of(boat->boatd)), 1) << address_of(boat->boatd);
  }
}

TEST(Identity, TwoBoatsWithTheSameClientIdThrowEachOtherOff) {
  Boat harbour("harbour");
  kit::start_broker(harbour.broker);
  FleetBoat boat7("sameid7", harbour.broker, "topic = fleet/7/control\n");
  FleetBoat boat8("sameid8", harbour.broker, "topic = fleet/8/control\n");
  boat7.start();
  boat8.start();
  // The broker ends the older session of a client identifier when a new one
  // connects; each boat's library connects again and throws the other off.
  ASSERT_TRUE(kit::wait_for(
      [&] {
        return count_of(boat7.boatd.out(), "Connected to broker\n") >= 3 &&
               count_of(boat8.boatd.out(), "Connected to broker\n") >= 3;
      },
      60s))
      << boat7.boatd.out() << boat8.boatd.out();
  EXPECT_GE(count_of(kit::read_file(harbour.dir + "/broker.log"),
                     std::string("Client ") + kDefaultClientId + " already connected, closing old connection."),
            4u);
}

TEST(Bridge, ShoreCommandsDriveTheBoatACutLinkStopsTheMotorAndShowsOnShore) {
  Shore shore_side("shore");
  Boat& shore = shore_side.boat;
  kit::start_broker(shore.broker, shore_side.config);
  Relay link(shore_side.tls_port);
  kit::Client bridge_state(shore.broker, std::string(kDefaultTopic) + "/bridge");
  kit::Client shore_client(shore.broker);

  // The boat: its broker with the example's bridge section (its listener is
  // the harness's), then boatd on it.
  Boat boat("boatside");
  kit::start_broker(boat.broker, shore_side.bridge_section(link.port()));
  ASSERT_TRUE(kit::wait_for([&] { return last_message(bridge_state) == "1"; }, 30s))
      << kit::read_file(boat.dir + "/broker.log") << kit::read_file(shore.dir + "/broker.log");
  // The bridge logged in with its certificate, over TLS.
  EXPECT_TRUE(contains(kit::read_file(shore.dir + "/broker.log"), " as boat02-bridge (p2, c1, k30, u'boat02')"));
  boat.start();
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();

  // Out: the address boatd published at its start reached the shore.
  std::string address = address_of(boat.boatd);
  EXPECT_TRUE(kit::wait_for([&] {
    auto messages = shore_client.messages();
    return std::find(messages.begin(), messages.end(), address) != messages.end();
  })) << address;
  // In: commands on shore drive the boat, each once.
  const std::string driven = kit::driven_line(1, 60);
  int sent = 0;
  {
    kit::CommandStream stream(shore_client, kit::motor_command(1, 60), 50ms);  // 20 commands a second
    ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), driven) >= 10; }));
    link.cut();
    stream.stop();
    sent = stream.sent();
  }
  // The shore sees each of its commands once: none came back over the bridge.
  auto on_shore = [&] {
    auto messages = shore_client.messages();
    return std::count(messages.begin(), messages.end(), kit::motor_command(1, 60));
  };
  EXPECT_TRUE(kit::wait_for([&] { return on_shore() == sent; })) << on_shore() << " of " << sent;
  EXPECT_LE(count_of(boat.boatd.out(), driven), static_cast<size_t>(sent));

  // Cut: the motor stops within its window, and the shore sees the bridge gone.
  kit::DriveAfterCommand drive;
  ASSERT_TRUE(kit::wait_for([&] {
    drive = kit::drive_after_last_command(boat.trace(), kLeftPin2, 1, kLeftPwmPin);
    return drive.zero_written;
  }));
  EXPECT_TRUE(kit::is_one_window(drive.driven_ticks)) << drive.driven_ticks << " ticks";
  EXPECT_TRUE(drive.only_zero_after);
  EXPECT_TRUE(kit::wait_for([&] { return last_message(bridge_state) == "0"; }, 30s));
  // The boat's own broker still takes the phone on the boat's Wi-Fi.
  {
    kit::Client phone(boat.broker);
    phone.publish(kit::motor_command(3, 11));
    EXPECT_TRUE(kit::wait_for([&] { return contains(boat.boatd.out(), kit::driven_line(3, 11)); }));
  }

  // Healed: the bridge comes back by itself and shore commands drive again.
  link.heal();
  ASSERT_TRUE(kit::wait_for([&] { return last_message(bridge_state) == "1"; }, 60s))
      << kit::read_file(boat.dir + "/broker.log");
  EXPECT_TRUE(kit::wait_for([&] {
    shore_client.publish(kit::motor_command(2, 25));
    return contains(boat.boatd.out(), kit::driven_line(2, 25));
  }));
  EXPECT_TRUE(kit::running(boat.boatd));
}
