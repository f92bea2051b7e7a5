// The orderly stop: every signal that would end boatd is taken on a thread of
// its own, which stops the motors first, then the broker link.
#pragma once

#include "stop_flag.h"  // stop_requested: the stop signal has come

// The stop's whole bound, from the signal to the end of the process.
constexpr int kStopDeadlineMs = 5000;

// On main, first, while it is alone (every thread inherits the mask): ignores
// SIGPIPE, sets up boatd's wake signal (SIGUSR1) and blocks each signal whose
// default action ends the process and that can come from outside, apart from
// one boatd was started with ignored (nohup's SIGHUP), which stays ignored.
void block_stop_signals();
// Starts the stop thread on those signals: 0, or the error number.
int start_stop_thread();
// main, before its first GPIO call: true when start-up goes on to the pins.
// False when a stop came first: the stop thread then ends the process, with
// status 0 and no pin touched, and main must touch nothing more.
bool begin_pin_setup();
// main, once the network loop has returned.
void network_loop_ended();
// main, before it returns: after a stop signal, waits until the stop thread
// has done its part (the motors, the pilot, the broker link), so that
// nothing it still calls meets the clean-up at the end of the process. The
// stop's deadline bounds it: past it the stop thread ends the process.
void wait_for_the_stop();
