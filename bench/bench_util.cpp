// Benchmark helpers: clock, processes, broker, pseudo-terminal, statistics.
#include "bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Runs other programs for the benchmarks, measures them and reduces the samples to statistics. A
// started process is entered in a shared list and leaves it when its exit is collected, so cleanup
// after a failure reaches whatever is left. Time-outs are deadlines on the monotonic clock, and
// one polling loop serves both the wait for an exit and the wait for the broker's port. Set-up
// failures throw, while the readers of process state answer with a fallback value when a process
// is gone. The list has no lock, so starting and reaping belong on one thread.
extern char** environ;

namespace bench {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must follow the failed call directly; spawn fills errno by hand first.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Spawned and not yet reaped.
std::vector<pid_t> gChildren;

// Must follow every successful reap: the kernel may reuse the pid, and kill_children would then
// signal an unrelated process.
void forget_child(pid_t pid) { gChildren.erase(std::remove(gChildren.begin(), gChildren.end(), pid), gChildren.end()); }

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

// Value at fraction q of a sorted sample, nearest rank.
double nearest_rank(const std::vector<double>& sorted, double q) {
  // For 10 values, q = 0.99 gives ceil(9.9) = 10, the last value, and q = 0.5 gives rank 5, the
  // lower of the middle two. The clamp lifts rank 0 to 1 when q is 0; the sample must not be
  // empty.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void sleep_until_ns(int64_t deadline) {
  timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
  // The deadline is absolute, so a sleep broken by a signal resumes towards the same instant
  // without drift. A deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void sleep_ms(int ms) { sleep_until_ns(now_ns() + int64_t{ms} * 1'000'000); }

// The condition is tested before the clock, so it runs at least once even with a zero time-out,
// and once more after the last sleep. The wait can overrun by about poll_ms plus the time the
// condition takes.
bool wait_for(const std::function<bool()>& condition, int timeout_ms, int poll_ms) {
  int64_t deadline = now_ns() + int64_t{timeout_ms} * 1'000'000;
  for (;;) {
    if (condition()) return true;
    if (now_ns() >= deadline) return false;
    sleep_ms(poll_ms);
  }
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
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // The stream is closed by now. chmod sets the exact mode, whatever the umask or an existing
  // file's mode.
  chmod(path.c_str(), mode);
}

off_t file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

std::string fresh_dir(const std::string& base, const std::string& name) {
  fs::path dir = fs::path(base) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& out,
            const std::string& err, const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order added: both files are opened before the directory change, so
  // relative paths count from the caller's directory. O_APPEND lets both streams share one file,
  // as the broker's log does, without overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Through setpriv, so that the child ends with this process however it ends
  // (a stage's time-out included): SIGKILL is its parent-death signal.
  std::vector<std::string> command{"setpriv", "--pdeathsig", "KILL", "--"};
  // setpriv replaces itself with the program, so the pid returned below is the program's own.
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  // The name is compared with its "=", so PATH=... replaces PATH but leaves PATHEXTRA alone.
  auto overridden = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!overridden(*entry)) env.emplace_back(*entry);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken only once env is complete, because a growing vector moves its strings.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own keeps a Ctrl-C at the terminal from reaching the child. The empty mask
  // keeps signals blocked in the caller from staying blocked there, SIGTERM for one.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  // posix_spawnp returns its error instead of setting errno, hence the copy before fail.
  int error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    errno = error;
    fail("spawn " + argv[0]);
  }
  gChildren.push_back(pid);
  return pid;
}

bool exited(pid_t pid) {
  siginfo_t info{};
  // waitid also returns 0 when nothing has ended yet; si_pid then stays 0, which the comparison
  // catches.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int wait_exit(pid_t pid, int timeout_ms) {
  int result = -1;
  wait_for(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        forget_child(pid);
        return true;
      },
      timeout_ms, 2);
  return result;
}

int stop_process(pid_t pid, int sig, int timeout_ms) {
  // kill would take 0 or a negative pid as a group of processes. stop_broker leaves -1 behind, so
  // stopping twice ends here.
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = wait_exit(pid, timeout_ms);
  if (status < 0) {
    kill(pid, SIGKILL);
    wait_exit(pid, 10'000);
  }
  // Still -1 if SIGKILL was needed, which tells the caller that the process did not end in time.
  return status;
}

void kill_children() {
  // Loops over a copy, since each reaped child is erased from gChildren meanwhile.
  for (pid_t pid : std::vector<pid_t>(gChildren)) stop_process(pid, SIGKILL, 5'000);
}

int64_t cpu_ns(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  int64_t total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // First field of schedstat: time spent on the CPU, in ns.
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    long long ns = 0;
    // A thread that ends between the listing and the read adds nothing.
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks before the number and stops at the unit after it.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int free_port() {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname then reads back. Closing the
  // socket gives up the claim, so the caller should listen on it soon.
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  socklen_t length = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
  close(sock);
  return ntohs(addr.sin_port);
}

Broker start_broker(const std::string& dir, const std::string& bind, const std::string& extra) {
  Broker broker;
  broker.dir = dir;
  broker.port = free_port();
  // mosquitto drops a QoS 0 message for a subscriber whose outgoing queue
  // holds max_queued_messages (1000 by default) or max_queued_bytes: both
  // unlimited here, so a consumer that falls behind gets every command late
  // rather than losing some.
  std::string conf = "listener " + std::to_string(broker.port) + (bind.empty() ? "" : " " + bind) +
                     "\n"
                     "allow_anonymous true\n"
                     "persistence false\n"
                     "max_queued_messages 0\n"
                     "max_queued_bytes 0\n";
  // Started as root, mosquitto would otherwise switch to an unprivileged user.
  if (geteuid() == 0) conf += "user root\n";
  conf += extra;
  write_file(dir + "/mosquitto.conf", conf);
  broker.pid = spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir, dir + "/broker.log", dir + "/broker.log");
  if (!wait_for([&] { return can_connect(broker.port); }, 10'000)) throw std::runtime_error("broker did not start");
  return broker;
}

void stop_broker(Broker& broker) {
  stop_process(broker.pid, SIGTERM, 10'000);
  broker.pid = -1;
}

Pty open_pty(const std::string& link_path) {
  Pty pty;
  char name[256] = {};
  if (openpty(&pty.master, &pty.slave, name, nullptr, nullptr) != 0) fail("openpty");
  // Without close-on-exec, spawned children would inherit both ends and keep the terminal open.
  fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
  fcntl(pty.master, F_SETFD, FD_CLOEXEC);
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  pty.slave_path = name;
  // create_symlink fails on an existing name; remove takes away the link itself, not its target.
  fs::remove(link_path);
  fs::create_symlink(pty.slave_path, link_path);
  return pty;
}

void close_pty(Pty& pty) {
  if (pty.master >= 0) close(pty.master);
  if (pty.slave >= 0) close(pty.slave);
  pty.master = pty.slave = -1;
}

Summary summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.min = values.front();
  s.max = values.back();
  s.median = nearest_rank(values, 0.5);
  s.p99 = nearest_rank(values, 0.99);
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(values.size());
  return s;
}

// Four values get the fractions 0.75, 0.5, 0.25 and 0.125: the last would be 0, which a log axis
// cannot show, so it becomes 0.5 / 4. An empty sample leaves an empty file.
void write_tail(const std::string& path, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::ofstream out(path);
  const double n = static_cast<double>(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Fraction of the sample above this value; the last point stays on a log axis.
    double above = std::max((n - static_cast<double>(i) - 1) / n, 0.5 / n);
    out << values[i] << ' ' << above << '\n';
  }
}

}  // namespace bench
