// The wait between tries to reach a receiver or gpsd that is not there: 1 s,
// then twice as long each time up to 4 s, back to 1 s once it delivers again.
#pragma once

// A USB receiver that re-enumerates after a brown-out, or a gpsd restarted by
// its service, is back within a second or two.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 4000;

struct Backoff {
  int next_ms = kBackoffFirstMs;
};

// The wait before the next try; the one after it is twice as long, up to the most.
int backoff_next(Backoff& backoff);
// What was tried works again: the next wait is the first one.
void backoff_reset(Backoff& backoff);
