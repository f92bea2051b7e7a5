// The orderly stop: the stop signals, their thread, and the end within a bound.
#include "stop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "drive.h"
#include "mqttjson.h"
#include "pilot.h"
#include "stop_flag.h"

namespace {

// The signals whose default action ends the process and that come from
// outside (kill, the terminal, a timer, a resource limit), besides the
// real-time ones. SIGUSR1 is boatd's wake signal and SIGPIPE stays ignored.
// The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) come
// from the thread that caused them and end boatd as a crash: the service's
// stop step stops the motors then.
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT,  SIGQUIT,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kWakeSignal = SIGUSR1;
constexpr int kWakeIntervalMs = 50;
constexpr timespec kWakeInterval{0, kWakeIntervalMs * 1'000'000L};
constexpr int kOfflineAckPollMs = 5;
constexpr timespec kOfflineAckPoll{0, kOfflineAckPollMs * 1'000'000L};

// Start-up's progress as the stop sees it: main moves it from kStarting to
// kPins before its first GPIO call, the stop thread to kStoppedInStartUp
// when the stop comes first; only one of them can.
enum class Phase { kStarting, kPins, kStoppedInStartUp };
std::atomic<Phase> gPhase{Phase::kStarting};
// Set by main once the network loop has returned.
std::atomic<bool> gLoopEnded{false};
// Set by the stop thread when a stop signal has come, before it raises the
// stop flag (which stop_workers raises too, also past a loop's end without one).
std::atomic<bool> gSignalled{false};
// Set by the stop thread once it has done its part of the stop.
std::atomic<bool> gStopDone{false};
// Written by block_stop_signals before the stop thread exists.
pthread_t gMainThread;
sigset_t gStopSignals;

void ignore_wake(int) {}

// True when a write to the console would not block now (a full pipe to a
// stalled journal would), without changing how others share it.
bool console_ready(int console) {
  pollfd ready{console, POLLOUT, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

// Ends the process now, from the stop thread: the line (if any) and what
// standard output holds are written if the console takes them at once.
[[noreturn]] void end_now(const char* line, int status) {
  if (line != nullptr && console_ready(STDERR_FILENO)) {
    ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
    (void)ignored;
  }
  if (console_ready(STDOUT_FILENO) && ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  _exit(status);
}

// The stop signals are blocked in every thread and taken here, so the stop
// can use the MQTT client (nothing of it is safe in a signal handler).
void* stop_on_signal(void*) {
  int signal_number = 0;
  while (sigwait(&gStopSignals, &signal_number) != 0) {
  }
  const int64_t deadline_ns = monotonic_ns() + int64_t{kStopDeadlineMs} * kNsPerMs;
  char too_late[64];
  std::snprintf(too_late, sizeof too_late, "boatd: the stop did not end within %d ms; ending now\n", kStopDeadlineMs);
  gSignalled.store(true);
  stop_raise();
  // Before the pins: no motor to stop and no network loop to end. main may
  // be held in its first connect, which the wake signal would only turn into
  // a failed connect and a start-up that goes on; so the end comes from here.
  Phase starting = Phase::kStarting;
  if (gPhase.compare_exchange_strong(starting, Phase::kStoppedInStartUp)) end_now(nullptr, 0);
  // The motors first: no command that still arrives reaches them, and a
  // stalled worker holds up nothing (main's end finds them stopped).
  stop_workers();
  // Then the pilot, whose step may hold its lock while it prints: the motors do not wait for it.
  pilot_stop();
  if (mqtt_stop()) {
    // The network loop ends once the broker has acknowledged "offline"; a
    // broker that does not answer gets the DISCONNECT anyway.
    for (int waited = 0; waited < kOfflineAckWaitMs && !gLoopEnded.load(); waited += kOfflineAckPollMs)
      nanosleep(&kOfflineAckPoll, nullptr);
    if (!gLoopEnded.load()) mqtt_disconnect();
  }
  gStopDone.store(true);
  // While the broker is away the loop sleeps between reconnect attempts;
  // interrupt that sleep so it sees the stop now, not at its next attempt.
  // main ends the process; past the deadline this thread does.
  for (;;) {
    if (monotonic_ns() >= deadline_ns) end_now(too_late, 1);
    if (!gLoopEnded.load()) pthread_kill(gMainThread, kWakeSignal);
    nanosleep(&kWakeInterval, nullptr);
  }
}

// Adds sig to the stop signals unless boatd was started with it ignored.
void add_unless_ignored(int sig) {
  struct sigaction current {};
  if (sigaction(sig, nullptr, &current) != 0) return;  // a signal the C library keeps for itself
  if (current.sa_handler == SIG_IGN) return;
  sigaddset(&gStopSignals, sig);
}

}  // namespace

void block_stop_signals() {
  // A write to a broker that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  gMainThread = pthread_self();
  struct sigaction wake {};
  wake.sa_handler = ignore_wake;  // no SA_RESTART: the wake interrupts the loop's wait
  sigaction(kWakeSignal, &wake, nullptr);
  sigemptyset(&gStopSignals);
  for (int sig : kEndingSignals) add_unless_ignored(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) add_unless_ignored(sig);
  pthread_sigmask(SIG_BLOCK, &gStopSignals, nullptr);
}

int start_stop_thread() {
  pthread_t stopper;
  int error = pthread_create(&stopper, nullptr, stop_on_signal, nullptr);
  if (error == 0) pthread_detach(stopper);
  return error;
}

bool begin_pin_setup() {
  Phase starting = Phase::kStarting;
  return gPhase.compare_exchange_strong(starting, Phase::kPins);
}

void network_loop_ended() { gLoopEnded.store(true); }

void wait_for_the_stop() {
  while (gSignalled.load() && !gStopDone.load()) nanosleep(&kOfflineAckPoll, nullptr);
}
