// The track stays bounded over days of fixes, keeps its ends and shape, and is written as GPX.
import { test } from "node:test";
import assert from "node:assert/strict";
import { json, loadPage } from "./page.mjs";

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

test("drawn smoothed: a noisy scribble pulled in, a straight run and both ends kept", () => {
  // Alternating 2 m either side of a line north: the mean of five cuts it to a fifth.
  const metre = 1 / 111_195; // a metre of latitude in degrees
  const noisy = Array.from({ length: 21 }, (_, i) => ({ latitude: 53.5 + i * metre, longitude: 10 + (i % 2 ? 2 : -2) * metre * 1.68 }));
  const drawn = boatTrack.smoothed(noisy);
  assert.equal(drawn.length, noisy.length);
  assert.deepEqual([drawn[0], drawn.at(-1)].map(({ latitude, longitude }) => [latitude, longitude]),
    [noisy[0], noisy.at(-1)].map(({ latitude, longitude }) => [latitude, longitude]));
  const side = (p) => Math.abs(p.longitude - 10) / (metre * 1.68);
  for (const p of drawn.slice(2, -2)) assert.ok(side(p) <= 0.4 + 1e-9, `${side(p)} m off the line`);
  // Evenly spaced along a line: the mean of neighbours is the point itself.
  const straight = Array.from({ length: 9 }, (_, i) => ({ latitude: 53.5 + i * 1e-5, longitude: 10 + i * 2e-5 }));
  boatTrack.smoothed(straight).forEach((p, i) => {
    assert.ok(Math.abs(p.latitude - straight[i].latitude) < 1e-12 && Math.abs(p.longitude - straight[i].longitude) < 1e-12, String(i));
  });
  assert.deepEqual([...boatTrack.smoothed([])], []);
});

test("the trip kept in the tab: bounded in points and characters, read back for its own boat only", () => {
  const start = Date.UTC(2026, 11, 24);
  const points = Array.from({ length: 10_000 }, (_, i) => ({ latitude: -33.8 - i * 1e-6, longitude: 151.2 + i * 1e-6, time: start + i * 1000 }));
  const text = boatTrack.tripText({ topic: "controlship/02", source: "topic", points });
  assert.ok(text.length <= boatTrack.TRIP_MAX_CHARS, `${text.length} characters`);
  const trip = boatTrack.parseTrip(text, "controlship/02");
  assert.equal(trip.source, "topic");
  assert.ok(trip.points.length > 100 && trip.points.length <= boatTrack.TRIP_MAX_POINTS, String(trip.points.length));
  // The start and the newest fix survive the thinning, to the GPX's precision.
  assert.deepEqual({ ...trip.points[0] }, { latitude: -33.8, longitude: 151.2, time: start });
  assert.deepEqual({ ...trip.points.at(-1) }, { latitude: Number((-33.8 - 9999e-6).toFixed(7)), longitude: Number((151.2 + 9999e-6).toFixed(7)), time: start + 9999_000 });
  // A tight bound in characters keeps the newest points, never more than fit.
  const small = boatTrack.tripText({ topic: "t", source: "texts", points: points.slice(0, 3) }, 2000, 120);
  assert.ok(small.length <= 120, small);
  assert.equal(boatTrack.parseTrip(small, "t").points.at(-1).time, start + 2000);

  for (const [stored, topic] of [
    [text, "controlship/03"], // another boat's trip
    ["{", "controlship/02"],
    ["null", "controlship/02"],
    [JSON.stringify({ version: 0, topic: "controlship/02", source: "topic", points: [] }), "controlship/02"],
    [JSON.stringify({ version: 1, topic: "controlship/02", source: "guess", points: [] }), "controlship/02"],
  ]) {
    assert.equal(boatTrack.parseTrip(stored, topic), null, stored.slice(0, 60));
  }
  // Points off the earth or not numbers are left out; a time not known stays so.
  const mixed = JSON.stringify({ version: 1, topic: "t", source: "texts", points: [[91, 0, 1], ["1", 2, 3], 5, [53.5, 10, "x"]] });
  assert.deepEqual(json(boatTrack.parseTrip(mixed, "t").points), [{ latitude: 53.5, longitude: 10, time: null }]);
});
