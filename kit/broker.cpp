// A real mosquitto broker, free ports, a port whose connects hang.
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "process.h"

namespace kit {

namespace {

// How long a broker may take to listen, and to end after SIGTERM.
constexpr auto kBrokerStart = 10s;
constexpr auto kBrokerStop = 10s;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void write_password_file(const Broker& broker) {
  std::string file = broker.dir + "/passwd";
  std::filesystem::remove(file);
  std::string command = "mosquitto_passwd -b -c '" + file + "' '" + broker.username + "' '" + broker.password + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  chmod(file.c_str(), 0600);
}

void wait_listening(const Broker& broker) {
  if (!wait_for([&] { return can_connect(broker.port) || exited(broker.pid); }, kBrokerStart) ||
      !can_connect(broker.port))
    throw std::runtime_error("broker did not start: " + read_tail(broker.dir + "/broker.log", 2048));
}

}  // namespace

int free_port() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t length = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
  close(sock);
  return ntohs(addr.sin_port);
}

bool can_connect(int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(sock);
  return ok;
}

Broker make_broker(const std::string& dir, const std::string& username, const std::string& password) {
  Broker broker;
  broker.dir = dir;
  broker.port = free_port();
  broker.username = username;
  broker.password = password;
  return broker;
}

void start_broker(Broker& broker, const std::string& extra_config) {
  std::string conf = broker.dir + "/mosquitto.conf";
  std::string text = "listener " + std::to_string(broker.port) + (broker.bind.empty() ? "" : " " + broker.bind) +
                     "\npersistence false\n";
  if (geteuid() == 0) text += "user root\n";
  if (broker.username.empty()) {
    text += "allow_anonymous true\n";
  } else {
    write_password_file(broker);
    text += "allow_anonymous false\npassword_file " + broker.dir + "/passwd\n";
  }
  write_file(conf, text + extra_config, 0600);
  broker.pid = spawn({"mosquitto", "-c", conf}, broker.dir, environment_with({}), broker.dir + "/broker.log",
                     broker.dir + "/broker.log");
  wait_listening(broker);
}

void start_broker_process(Broker& broker, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  broker.pid = spawn(argv, broker.dir, environment_with(env), broker.dir + "/broker.log", broker.dir + "/broker.log");
  wait_listening(broker);
}

void stop_broker(Broker& broker) {
  if (broker.pid <= 0) return;
  stop_process(broker.pid, SIGTERM, kBrokerStop);
  broker.pid = -1;
}

void kill_broker(Broker& broker) {
  if (broker.pid <= 0) return;
  stop_process(broker.pid, SIGKILL, kBrokerStop);
  broker.pid = -1;
}

void change_broker_password(Broker& broker, const std::string& password) {
  broker.password = password;
  write_password_file(broker);
  kill(broker.pid, SIGHUP);
}

SilentPort::SilentPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 0) != 0)
    fail("silent port");
  socklen_t length = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  for (int i = 0; i < kFillers; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress or queued
    fillers_.push_back(filler);
  }
}

void SilentPort::release() {
  for (int filler : fillers_) close(filler);
  fillers_.clear();
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

}  // namespace kit
