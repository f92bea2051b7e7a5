// The test kit's ground floor: clock, waits, files, processes, /proc.
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "clock.h"

// Starts child processes, waits for them and reads their state from /proc, beside the file and
// timing helpers that tests need. A pid from spawn goes to exited, which only looks, and to
// wait_exit or stop_process, which reap it; the /proc readers are for a pid not yet reaped.
// wait_exit polls through wait_for, whose deadline is on the clock of now_ns. Directories made by
// scratch_dir are remembered in gScratchDirs and removed when the program exits normally.
extern char** environ;

namespace kit {

namespace fs = std::filesystem;

namespace {

// Reads errno, so call it straight after the failing call, or set errno first as find_program and
// spawn do.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Defined before gScratchCleanup: statics of one unit are destroyed in reverse order, so the list
// still exists when the cleanup walks it.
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

// The file execve is to run for name, found before the fork: the child runs
// only async-signal-safe calls.
std::string find_program(const std::string& name) {
  // A name with a slash skips the PATH search. A relative one is resolved by execve after the
  // child's chdir, so against the child's directory.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // The failed access calls may have left another errno; the message is to say that the program
  // was not found.
  errno = ENOENT;
  fail("spawn " + name);
}

std::string proc_file(pid_t pid, const std::string& name) {
  return read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status, or "".
std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(proc_file(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

long status_kib(pid_t pid, const std::string& name) {
  std::string value = status_field(pid, name);
  // stol skips the leading tab and blanks and stops at the unit: "\t  1234 kB" gives 1234. A
  // missing field, as when the process is gone, gives -1.
  return value.empty() ? -1 : std::stol(value);
}

}  // namespace

int64_t now_ns() { return monotonic_ns(); }

void sleep_until_ns(int64_t deadline) {
  timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
  // The deadline is absolute, so a sleep interrupted by a signal resumes without growing longer,
  // and a deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void sleep_ms(int ms) { sleep_until_ns(now_ns() + int64_t{ms} * 1'000'000); }

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
              std::chrono::milliseconds poll) {
  const int64_t deadline = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  for (;;) {
    // Tested before the deadline is, so the condition runs at least once even with a zero timeout,
    // and once more after the last sleep. With a timeout of 100 ms and a poll of 30 ms, a quick
    // condition is tried at about 0, 30, 60, 90 and 120 ms.
    if (condition()) return true;
    if (now_ns() >= deadline) return false;
    sleep_ms(static_cast<int>(poll.count()));
  }
}

std::string scratch_dir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("boatd-" + name + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  gScratchDirs.push_back(pattern);
  return pattern;
}

std::string fresh_dir(const std::string& base, const std::string& name) {
  fs::path dir = fs::path(base) / name;
  // Whatever an earlier use left under this name is deleted, so pass only a directory whose
  // contents may go.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Streams to the end instead of asking for the size first, since /proc files report a size of 0.
  // A file that cannot be opened gives "".
  text << in.rdbuf();
  return text.str();
}

std::string read_tail(const std::string& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::streamoff size = in.tellg();
  // For a 10000-byte file and bytes = 3000 this starts at 7000; a file shorter than bytes is read
  // from 0. The text may begin in the middle of a line.
  std::streamoff from = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes));
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps only what was really read, should the file have shrunk since its size was taken.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // Set explicitly, so the umask does not alter the mode and a file that already existed gets it
  // too.
  chmod(path.c_str(), mode);
}

off_t file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
  // The name keeps its "=", so entries are to be NAME=value. With A=1 and B=2 inherited, the
  // entries B=3 and B=4 give A=1 and B=4.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string name = name_of(*entry);
    bool replaced =
        std::any_of(entries.begin(), entries.end(), [&](const std::string& given) { return name_of(given) == name; });
    if (!replaced) env.emplace_back(*entry);
  }
  // A name given twice: the later one counts.
  for (size_t i = 0; i < entries.size(); ++i) {
    bool later = std::any_of(entries.begin() + static_cast<long>(i) + 1, entries.end(),
                             [&](const std::string& given) { return name_of(given) == name_of(entries[i]); });
    if (!later) env.push_back(entries[i]);
  }
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env,
            const std::string& out, const std::string& err) {
  std::string program = find_program(argv.at(0));
  std::vector<char*> args;
  // The arrays point into the caller's strings and are built before the fork, so the child
  // allocates nothing.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int report[2];  // the child's errno when it could not start the program
  // Close-on-exec carries the result: a successful execve closes the child's write end and the
  // parent reads end of file, while a failure arrives as an errno.
  if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // A new process group, so a Ctrl-C or a signal to the caller reaches only the caller.
    setpgid(0, 0);
    // Ends with the caller however it ends, SIGKILL included (and, through an
    // emulator, the emulated program with it). The signal comes when the
    // thread that forked ends: processes are started on the main thread.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the caller ended before the line above
    int error = 0;
    int in = open("/dev/null", O_RDONLY);
    // Appending lets a restarted process continue its log, and lets out and err name the same
    // file, as spawn_node does, without overwriting each other. Both are opened before the chdir,
    // so relative paths start from the caller's directory.
    int to_out = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int to_err = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || to_out < 0 || to_err < 0 || dup2(in, 0) < 0 || dup2(to_out, 1) < 0 || dup2(to_err, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      error = errno;
    } else {
      // Every signal at its default and none blocked, as the service starts
      // boatd, whatever the test runner inherited (nohup's SIGHUP ignored).
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), args.data(), envp.data());
      error = errno;
    }
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    // _exit runs no static destructors: exit would run gScratchCleanup in the child and delete the
    // caller's scratch directories.
    _exit(127);
  }
  // The parent's own write end must go first, or the read below would never see end of file. That
  // read holds spawn back until the program has been started or has failed to.
  close(report[1]);
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    // Reaps the failed child, since the caller never gets its pid. errno is set only afterwards,
    // as waitpid and close may change it.
    waitpid(pid, nullptr, 0);
    errno = error;
    fail("spawn " + argv[0]);
  }
  return pid;
}

