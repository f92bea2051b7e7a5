// End-to-end test helpers: a real mosquitto broker, boatd as a process, a
// pseudo-terminal for the GNSS port, and bounded waits.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

struct LibInit {
  LibInit() { mosquitto_lib_init(); }
};
LibInit gLibInit;

std::vector<std::string> gScratchDirs;
struct ScratchCleanup {
  ~ScratchCleanup() {
    if (std::getenv("BOATD_KEEP_SCRATCH") != nullptr) return;
    for (const auto& dir : gScratchDirs) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
} gScratchCleanup;

// The file execvp would run for name, found before the fork: the child runs
// only async-signal-safe calls.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  errno = ENOENT;
  fail("spawn " + name);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
            const std::string& out, const std::string& err) {
  std::string program = find_program(argv[0]);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int report[2];  // the child's errno when it could not start the program
  if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // A new process group, so a test's Ctrl-C or a signal to the test reaches only the test.
    setpgid(0, 0);
    // Ends with the test however the test ends, SIGKILL included (and, through
    // the emulator, boatd under qemu-user with it). The signal comes when the
    // thread that forked ends: the tests start their processes on their main thread.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the test ended before the line above
    int error = 0;
    int in = open("/dev/null", O_RDONLY);
    int to_out = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int to_err = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || to_out < 0 || to_err < 0 || dup2(in, 0) < 0 || dup2(to_out, 1) < 0 || dup2(to_err, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      error = errno;
    } else {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), args.data(), envp.data());
      error = errno;
    }
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    errno = error;
    fail("spawn " + argv[0]);
  }
  return pid;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

// Waits for pid up to timeout; the exit status, 128+signal, or -1 if still running.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  int result = -1;
  wait_for(
      [&] {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return result;
}

bool can_connect(int port) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(sock);
  return ok;
}

void write_password_file(const Broker& broker) {
  std::string file = broker.dir + "/passwd";
  fs::remove(file);
  std::string command = "mosquitto_passwd -b -c '" + file + "' '" + broker.username + "' '" + broker.password + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  chmod(file.c_str(), 0600);
}

}  // namespace

std::string scratch_dir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("boatd-" + name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  gScratchDirs.push_back(pattern);
  return pattern;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int free_port() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t length = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
  close(sock);
  return ntohs(addr.sin_port);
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
  std::string text = "listener " + std::to_string(broker.port) + " 127.0.0.1\npersistence false\n";
  if (geteuid() == 0) text += "user root\n";
  if (broker.username.empty()) {
    text += "allow_anonymous true\n";
  } else {
    write_password_file(broker);
    text += "allow_anonymous false\npassword_file " + broker.dir + "/passwd\n";
  }
  write_file(conf, text + extra_config);
  broker.pid = spawn({"mosquitto", "-c", conf}, broker.dir, environment_with({}), broker.dir + "/broker.log",
                     broker.dir + "/broker.log");
  if (!wait_for([&] { return can_connect(broker.port); }, 10s)) throw std::runtime_error("broker did not start");
}

void start_broker_process(Broker& broker, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  broker.pid = spawn(argv, broker.dir, environment_with(env), broker.dir + "/broker.log", broker.dir + "/broker.log");
  if (!wait_for([&] { return can_connect(broker.port); }, 10s)) throw std::runtime_error("broker did not start");
}

void stop_broker(Broker& broker) {
  if (broker.pid <= 0) return;
  kill(broker.pid, SIGTERM);
  if (wait_exit(broker.pid, 10s) < 0) {
    kill(broker.pid, SIGKILL);
    wait_exit(broker.pid, 10s);
  }
  broker.pid = -1;
}

void kill_broker(Broker& broker) {
  if (broker.pid <= 0) return;
  kill(broker.pid, SIGKILL);
  wait_exit(broker.pid, 10s);
  broker.pid = -1;
}

void change_broker_password(Broker& broker, const std::string& password) {
  broker.password = password;
  write_password_file(broker);
  kill(broker.pid, SIGHUP);
}

