// Benchmark helpers: the monotonic clock, child processes and what the kernel
// tells about them, a mosquitto broker on loopback, a pseudo-terminal, statistics.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC, the clock of the GPIO stand-in's trace.
int64_t now_ns();
void sleep_until_ns(int64_t deadline);
void sleep_ms(int ms);
// Polls condition every poll_ms until it holds or timeout_ms pass; true when it held.
bool wait_for(const std::function<bool()>& condition, int timeout_ms, int poll_ms = 5);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644);
// Size in bytes, 0 for a file that does not exist.
off_t file_size(const std::string& path);
// A fresh directory: base/name, emptied first if it exists.
std::string fresh_dir(const std::string& base, const std::string& name);

// Starts argv[0] (looked up in PATH) in dir, stdin from /dev/null, stdout and
// stderr appended to the given files, in a process group of its own, with
// the caller's environment where extra_env ("NAME=value") overrides it.
// Throws on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& out,
            const std::string& err, const std::vector<std::string>& extra_env = {});
// True once the process has ended (it is left for wait_exit to reap).
bool exited(pid_t pid);
// Waits up to timeout_ms; the exit status, 128+signal, or -1 while it still runs.
int wait_exit(pid_t pid, int timeout_ms);
// Sends sig, waits up to timeout_ms, then SIGKILL; the exit status as wait_exit.
int stop_process(pid_t pid, int sig, int timeout_ms);
// Kills every process spawned here that has not been waited for: after a failure.
void kill_children();

// CPU time of all threads of a process so far, from /proc (ns); -1 when gone.
int64_t cpu_ns(pid_t pid);
// Peak resident set (VmHWM) of a live process, in KiB; -1 when gone.
long peak_rss_kib(pid_t pid);

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int free_port();

// mosquitto on 127.0.0.1, anonymous, configured so that it drops no message
// however far a subscriber falls behind (see start_broker).
struct Broker {
  std::string dir;
  int port = 0;
  pid_t pid = -1;
};
// bind: the address it listens on; empty for every address of its network
// namespace. extra: more lines for its configuration.
Broker start_broker(const std::string& dir, const std::string& bind = "127.0.0.1", const std::string& extra = "");
void stop_broker(Broker& broker);

// A pseudo-terminal; the slave stands in for the GNSS port, linked as link_path.
struct Pty {
  int master = -1;  // non-blocking
  int slave = -1;   // held open, so the port's settings last between boatd runs
  std::string slave_path;
};
Pty open_pty(const std::string& link_path);
void close_pty(Pty& pty);

// Order statistics of a sample; zeros for an empty one.
struct Summary {
  size_t count = 0;
  double min = 0, median = 0, p99 = 0, max = 0, mean = 0;
};
Summary summarize(std::vector<double> values);
// Writes "value fraction-above" lines, sorted, for a tail plot.
void write_tail(const std::string& path, std::vector<double> values);

}  // namespace bench
