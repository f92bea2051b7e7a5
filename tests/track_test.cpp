// The boat's track: simplified, its loops cut, bounded; and the route home.
#include "track.h"

#include <gtest/gtest.h>

namespace {

const GeoPoint kHome{53.5640, 10.0070};
constexpr double kFar = 2000;  // max_distance_m, beyond every track here

// Drives a track of fixes, one a second, along the given legs (bearing, metres) at 1 m/s.
Track sail(std::initializer_list<std::pair<double, double>> legs, double* now = nullptr) {
  Track track;
  GeoPoint here = kHome;
  double t = 0;
  track_add(track, here, t);
  for (auto [bearing, metres] : legs) {
    for (double done = 0; done < metres; done += 1) {
      here = destination(here, bearing, 1);
      track_add(track, here, ++t);
    }
  }
  if (now != nullptr) *now = t;
  return track;
}

TEST(Track, SimplifiesStraightLegsToTheirCorners) {
  struct Case {
    const char* what;
    std::initializer_list<std::pair<double, double>> legs;
    size_t corners;
  } cases[] = {
      {"a straight run", {{0, 200}}, 0},
      {"out and across", {{0, 100}, {90, 100}}, 1},
      {"three legs", {{0, 100}, {90, 100}, {180, 60}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Track track = sail(c.legs);
    std::vector<GeoPoint> route = home_route(track, kHome, HomeRoute::kTrack, kHome, kFar);
    // Each corner, cut by a fix on either side of it at most, then home.
    EXPECT_GE(route.size(), c.corners + 1);
    EXPECT_LE(route.size(), 2 * c.corners + 1);
    EXPECT_DOUBLE_EQ(route.back().latitude, kHome.latitude) << "ends at home";
    EXPECT_EQ(home_route(track, kHome, HomeRoute::kDirect, kHome, kFar).size(), 1u);
  }
  // A corner a straight line home would cut: the route goes back by it.
  Track track = sail({{0, 100}, {90, 100}});
  std::vector<GeoPoint> route = home_route(track, kHome, HomeRoute::kTrack, kHome, kFar);
  EXPECT_NEAR(distance_m(route[0], destination(kHome, 0, 100)), 0, kTrackSpacingM + 1);

  std::vector<TrackPoint> wiggle;
  for (int i = 0; i < 20; ++i) wiggle.push_back({destination(destination(kHome, 0, i * 5), 90, i % 2 ? 1 : 0), 0});
  EXPECT_EQ(simplify(wiggle, kTrackToleranceM).size(), 2u) << "a metre's wiggle is a straight line";
  EXPECT_GT(simplify(wiggle, 0.1).size(), 10u);
}

TEST(Track, CutsTheLoopItCloses) {
  // Out 100 m, a square loop of 40 m that comes back to where it began, then on.
  Track track = sail({{0, 100}, {90, 40}, {0, 40}, {270, 40}, {180, 40}, {0, 150}});
  std::vector<GeoPoint> route = home_route(track, kHome, HomeRoute::kTrack, kHome, kFar);
  for (const GeoPoint& p : route)
    EXPECT_LT(distance_m(p, destination(kHome, 90, 0)), 260) << "no corner of the loop is left";
  for (const GeoPoint& p : track_points(track)) {
    GeoPoint corner = destination(destination(kHome, 0, 100), 90, 40);
    EXPECT_GT(distance_m(p, corner), kTrackLoopM) << "the loop's far side is gone";
  }
  // A return along the way out retraces it: home the way it came.
  Track back = sail({{0, 100}, {90, 100}, {270, 100}});
  EXPECT_EQ(home_route(back, kHome, HomeRoute::kTrack, kHome, kFar).size(), 1u);
}

TEST(Track, TheRouteHomeLeavesOutPointsBeyondMaxDistance) {
  // North, east and back south: the first corner lies 141 m from the boat, the second 100 m and home 100 m.
  Track track = sail({{0, 100}, {90, 100}, {180, 100}});
  GeoPoint here = track.points.back().point;
  const std::vector<GeoPoint> all = home_route(track, kHome, HomeRoute::kTrack, here, kFar);
  ASSERT_GE(all.size(), 3u);
  const double bound = distance_m(here, kHome) + 1;
  std::vector<GeoPoint> near = home_route(track, kHome, HomeRoute::kTrack, here, bound);
  ASSERT_FALSE(near.empty());
  EXPECT_DOUBLE_EQ(near.back().latitude, kHome.latitude) << "home stays: a run's start refuses it if too far";
  for (size_t i = 0; i + 1 < near.size(); ++i) EXPECT_LE(distance_m(here, near[i]), bound);
  EXPECT_LT(near.size(), all.size());
}

TEST(Track, BoundedInPointsAndTime) {
  // Zig-zags of 20 m legs for two hours: no simplification makes those a line.
  Track track;
  GeoPoint here = kHome;
  double t = 0;
  for (int leg = 0; leg < 360; ++leg) {
    double bearing = leg % 2 ? 60 : 120;
    for (int s = 0; s < 20; ++s) {
      here = destination(here, bearing, 1);
      track_add(track, here, ++t);
      ASSERT_LE(track.points.size(), kTrackMaxPoints);
    }
  }
  ASSERT_FALSE(track.points.empty());
  EXPECT_GE(track.points.front().t_s, t - kTrackSpanS) << "nothing older than an hour";
  EXPECT_GT(track.points.size(), 100u);
  EXPECT_LT(distance_m(track.points.back().point, here), kTrackSpacingM) << "the newest is kept";
  EXPECT_FALSE(track_add(track, here, t + 1)) << "a fix where the boat already is adds nothing";
}

}  // namespace
