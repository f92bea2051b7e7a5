// A real mosquitto broker, free ports, a port whose connects hang.
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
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

// The inodes of the sockets listening on port in pid's network namespace.
std::set<std::string> listening_inodes(pid_t pid, int port) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, local_port) == 0)
        inodes.insert(inode);
    }
  }
  return inodes;
}

// True when pid itself listens on port, not some other process.
bool listens_on(pid_t pid, int port) {
  std::set<std::string> inodes = listening_inodes(pid, port);
  if (inodes.empty()) return false;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.size() > 9 && target.compare(0, 8, "socket:[") == 0 &&
        inodes.count(target.substr(8, target.size() - 9)) > 0)
      return true;
  }
  return false;
}

// Another process on the broker's port would take boatd's connection as if it
// were this broker: wait for this one's own listening socket.
void wait_listening(const Broker& broker) {
  if (!wait_for([&] { return listens_on(broker.pid, broker.port) || exited(broker.pid); }, kBrokerStart) ||
      !listens_on(broker.pid, broker.port))
    throw std::runtime_error("broker did not start on port " + std::to_string(broker.port) + ": " +
                             read_tail(broker.dir + "/broker.log", 2048));
}

// Holds the port for this process's lifetime against every other process that
// takes its ports here: a lock on a file named after it, which the kernel drops
// when the process ends. False when another process holds it.
bool reserve(int port) {
  namespace fs = std::filesystem;
  static const std::string dir = (fs::temp_directory_path() / "boatd-kit-ports").string();
  std::error_code error;
  if (fs::create_directory(dir, error))  // shared, as the temporary directory is, by every user's tests
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, error);
  int lock = open((dir + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) fail("port reservation in " + dir);
  if (flock(lock, LOCK_EX | LOCK_NB) == 0) return true;  // kept open: held until this process ends
  close(lock);
  return false;
}

}  // namespace

int listen_on_loopback(int port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, SOMAXCONN) != 0) {
    std::string why = std::string("listen on 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
    close(listener);
    throw std::runtime_error(why);
  }
  return listener;
}

int free_port() {
  for (;;) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t length = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
    int port = ntohs(addr.sin_port);
    // Reserved while the kernel still holds it, so no other test is handed it meanwhile.
    bool mine = reserve(port);
    close(sock);
    if (mine) return port;
  }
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
