// The latest valid fix, for the units that steer or report by it.
#pragma once

#include "position.h"

// Keeps position as the latest fix, received now (monotonic clock). The
// publish step calls it for each valid fix, from any source. Thread-safe.
void fix_store(const Position& position);
// The latest fix and its age in seconds; false before the first. Thread-safe.
bool latest_fix(Position* position, double* age_s);
