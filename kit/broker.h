// A real mosquitto broker for the tests and the benchmarks, free ports, and a
// port whose connects hang.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kit {

// A TCP port on 127.0.0.1 that nothing listens on at the moment, and that no
// other process of the kit (another test, a benchmark) is given while this one runs.
int free_port();
// A listening TCP socket on 127.0.0.1:port, for a stand-in server of a test;
// throws std::runtime_error naming what of it failed.
int listen_on_loopback(int port);
// True when a TCP connect to 127.0.0.1:port succeeds.
bool can_connect(int port);

// mosquitto on port. With a user name it takes only that user and password;
// without, anyone. bind: the address it listens on, empty for every address
// of its network namespace.
struct Broker {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
  std::string username;
  std::string password;
  std::string bind = "127.0.0.1";
};
Broker make_broker(const std::string& dir, const std::string& username = "boat",
                   const std::string& password = "s3cret-Pa55");
// Writes dir/mosquitto.conf and starts it; returns once it listens.
// extra_config: more lines for its configuration file.
void start_broker(Broker& broker, const std::string& extra_config = "");
// Starts another broker program (argv, in broker.dir, its output in
// broker.dir/broker.log, env set) and waits until it listens on broker.port.
void start_broker_process(Broker& broker, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});
void stop_broker(Broker& broker);  // SIGTERM, then waits (SIGKILL only when it hangs)
void kill_broker(Broker& broker);  // SIGKILL
// Rewrites the password file with a new password, then SIGHUP so it reloads.
void change_broker_password(Broker& broker, const std::string& password);

// A port whose connects hang, as to a broker whose host drops them, until
// released: it listens, but nothing accepts and its accept queue is full, so
// the kernel drops every connection request. Released, it is closed: the
// connect's next try is refused.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort() { release(); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }
  void release();

 private:
  static constexpr int kFillers = 8;  // well past what a backlog of 0 queues
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kit
