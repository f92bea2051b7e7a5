// The boat's track, kept bounded for a page that stays open for days: at
// TRACK_CAPACITY points its older half is thinned to every other point, so
// the newest stretch keeps its detail and the whole voyage keeps its shape.
// Its extent is found in one pass (no spreading into arguments), and it can be
// written as GPX 1.1. No DOM. Runs after board.js and boat.js.
var boatTrack = (function () {
"use strict";

const TRACK_CAPACITY = 4000;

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

return { TRACK_CAPACITY, createTrack, thinned, extent, toGpx, gpxFileName };
})();
