// The limit for boatd's pacing on this machine: two threads that each sleep
// 1 ms (one relative nanosleep) and note the time, nothing else.
//   bare_loop SECONDS OUT_FILE [--slack NS] [--fifo PRIORITY]
// OUT_FILE gets one line per tick: "<thread> <CLOCK_MONOTONIC ns>".
// --slack sets each thread's timer slack (Linux's default is 50 us);
// --fifo runs both threads under SCHED_FIFO. Exit status 3: not permitted.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int kThreads = 2;
constexpr long kTickNs = 1'000'000;
constexpr int kTicksPerSecond = 1000;

long gSlackNs = -1;  // -1: leave the default
int gFifoPriority = 0;
long long gDeadlineNs = 0;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Ticks {
  std::vector<long long> ns;
  bool permitted = true;
};

void* tick_loop(void* arg) {
  auto* ticks = static_cast<Ticks*>(arg);
  if (gSlackNs >= 0) prctl(PR_SET_TIMERSLACK, gSlackNs, 0, 0, 0);
  if (gFifoPriority > 0) {
    sched_param param{};
    param.sched_priority = gFifoPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      ticks->permitted = false;
      return nullptr;
    }
  }
  const timespec tick{0, kTickNs};
  for (;;) {
    nanosleep(&tick, nullptr);
    long long now = monotonic_ns();
    if (now >= gDeadlineNs) break;
    ticks->ns.push_back(now);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_loop SECONDS OUT_FILE [--slack NS] [--fifo PRIORITY]\n");
    return 2;
  }
  double seconds = std::atof(argv[1]);
  const char* out_path = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--slack") == 0) gSlackNs = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--fifo") == 0) gFifoPriority = std::atoi(argv[i + 1]);
  }

  Ticks ticks[kThreads];
  for (auto& t : ticks) t.ns.reserve(static_cast<size_t>(seconds * kTicksPerSecond * 1.2) + 16);
  gDeadlineNs = monotonic_ns() + static_cast<long long>(seconds * 1e9);
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], nullptr, tick_loop, &ticks[i]);
  for (auto& thread : threads) pthread_join(thread, nullptr);

  for (const auto& t : ticks)
    if (!t.permitted) {
      std::fprintf(stderr, "bare_loop: SCHED_FIFO not permitted\n");
      return 3;
    }
  FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) {
    std::perror(out_path);
    return 1;
  }
  for (int i = 0; i < kThreads; ++i)
    for (long long ns : ticks[i].ns) std::fprintf(out, "%d %lld\n", i, ns);
  std::fclose(out);
  return 0;
}
