// The track stays bounded over days of fixes, keeps its ends and shape, and is written as GPX.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./page.mjs";

const { boatTrack } = loadPage();
const DAY_OF_FIXES = 200_000; // more than two days at one fix a second

test("200,000 fixes: the track stays bounded, its first and newest points kept, its extent found", () => {
  const track = boatTrack.createTrack();
  const start = Date.UTC(2026, 11, 24);
  for (let i = 0; i < DAY_OF_FIXES; i++) {
    track.add({ latitude: 53.5 + i * 1e-6, longitude: 10 + Math.sin(i / 1000) * 0.01, time: start + i * 1000 });
  }
  const points = track.points();
  assert.ok(points.length <= boatTrack.TRACK_CAPACITY && points.length >= boatTrack.TRACK_CAPACITY / 2, String(points.length));
  assert.equal(track.fixes(), DAY_OF_FIXES);
  assert.equal(points[0].time, start, "the start of the voyage");
  assert.equal(points.at(-1).time, start + (DAY_OF_FIXES - 1) * 1000, "the newest fix");
  assert.ok(points.every((p, i) => i === 0 || p.time > points[i - 1].time), "in order");
  // The newest stretch at full detail: its last 100 points one second apart.
  assert.ok(points.slice(-100).every((p, i, tail) => i === 0 || p.time - tail[i - 1].time === 1000));
  // One pass over far more points than a call takes arguments.
  const many = Array.from({ length: DAY_OF_FIXES }, (_, i) => ({ east: i, north: 0 - i || 0 }));
  assert.deepEqual({ ...boatTrack.extent(many) }, { minEast: 0, maxEast: DAY_OF_FIXES - 1, minNorth: 1 - DAY_OF_FIXES, maxNorth: 0 });
  assert.equal(boatTrack.extent([]), null);
});

test("one fix published twice is one point; clear keeps the boat's place", () => {
  const track = boatTrack.createTrack();
  assert.equal(track.add({ latitude: 1, longitude: 2, time: 1 }), true);
  assert.equal(track.add({ latitude: 1, longitude: 2, time: 2 }), false);
  track.add({ latitude: 1.1, longitude: 2, time: 3 });
  track.clear();
  assert.deepEqual([...track.points().map((p) => p.time)], [3]);
  track.forget();
  assert.equal(track.points().length, 0);
});

test("GPX 1.1: one point per track point with its time; names escaped", () => {
  const points = [
    { latitude: -33.8568, longitude: 151.2153, time: Date.UTC(2026, 11, 24, 1, 30, 5) },
    { latitude: -33.85681234, longitude: 151.21531234, time: null },
  ];
  const gpx = boatTrack.toGpx(points, 'boat <"02"> & co');
  assert.match(gpx, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<gpx version="1.1" [^>]*xmlns="http:\/\/www.topografix.com\/GPX\/1\/1">/);
  assert.match(gpx, /<name>boat &#60;&#34;02&#34;&#62; &#38; co<\/name>/);
  const trkpts = [...gpx.matchAll(/<trkpt lat="([^"]+)" lon="([^"]+)">(.*?)<\/trkpt>/g)];
  assert.deepEqual(
    trkpts.map(([, lat, lon, inner]) => [lat, lon, inner]),
    [
      ["-33.8568000", "151.2153000", "<time>2026-12-24T01:30:05.000Z</time>"],
      ["-33.8568123", "151.2153123", ""],
    ],
  );
  assert.equal(boatTrack.gpxFileName(Date.UTC(2026, 11, 24, 1, 30, 5)), "boatd-track-2026-12-24T0130Z.gpx");
});
