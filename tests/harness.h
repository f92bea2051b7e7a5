// End-to-end test helpers: a real mosquitto broker, boatd as a process, a
// pseudo-terminal for the GNSS port, and bounded waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace harness {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed at exit.
std::string scratch_dir(const std::string& name);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600);
// Waits until condition() holds or the timeout passes; true when it held.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);
// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int free_port();

// Starts argv[0] (looked up in PATH) in dir with env, its standard output and
// error appended to the files out and err, in a process group of its own. It
// ends with the test's process however that ends (SIGKILL as its parent-death
// signal): call it from the test's main thread, whose end is what counts.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
            const std::string& out, const std::string& err);
// This process's environment with the "NAME=value" entries added.
std::vector<std::string> environment_with(const std::vector<std::string>& extra);

// mosquitto on 127.0.0.1. With a user name it takes only that user and password.
struct Broker {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
  std::string username;
  std::string password;
};
Broker make_broker(const std::string& dir, const std::string& username = "boat",
                   const std::string& password = "s3cret-Pa55");
// Waits until it listens; extra_config: more lines for its configuration file.
void start_broker(Broker& broker, const std::string& extra_config = "");
// Starts another broker program (argv, in broker.dir, its output in
// broker.dir/broker.log, env added) and waits until it listens on broker.port.
void start_broker_process(Broker& broker, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});
void stop_broker(Broker& broker);   // SIGKILL-free: SIGTERM, then waits
void kill_broker(Broker& broker);   // SIGKILL
// Rewrites the password file with a new password, then SIGHUP so it reloads.
void change_broker_password(Broker& broker, const std::string& password);

// boatd_e2e run with its scratch directory as working directory, where it
// finds boatd.conf and the GNSS device link "gnss".
struct Boatd {
  std::string dir;
  pid_t pid = -1;
  std::string out_path, err_path, trace_path;
  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }
  std::string trace() const { return read_file(trace_path); }
};
// Writes dir/boatd.conf for the broker, mode 0600.
void write_settings(const std::string& dir, const Broker& broker);
// extra_env: "NAME=value" entries added to the environment.
// args: command-line arguments, which boatd ignores.
Boatd start_boatd(const std::string& dir, const std::vector<std::string>& extra_env = {},
                  const std::vector<std::string>& args = {});
// Sends sig (if not 0) and waits up to timeout; the exit status, 128+signal
// when killed by one, or -1 when it did not end (it is then killed).
int stop_boatd(Boatd& boatd, int sig, std::chrono::milliseconds timeout = 20s);
bool running(const Boatd& boatd);
// Waits until boatd's quiet period after start is over and it is subscribed.
bool wait_ready(const Boatd& boatd, std::chrono::milliseconds timeout = 20s);

// A pseudo-terminal whose slave stands in for the GNSS port: dir/gnss links to it.
struct Pty {
  int master = -1;
  std::string slave_path;
};
Pty open_pty(const std::string& dir);
void write_pty(const Pty& pty, const std::string& bytes);
void close_pty(Pty& pty);

// A libmosquitto client of the test's own, subscribed to the topic, which it
// also publishes on.
class Client {
 public:
  explicit Client(const Broker& broker, const std::string& topic = "controlship/02");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void publish(const std::string& payload);
  std::vector<std::string> messages();  // received so far, in order
  void clear();

 private:
  static void on_message_cb(mosquitto*, void*, const ::mosquitto_message*);
  mosquitto* client_ = nullptr;
  std::string topic_;
  std::atomic<bool> subscribed_{false};
  std::mutex lock_;
  std::vector<std::string> messages_;
};

// One line of the GPIO stand-in's trace.
struct TraceLine {
  long long ns = 0;
  std::string operation;
  std::vector<long long> args;
};
std::vector<TraceLine> parse_trace(const std::string& text);
// The PWM values written to pin, in order.
std::vector<long long> pwm_writes(const std::vector<TraceLine>& trace, int pin);
// True once writes hold one drive window of value and end at 0: 200 ticks,
// or 199 when a tick fell between the handler's counter reset and its level
// store, which writes the level before it once.
bool one_window(const std::vector<long long>& writes, long long value);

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

// A JSON motor command with one element.
std::string motor_command(int mode, int val);
std::string pin_command(int pin, int val);

// After its broker was restarted: true once boatd has connected a second time
// and carries out a motor command again. Its subscription may land just after
// the connect line, so the command goes again until its console line appears.
bool drives_again_after_reconnect(const Broker& broker, const Boatd& boatd, int mode, int val);

}  // namespace harness

// --- Fault injection and load: what /proc tells about a process, a broker
// with extra configuration, and a cheap look at the end of a large log.
namespace harness {

// CPU time (user + system) the process has used so far, in seconds; -1 when it is gone.
double cpu_seconds(pid_t pid);
// Resident memory in KiB; -1 when the process is gone.
long rss_kib(pid_t pid);
// True once the process's main thread blocks both SIGINT and SIGTERM: from
// then on boatd takes them on its stop thread.
bool blocks_stop_signals(pid_t pid);
// At most the last bytes of the file.
std::string read_tail(const std::string& path, size_t bytes);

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

}  // namespace harness
