// The test kit's ground floor: the monotonic clock and bounded waits, files
// and scratch directories, child processes and what /proc tells about them.
// The tests, the benchmarks and the simulator's tests all start processes here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kit {

using namespace std::chrono_literals;

// CLOCK_MONOTONIC in ns: the clock of the GPIO stand-in's trace.
int64_t now_ns();
void sleep_until_ns(int64_t deadline);
void sleep_ms(int ms);
// Polls condition every poll until it holds or timeout passes; true when it held.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s,
              std::chrono::milliseconds poll = 10ms);

// A fresh directory under the system's temporary directory, removed at exit
// (unless BOATD_KEEP_SCRATCH is set).
std::string scratch_dir(const std::string& name);
// base/name, emptied first if it exists; kept.
std::string fresh_dir(const std::string& base, const std::string& name);
std::string read_file(const std::string& path);
// At most the last bytes of the file.
std::string read_tail(const std::string& path, size_t bytes);
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600);
// Size in bytes, 0 for a file that does not exist.
off_t file_size(const std::string& path);

// This process's environment with the "NAME=value" entries set: each replaces
// an entry of the same name, so what the caller gives is what the child sees.
std::vector<std::string> environment_with(const std::vector<std::string>& entries);

// Starts argv[0] (looked up in PATH) in dir with env, standard input from
// /dev/null, standard output and error appended to the files out and err, in
// a process group of its own, with every signal at its default action and
// none blocked. It ends with the thread that started it however
// that ends (SIGKILL as its parent-death signal): start processes from the
// program's main thread, whose end is the program's.
pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
            const std::string& out, const std::string& err);
// True once the process has ended (it is left for wait_exit to reap).
bool exited(pid_t pid);
// Waits up to timeout; the exit status, 128+signal, or -1 while it still runs.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout);
// Sends sig (none for 0), waits up to timeout, then SIGKILL; the status as wait_exit.
int stop_process(pid_t pid, int sig, std::chrono::milliseconds timeout);

// CPU time of all the process's threads so far, in ns; -1 when it is gone.
int64_t cpu_ns(pid_t pid);
double cpu_seconds(pid_t pid);
// Resident memory now (VmRSS) and at its peak (VmHWM), in KiB; -1 when gone.
long rss_kib(pid_t pid);
long peak_rss_kib(pid_t pid);
// True once the process's main thread blocks both SIGINT and SIGTERM.
bool blocks_stop_signals(pid_t pid);
// One line per thread of the process, for a failure's message: its id, name,
// state, the kernel function it waits in (wchan), its system call
// (/proc/PID/task/TID/syscall) and its CPU time so far in ms.
std::string thread_states(pid_t pid);

}  // namespace kit