void write_settings(const std::string& dir, const Broker& broker) {
  std::string text = "[broker]\nhost = 127.0.0.1\nport = " + std::to_string(broker.port) + "\n";
  if (!broker.username.empty()) text += "username = " + broker.username + "\npassword = " + broker.password + "\n";
  write_file(dir + "/boatd.conf", text, 0600);
}

Boatd start_boatd(const std::string& dir, const std::vector<std::string>& extra_env,
                  const std::vector<std::string>& args) {
  Boatd boatd;
  boatd.dir = dir;
  boatd.out_path = dir + "/stdout";
  boatd.err_path = dir + "/stderr";
  boatd.trace_path = dir + "/trace";
  std::vector<std::string> env = environment_with({"GPIO_SIM_TRACE=" + boatd.trace_path});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Cross-built, boatd_e2e runs through the emulator (BOATD_E2E_EMULATOR, words
  // split at blanks), as CTest runs the test programs.
  std::vector<std::string> argv;
  std::istringstream emulator(BOATD_E2E_EMULATOR);
  for (std::string word; emulator >> word;) argv.push_back(word);
  argv.push_back(BOATD_E2E_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  boatd.pid = spawn(argv, dir, env, boatd.out_path, boatd.err_path);
  return boatd;
}

int stop_boatd(Boatd& boatd, int sig, std::chrono::milliseconds timeout) {
  if (boatd.pid <= 0) return -1;
  if (sig != 0) kill(boatd.pid, sig);
  int status = wait_exit(boatd.pid, timeout);
  if (status < 0) {
    kill(boatd.pid, SIGKILL);
    wait_exit(boatd.pid, 10s);
  }
  boatd.pid = -1;
  return status;
}

bool running(const Boatd& boatd) {
  if (boatd.pid <= 0) return false;
  int status = 0;
  return waitpid(boatd.pid, &status, WNOHANG) == 0;
}

bool wait_ready(const Boatd& boatd, std::chrono::milliseconds timeout) {
  // Commands are taken once the monotonic clock's whole seconds pass start + 4,
  // at most 5 s after boatd's start. Its start comes before it connects, and
  // under an emulator it may come well after the spawn: count from the connect.
  if (!wait_for([&] { return boatd.out().find("Connected to broker\n") != std::string::npos; }, timeout)) return false;
  auto connected = std::chrono::steady_clock::now();
  return wait_for([&] { return std::chrono::steady_clock::now() - connected > 5500ms; }, 10s);
}

bool drives_again_after_reconnect(const Broker& broker, const Boatd& boatd, int mode, int val) {
  if (!wait_for([&] { return count_of(boatd.out(), "Connected to broker\n") == 2; }, 30s)) return false;
  Client client(broker);
  bool left = mode == 1 || mode == 3;
  std::string line = left ? "gLeftPwmPin pin:21 ,gLeftPwm:" + std::to_string(val) + "\n"
                          : "gRightPwmPin pin:2 ,gRightPwm:" + std::to_string(val) + "\n";
  return wait_for(
      [&] {
        client.publish(motor_command(mode, val));
        return contains(boatd.out(), line);
      },
      10s);
}

Pty open_pty(const std::string& dir) {
  Pty pty;
  int slave = -1;
  char name[256] = {};
  if (openpty(&pty.master, &slave, name, nullptr, nullptr) != 0) fail("openpty");
  close(slave);
  pty.slave_path = name;
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  fs::create_symlink(pty.slave_path, dir + "/gnss");
  return pty;
}

void write_pty(const Pty& pty, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(pty.master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail("write pty");
    }
    done += static_cast<size_t>(n);
  }
}

void close_pty(Pty& pty) {
  if (pty.master >= 0) close(pty.master);
  pty.master = -1;
}

Client::Client(const Broker& broker, const std::string& topic) : topic_(topic) {
  client_ = mosquitto_new(nullptr, true, this);
  if (client_ == nullptr) throw std::runtime_error("mosquitto_new");
  if (!broker.username.empty())
    mosquitto_username_pw_set(client_, broker.username.c_str(), broker.password.c_str());
  mosquitto_message_callback_set(client_, on_message_cb);
  // Connect and subscribe synchronously before the network thread runs, so
  // nothing published after the constructor returns is missed.
  if (mosquitto_connect(client_, "127.0.0.1", broker.port, 60) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("test client cannot connect");
  int mid = 0;
  mosquitto_subscribe(client_, &mid, topic_.c_str(), 0);
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
    static_cast<Client*>(self)->subscribed_.store(true);
  });
  mosquitto_loop_start(client_);
  if (!wait_for([&] { return subscribed_.load(); }, 10s)) throw std::runtime_error("test client not subscribed");
}

