// The wait between tries to reach a receiver or gpsd, doubled each time.
#include "backoff.h"

#include <algorithm>

int backoff_next(Backoff& backoff) {
  int wait = backoff.next_ms;
  backoff.next_ms = std::min(wait * 2, kBackoffMaxMs);
  return wait;
}

void backoff_reset(Backoff& backoff) { backoff.next_ms = kBackoffFirstMs; }
