// Fixes the boat cannot have made.
#include "outliers.h"

#include <algorithm>

namespace {

// How far from a fix one dt_s later may lie.
double plausible_m(double dt_s) { return kTopSpeedMs * std::max(0.0, dt_s) + kFixNoiseM; }

}  // namespace

FixVerdict outlier_check(OutlierGate& gate, const GeoPoint& where, double t_s) {
  // The first fix has nothing to be measured against; a wild one is left by the run of fixes after it.
  if (!gate.has_taken || distance_m(gate.taken, where) <= plausible_m(t_s - gate.taken_s)) {
    gate.has_taken = true;
    gate.taken = where;
    gate.taken_s = t_s;
    gate.left_out = gate.agreeing = 0;
    return FixVerdict::kTaken;
  }
  ++gate.left_out;
  if (gate.agreeing > 0 && distance_m(gate.last, where) <= plausible_m(t_s - gate.last_s)) {
    ++gate.agreeing;
  } else {
    gate.agreeing = 1;
    gate.first_s = t_s;
  }
  gate.last = where;
  gate.last_s = t_s;
  if (gate.agreeing >= kJumpFixes && t_s - gate.first_s >= kJumpS) {
    gate.taken = where;
    gate.taken_s = t_s;
    gate.left_out = gate.agreeing = 0;
    return FixVerdict::kJumpTaken;
  }
  return FixVerdict::kOutlier;
}

double taken_counts_from_s(const OutlierGate& gate) {
  return gate.left_out > 0 && gate.left_out <= kLeftOutCarried ? gate.last_s : gate.taken_s;
}