Client::~Client() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void Client::publish(const std::string& payload) {
  int rc = mosquitto_publish(client_, nullptr, topic_.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string("test client publish: ") + mosquitto_strerror(rc));
}

std::vector<std::string> Client::messages() {
  std::lock_guard lock(lock_);
  return messages_;
}

void Client::clear() {
  std::lock_guard lock(lock_);
  messages_.clear();
}

void Client::on_message_cb(mosquitto*, void* self, const ::mosquitto_message* message) {
  auto* client = static_cast<Client*>(self);
  std::lock_guard lock(client->lock_);
  client->messages_.emplace_back(static_cast<const char*>(message->payload), message->payloadlen);
}

std::vector<TraceLine> parse_trace(const std::string& text) {
  std::vector<TraceLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TraceLine entry;
    if (!(fields >> entry.ns >> entry.operation)) continue;
    long long arg = 0;
    while (fields >> arg) entry.args.push_back(arg);
    lines.push_back(std::move(entry));
  }
  return lines;
}

std::vector<long long> pwm_writes(const std::vector<TraceLine>& trace, int pin) {
  std::vector<long long> values;
  for (const auto& line : trace)
    if (line.operation == "pwmWrite" && line.args.size() == 2 && line.args[0] == pin) values.push_back(line.args[1]);
  return values;
}

bool one_window(const std::vector<long long>& writes, long long value) {
  constexpr long long kDriveWindowTicks = 200;
  long long driven = std::count(writes.begin(), writes.end(), value);
  return !writes.empty() && writes.back() == 0 && (driven == kDriveWindowTicks || driven == kDriveWindowTicks - 1);
}

Boat::~Boat() {
  if (boatd.pid > 0) stop_boatd(boatd, SIGKILL);
  stop_broker(broker);
}

void Boat::start(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  if (broker.pid <= 0) start_broker(broker);
  write_settings(dir, broker);
  boatd = start_boatd(dir, env, args);
}

std::vector<TraceLine> Boat::trace() const { return parse_trace(boatd.trace()); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string motor_command(int mode, int val) {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":)" + std::to_string(mode) +
         R"(,"val":)" + std::to_string(val) + "}]}}}";
}

std::string pin_command(int pin, int val) {
  return R"({"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":)" + std::to_string(pin) +
         R"(,"val":)" + std::to_string(val) + "}]}}}";
}

}  // namespace harness

// --- Fault injection and load helpers.
namespace harness {

namespace {

std::string proc_file(pid_t pid, const char* name) { return read_file("/proc/" + std::to_string(pid) + "/" + name); }

// The value of a "Name:\tvalue" line of /proc/<pid>/status, or "".
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(proc_file(pid, "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

}  // namespace

double cpu_seconds(pid_t pid) {
  std::string stat = proc_file(pid, "stat");
  // The command name, in parentheses, may hold blanks: fields count from after it.
  size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stoll(field);
    if (number == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::string value = status_field(pid, "VmRSS");
  return value.empty() ? -1 : std::stol(value);
}

bool blocks_stop_signals(pid_t pid) {
  std::string mask = status_field(pid, "SigBlk");
  if (mask.empty()) return false;
  unsigned long long blocked = std::stoull(mask, nullptr, 16);
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  return (blocked & bit(SIGINT)) != 0 && (blocked & bit(SIGTERM)) != 0;
}

std::string read_tail(const std::string& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::streamoff size = in.tellg();
  std::streamoff from = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes));
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

SilentPort::SilentPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

}  // namespace harness
