// The boat's own recent track on the water, pure: bounded in time and in
// points, simplified, its loops cut; and the route home it gives. Water the
// boat has crossed is known water, so a return along it avoids the point of
// land a straight line home may cross.
#pragma once

#include <cstddef>
#include <vector>

#include "navigation.h"
#include "settings.h"

constexpr double kTrackSpanS = 3600;     // the last hour
constexpr size_t kTrackMaxPoints = 500;  // what TOPIC/track carries at most
constexpr double kTrackSpacingM = 5;     // a fix nearer the last point than this adds nothing
constexpr double kTrackToleranceM = 2;   // simplification: a point this near the line between its neighbours goes
constexpr double kTrackLoopM = 8;        // the track coming back this near an older point cuts the loop between

struct TrackPoint {
  GeoPoint point;
  double t_s = 0;  // monotonic seconds when it was added
};

struct Track {
  std::vector<TrackPoint> points;  // oldest first
};

// Adds a fix's position at now_s: drops points older than kTrackSpanS, cuts
// the loop it closes, and simplifies when the points would pass kTrackMaxPoints.
// True when the track changed.
bool track_add(Track& track, const GeoPoint& where, double now_s);
// The points, oldest first, for the track topic.
std::vector<GeoPoint> track_points(const Track& track);
// Douglas-Peucker: the points that stay within tolerance_m of the line kept; first and last always.
std::vector<TrackPoint> simplify(const std::vector<TrackPoint>& points, double tolerance_m);
// The route from here to home: back along the track (newest first), then
// home; or home alone with kDirect or an empty track. Points of the track
// farther than max_distance_m from here are left out.
std::vector<GeoPoint> home_route(const Track& track, const GeoPoint& home, HomeRoute route, const GeoPoint& here,
                                 double max_distance_m);
