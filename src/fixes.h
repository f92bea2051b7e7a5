// The latest valid fix, for the units that steer or report by it, and how
// long the fixes have been good enough to steer by.
#pragma once

#include "position_record.h"

// What makes the fixes good enough for the pilot: each one's quality
// (quality_good), for good_for_s seconds without a break; a fix that is not
// good, or more than max_gap_s without one, breaks it.
struct FixGate {
  int min_satellites;
  double max_hdop;
  double good_for_s;
  double max_gap_s;
};
// Sets the gate (the pilot's settings: the built-in ones until then); the
// good stretch starts again at the next good fix. Thread-safe.
void fix_gate(const FixGate& gate);
// Keeps position as the latest fix, received now (monotonic clock). The
// publish step calls it for each valid fix, from any source. True when the
// fixes have now been good for the gate's good_for_s. Thread-safe.
bool fix_store(const Position& position);
// The receiver's word on the latest fix came after it (a GGA after its RMC):
// quality's quality, satellites and HDOP take the place of the latest's, and
// it is judged again, so a fix that has turned poor ends a run at once, not
// one fix later. Thread-safe.
void fix_requalify(const Position& quality);
// The latest fix and its age in seconds; false before the first. good_s:
// how long the fixes have been good, up to now; -1 when the latest is not
// good. number: the fix's own, one more for each fix kept, which tells a new
// fix from the one before where times taken a moment apart cannot (a thread
// kept from running between its clock and this call). Thread-safe.
bool latest_fix(Position* position, double* age_s, double* good_s = nullptr, unsigned long long* number = nullptr);
