// The boat's track, kept bounded for a page that stays open for days: at
// TRACK_CAPACITY points its older half is thinned to every other point, so
// the newest stretch keeps its detail and the whole voyage keeps its shape.
// Its extent is found in one pass (no spreading into arguments), and it can be
// written as GPX 1.1. No DOM. Runs after board.js and boat.js.
var boatTrack = (function () {
"use strict";

const TRACK_CAPACITY = 4000;
// The trip as the tab keeps it across a reload: at most this many points and
// characters (sessionStorage holds some 5 MB an origin, the password beside it).
const TRIP_MAX_POINTS = 2000;
const TRIP_MAX_CHARS = 120_000;
const TRIP_VERSION = 1;
// Drawn smoothed: each point the mean of itself and this many on each side.
const SMOOTH_HALF_WINDOW = 2;

// points: { latitude, longitude, time } in decimal degrees and ms since the epoch.
function createTrack(capacity = TRACK_CAPACITY) {
  let points = [];
  let fixes = 0; // every fix taken, also those thinned away since
  return {
    add(point) {
      fixes += 1;
      const last = points[points.length - 1];
      // boatd may publish one fix twice: keep one point.
      if (last && last.latitude === point.latitude && last.longitude === point.longitude) return false;
      if (points.length >= capacity) points = thinned(points);
      points.push({ latitude: point.latitude, longitude: point.longitude, time: point.time });
      return true;
    },
    clear() {
      points = points.slice(-1);
    },
    // Each point through fn (a hemisphere chosen anew).
    update(fn) {
      points = points.map(fn);
    },
    forget() {
      points = [];
      fixes = 0;
    },
    // A trip kept from before a reload, in its place.
    restore(list) {
      points = list.slice(-capacity);
      fixes = points.length;
    },
    points: () => points,
    fixes: () => fixes,
  };
}

// Every other point of the older half; the newer half as it is.
function thinned(points) {
  const half = Math.floor(points.length / 2);
  const kept = [];
  for (let i = 0; i < half; i += 2) kept.push(points[i]);
  for (let i = half; i < points.length; i++) kept.push(points[i]);
  return kept;
}

// The smallest and largest of each coordinate, or null for no points.
function extent(points, east = (p) => p.east, north = (p) => p.north) {
  if (points.length === 0) return null;
  let minEast = Infinity;
  let maxEast = -Infinity;
  let minNorth = Infinity;
  let maxNorth = -Infinity;
  for (const point of points) {
    const e = east(point);
    const n = north(point);
    if (e < minEast) minEast = e;
    if (e > maxEast) maxEast = e;
    if (n < minNorth) minNorth = n;
    if (n > maxNorth) maxNorth = n;
  }
  return { minEast, maxEast, minNorth, maxNorth };
}

// The track as drawn: each point the mean of the SMOOTH_HALF_WINDOW points on
// either side of it, fewer towards the ends, so that both ends stay where the
// fixes were and a straight run at an even pace stays as it is. A noisy
// receiver's scribble around a boat at rest comes out as a small knot.
function smoothed(points, half = SMOOTH_HALF_WINDOW) {
  const out = new Array(points.length);
  for (let i = 0; i < points.length; i++) {
    const k = Math.min(half, i, points.length - 1 - i);
    let latitude = 0;
    let longitude = 0;
    for (let j = i - k; j <= i + k; j++) {
      latitude += points[j].latitude;
      longitude += points[j].longitude;
    }
    out[i] = { latitude: latitude / (2 * k + 1), longitude: longitude / (2 * k + 1) };
  }
  return out;
}

// The trip as kept in the tab: the boat's topic, where its points came from
// ("topic": signed degrees; "texts": boatd's NMEA texts in the hemispheres
// chosen), its points thinned as the track thins until both bounds hold.
function tripText({ topic, source, points }, maxPoints = TRIP_MAX_POINTS, maxChars = TRIP_MAX_CHARS) {
  const fewer = (list) => {
    const next = thinned(list);
    return next.length < list.length ? next : list.slice(1);
  };
  let kept = points;
  while (kept.length > maxPoints) kept = fewer(kept);
  for (;;) {
    const text = JSON.stringify({
      version: TRIP_VERSION,
      topic,
      source,
      points: kept.map((p) => [Number(p.latitude.toFixed(7)), Number(p.longitude.toFixed(7)), Number.isFinite(p.time) ? p.time : null]),
    });
    if (text.length <= maxChars || kept.length === 0) return text;
    kept = fewer(kept);
  }
}

// The trip kept for this topic, checked: { source, points }, or null for
// another boat's, an older page's, or anything else.
function parseTrip(text, topic, maxPoints = TRIP_MAX_POINTS) {
  let trip;
  try {
    trip = JSON.parse(text);
  } catch {
    return null;
  }
  if (!trip || trip.version !== TRIP_VERSION || trip.topic !== topic || !Array.isArray(trip.points)) return null;
  if (trip.source !== "topic" && trip.source !== "texts") return null;
  const points = [];
  for (const entry of trip.points.slice(-maxPoints)) {
    if (!Array.isArray(entry)) continue;
    const [latitude, longitude, time] = entry;
    if (!Number.isFinite(latitude) || Math.abs(latitude) > 90 || !Number.isFinite(longitude) || Math.abs(longitude) > 180) continue;
    points.push({ latitude, longitude, time: Number.isFinite(time) ? time : null });
  }
  return { source: trip.source, points };
}

function escapeXml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// GPX 1.1: one track, one segment, a point per fix with its time where known.
function toGpx(points, name) {
  const lines = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    '<gpx version="1.1" creator="boatd remote control" xmlns="http://www.topografix.com/GPX/1/1">',
    `  <trk><name>${escapeXml(name)}</name><trkseg>`,
  ];
  for (const p of points) {
    const time = Number.isFinite(p.time) ? `<time>${new Date(p.time).toISOString()}</time>` : "";
    lines.push(`    <trkpt lat="${p.latitude.toFixed(7)}" lon="${p.longitude.toFixed(7)}">${time}</trkpt>`);
  }
  lines.push("  </trkseg></trk>", "</gpx>", "");
  return lines.join("\n");
}

// A file name for a track that ends at time: boatd-track-2026-12-24T0130Z.gpx
function gpxFileName(time) {
  const stamp = new Date(time).toISOString().slice(0, 16).replace(/:/g, "");
  return `boatd-track-${stamp}Z.gpx`;
}

return {
  TRACK_CAPACITY,
  TRIP_MAX_POINTS,
  TRIP_MAX_CHARS,
  createTrack,
  thinned,
  extent,
  smoothed,
  tripText,
  parseTrip,
  toGpx,
  gpxFileName,
};
})();
