// boatd's one stop flag: raised once by the orderly stop; every loop of boatd
// (the heartbeat, the pilot's steps, the service watch, the position source,
// the network loop's waits, the motor workers) looks at it or waits on it.
#pragma once

#include <atomic>
#include <cstdint>

// Raises the stop and wakes every wait on it at once. Any thread, not a
// signal handler (the orderly stop takes signals on a thread of its own).
void stop_raise();
// True once the stop is raised. Any thread; sequentially consistent, as the
// motor workers' stop relies on.
bool stop_requested();
// Waits until the monotonic time deadline_ns, the stop, or (when given)
// *running turning false (its writer calls stop_wake after): true when the
// stop came or *running is false, false when the time came.
bool stop_wait_until(int64_t deadline_ns, const std::atomic<bool>* running = nullptr);
// Wakes every wait to look at its running flag again.
void stop_wake();
// Readable once the stop is raised, for a poll beside other descriptors; -1
// when the kernel has no eventfd to give (the flag is then looked at between
// waits).
int stop_fd();
// Tests only: lowers the stop again, so a unit can run once more.
void stop_clear();
