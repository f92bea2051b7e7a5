// The boat's clocks now, as a pilot request is checked against them: the
// receiver's UTC from the latest fix, the system clock and whether it is
// synchronised, and the monotonic clock.
#pragma once

#include "request_guard.h"

// Thread-safe: reads the latest fix under its own lock.
BoatClocks read_boat_clocks();