bool exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped, so wait_exit can still fetch its status. With WNOHANG,
  // waitid also succeeds when nothing has ended, leaving si_pid at 0, hence the comparison. Ask
  // before reaping: afterwards waitid fails and the answer is false.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  int result = -1;
  wait_for(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        // A death by signal is told as a shell does: SIGKILL (9) gives 137. The -1 set above
        // remains when the timeout passes first.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout, 2ms);
  return result;
}

int stop_process(pid_t pid, int sig, std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  // With sig 0 nothing is sent: stop_cluster signals all its nodes first, then waits here for
  // each.
  if (sig != 0) kill(pid, sig);
  int status = wait_exit(pid, timeout);
  // The process outlasted the timeout: it is killed and reaped, yet the caller still gets -1,
  // which tells a forced end from one in time.
  if (status < 0) {
    kill(pid, SIGKILL);
    wait_exit(pid, 10s);
  }
  return status;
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
    // A thread that ended after the listing has no file to read and adds nothing.
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

double cpu_seconds(pid_t pid) {
  int64_t ns = cpu_ns(pid);
  return ns < 0 ? -1 : static_cast<double>(ns) / 1e9;
}

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }
long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

bool blocks_stop_signals(pid_t pid) {
  std::string mask = status_field(pid, "SigBlk");
  if (mask.empty()) return false;
  unsigned long long blocked = std::stoull(mask, nullptr, 16);
  // Signal n is bit n - 1 of the hexadecimal mask: SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000,
  // so a mask of 4002 has both blocked.
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  return (blocked & bit(SIGINT)) != 0 && (blocked & bit(SIGTERM)) != 0;
}

std::string thread_states(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return "(no threads: process gone)\n";
  std::string lines;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = tasks + "/" + entry->d_name;
    std::string stat = read_file(task + "/stat");
    // pid (comm) state ...: the name may hold blanks, so split after its ")".
    size_t close = stat.rfind(')');
    std::string name = close == std::string::npos ? "?" : stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    // Skips the ")" and the blank after it, so fields[0] is the state, the third field of stat.
    std::istringstream rest(close == std::string::npos ? "" : stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    long long cpu_ms = -1;
    // fields[11] and fields[12] are user and system time in clock ticks: 250 + 50 ticks at 100 a
    // second make 3000 ms. It stays -1 when the thread ended before its stat was read.
    if (fields.size() > 12) cpu_ms = (std::stoll(fields[11]) + std::stoll(fields[12])) * 1000 / sysconf(_SC_CLK_TCK);
    std::string syscall = read_file(task + "/syscall");
    // The newline would break the rule of one line for each thread.
    if (!syscall.empty() && syscall.back() == '\n') syscall.pop_back();
    lines += std::string(entry->d_name) + " " + name + " " + (fields.empty() ? "?" : fields[0]) +
             " wchan=" + read_file(task + "/wchan") + " syscall=" + syscall + " cpu=" + std::to_string(cpu_ms) + "ms\n";
  }
  closedir(dir);
  return lines;
}

}  // namespace kit
