// Fixes the boat cannot have made: left out, and a jump the fixes agree on
// taken again.
#include "outliers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds sequences of timed positions, laid out east or west of one point, through an OutlierGate
// and compares the verdict on each. The gate carries what it learned from one fix to the next, so
// the order and times of the fixes decide the verdicts as much as the distances do.
const GeoPoint kHere{53.5640, 10.0070};

struct Fix {
  // Negative values lie west, since the bearing passed to destination stays 90.
  double east_m;  // from kHere
  double t_s;
  FixVerdict verdict;
};

constexpr FixVerdict kTaken = FixVerdict::kTaken;
constexpr FixVerdict kOut = FixVerdict::kOutlier;
constexpr FixVerdict kJump = FixVerdict::kJumpTaken;

TEST(OutlierCheck, LeavesOutWhatTheBoatCannotMakeAndTakesAJumpItsFixesAgreeOn) {
  const struct {
    const char* what;
    // In the bound case the second fix is 0.1 m inside top speed times 1 s plus noise; the third
    // is 1.1 m beyond that, measured from the second. In the agreed jump, 504 at 5 s spans only 4
    // s since 500 at 1 s, so 505 at 6 s is the first taken.
    std::vector<Fix> fixes;
  } cases[] = {
      {"one wild fix between two good ones", {{0, 0, kTaken}, {800, 1, kOut}, {1, 2, kTaken}}},
      {"at the bound and just beyond it",
       {{0, 0, kTaken}, {kTopSpeedMs + kFixNoiseM - 0.1, 1, kTaken}, {2 * kTopSpeedMs + 2 * kFixNoiseM + 1, 2, kOut}}},
      {"far after a long gap: the boat may have gone that far", {{0, 0, kTaken}, {150, 60, kTaken}}},
      {"the receiver agrees on a jump: taken once three fixes over 5 s agree",
       {{0, 0, kTaken},
        {500, 1, kOut},
        {501, 2, kOut},
        {502, 3, kOut},
        {503, 4, kOut},
        {504, 5, kOut},
        {505, 6, kJump},
        {506, 7, kTaken}}},
      {"a wild first fix: the good ones after it are taken once they agree",
       {{800, 0, kTaken}, {0, 1, kOut}, {1, 2, kOut}, {2, 3, kOut}, {3, 4, kOut}, {4, 5, kOut}, {5, 6, kJump}}},
      {"wild fixes that do not agree with each other make no jump",
       {{0, 0, kTaken},
        {800, 1, kOut},
        {-800, 2, kOut},
        {800, 3, kOut},
        {-800, 4, kOut},
        {800, 5, kOut},
        {-800, 6, kOut},
        {800, 7, kOut}}},
      {"good fixes between wild ones start their agreement again",
       {{0, 0, kTaken},
        {500, 1, kOut},
        {501, 2, kOut},
        {2, 3, kTaken},
        {503, 4, kOut},
        {504, 5, kOut},
        {505, 6, kOut},
        {4, 7, kTaken}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new gate for each case, or the last case's fixes would influence this one's verdicts.
    OutlierGate gate;
    for (const Fix& fix : c.fixes) {
      SCOPED_TRACE(fix.t_s);
      EXPECT_EQ(outlier_check(gate, destination(kHere, 90, fix.east_m), fix.t_s), fix.verdict);
    }
  }
}

// The fix taken before a wild one still counts as received with it: one left
// out is no lost fix; more are.
TEST(OutlierCheck, OneFixLeftOutKeepsTheReceiverAliveMoreDoNot) {
  OutlierGate gate;
  outlier_check(gate, kHere, 10);
  EXPECT_EQ(taken_counts_from_s(gate), 10);
  outlier_check(gate, destination(kHere, 90, 800), 11);
  EXPECT_EQ(taken_counts_from_s(gate), 11);
  // On the opposite side, 1600 m from the previous wild fix, so the two cannot agree on a jump.
  outlier_check(gate, destination(kHere, 270, 800), 12);
  // A second fix left out in a row moves the time back from 11 to 10, when a fix was last taken.
  EXPECT_EQ(taken_counts_from_s(gate), 10);
  outlier_check(gate, kHere, 13);
  EXPECT_EQ(taken_counts_from_s(gate), 13);
}

}  // namespace
