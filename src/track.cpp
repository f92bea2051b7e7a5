// The boat's track and the route home along it.
#include "track.h"

#include <algorithm>
#include <cmath>

#include "angles.h"
#include "plane.h"

namespace {

// Points between the newest and an older one it may close a loop with.
constexpr size_t kLoopMinGap = 2;

// Metres east and north of p from a, on a plane tangent at a.
void plane(const GeoPoint& a, const GeoPoint& p, double* east, double* north) {
  *east = plane_east_m(a.latitude, a.longitude, p.longitude);
  *north = plane_north_m(a.latitude, p.latitude);
}

// Distance of p from the segment a to b, in metres.
double off_segment(const GeoPoint& a, const GeoPoint& b, const GeoPoint& p) {
  double bx = 0, by = 0, px = 0, py = 0;
  plane(a, b, &bx, &by);
  plane(a, p, &px, &py);
  double length2 = bx * bx + by * by;
  double t = length2 > 0 ? std::clamp((px * bx + py * by) / length2, 0.0, 1.0) : 0;
  return std::hypot(px - t * bx, py - t * by);
}

void simplify_range(const std::vector<TrackPoint>& points, size_t first, size_t last, double tolerance,
                    std::vector<bool>& keep) {
  // An explicit stack: a long track would otherwise recurse deep.
  std::vector<std::pair<size_t, size_t>> ranges{{first, last}};
  while (!ranges.empty()) {
    auto [a, b] = ranges.back();
    ranges.pop_back();
    double farthest = -1;
    size_t index = a;
    for (size_t i = a + 1; i < b; ++i) {
      double off = off_segment(points[a].point, points[b].point, points[i].point);
      if (off > farthest) {
        farthest = off;
        index = i;
      }
    }
    if (farthest <= tolerance) continue;
    keep[index] = true;
    ranges.push_back({a, index});
    ranges.push_back({index, b});
  }
}

}  // namespace

std::vector<TrackPoint> simplify(const std::vector<TrackPoint>& points, double tolerance_m) {
  if (points.size() < 3) return points;
  std::vector<bool> keep(points.size(), false);
  keep.front() = keep.back() = true;
  simplify_range(points, 0, points.size() - 1, tolerance_m, keep);
  std::vector<TrackPoint> kept;
  for (size_t i = 0; i < points.size(); ++i)
    if (keep[i]) kept.push_back(points[i]);
  return kept;
}

bool track_add(Track& track, const GeoPoint& where, double now_s) {
  auto& points = track.points;
  auto old =
      std::find_if(points.begin(), points.end(), [&](const TrackPoint& p) { return now_s - p.t_s <= kTrackSpanS; });
  bool changed = old != points.begin();
  points.erase(points.begin(), old);
  if (!points.empty() && distance_m(points.back().point, where) < kTrackSpacingM) return changed;

  // Back near older water: the loop since then is not the way home.
  for (size_t i = 0; i + kLoopMinGap < points.size(); ++i) {
    if (distance_m(points[i].point, where) < kTrackLoopM) {
      points.erase(points.begin() + static_cast<std::ptrdiff_t>(i) + 1, points.end());
      break;
    }
  }
  points.push_back(TrackPoint{where, now_s});
  // Simplify harder until the points fit, never below the tolerance.
  for (double tolerance = kTrackToleranceM; points.size() > kTrackMaxPoints; tolerance *= 2)
    points = simplify(points, tolerance);
  return true;
}

std::vector<GeoPoint> track_points(const Track& track) {
  std::vector<GeoPoint> points;
  points.reserve(track.points.size());
  for (const TrackPoint& p : track.points) points.push_back(p.point);
  return points;
}

std::vector<GeoPoint> home_route(const Track& track, const GeoPoint& home, HomeRoute route, const GeoPoint& here,
                                 double max_distance_m) {
  std::vector<GeoPoint> points;
  if (route == HomeRoute::kTrack) {
    std::vector<TrackPoint> simple = simplify(track.points, kTrackToleranceM);
    // Newest first; the newest is about where the boat is now.
    for (auto p = simple.rbegin(); p != simple.rend(); ++p) points.push_back(p->point);
    if (!points.empty()) points.erase(points.begin());
    std::erase_if(points, [&](const GeoPoint& p) { return !(distance_m(here, p) <= max_distance_m); });
  }
  if (points.empty() || distance_m(points.back(), home) > 0) points.push_back(home);
  return points;
}
