// Fixes the boat cannot have made, pure: a fix farther from the last one
// taken than the boat's top speed and the receiver's noise allow is an
// outlier (a multipath jump, a sentence garbled yet passing its checksum)
// and is not taken. A run of fixes that agree among themselves is taken
// again, so a real jump (the receiver back after a long gap, or a first fix
// that was itself the wild one) does not lock the boat out for good.
#pragma once

#include "navigation.h"

// Over the ground, a current included: more than a small boat makes.
constexpr double kTopSpeedMs = 3;
// Two fixes of a consumer receiver at rest may lie this far apart.
constexpr double kFixNoiseM = 10;
// Fixes not taken are taken again once this many of them, over at least
// this long, agreed among themselves.
constexpr int kJumpFixes = 3;
constexpr double kJumpS = 5;
// This many fixes left out in a row still show a receiver that is alive: the
// fix taken before counts as received with the latest of them (a receiver of
// one fix a second and fix_timeout = 2 s would otherwise end a run on each
// one). More, and it counts from when it was taken, so a receiver of nothing
// but wild fixes ends a run on fix_timeout.
constexpr int kLeftOutCarried = 1;

struct OutlierGate {
  bool has_taken = false;  // the last fix taken
  GeoPoint taken;
  double taken_s = 0;
  int left_out = 0;  // fixes not taken since the last one taken
  int agreeing = 0;  // the run of them that agree among themselves
  GeoPoint last;     // its latest
  double last_s = 0;
  double first_s = 0;  // when its first came
};

enum class FixVerdict {
  kTaken,
  kOutlier,    // not taken
  kJumpTaken,  // taken: the last fixes agreed on a jump
};

// The verdict on a fix at where, received at t_s (seconds, monotonic).
FixVerdict outlier_check(OutlierGate& gate, const GeoPoint& where, double t_s);
// When the last fix taken counts as received, for its age.
double taken_counts_from_s(const OutlierGate& gate);
