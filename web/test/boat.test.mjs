// The page's own logic: commands it sends, texts it takes apart, positions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { json, loadPage } from "./page.mjs";

const page = loadPage().boatPage;
// Objects from another global scope: compare their JSON.
const same = (actual, expected) => assert.equal(JSON.stringify(actual), JSON.stringify(expected));

test("held controls combine into one drive per motor", () => {
  const cases = [
    [[], { left: 0, right: 0 }],
    [["left-forward"], { left: 1, right: 0 }],
    [["right-back"], { left: 0, right: -1 }],
    [["ArrowUp"], { left: 1, right: 1 }],
    [["ArrowDown"], { left: -1, right: -1 }],
    [["ArrowLeft"], { left: -1, right: 1 }],
    [["ArrowUp", "ArrowLeft"], { left: 0, right: 1 }],
    [["ArrowUp", "ArrowRight"], { left: 1, right: 0 }],
    [["left-forward", "left-back"], { left: 0, right: 0 }],
    [["ArrowUp", "left-back", "Enter"], { left: 0, right: 1 }],
  ];
  for (const [held, drive] of cases) same(page.driveFromHeld(new Set(held)), drive);
});

test("motor and pin commands are boatd's JSON messages", () => {
  const cases = [
    [{ left: 40, right: -40 }, [{ mode: 1, val: 40 }, { mode: 4, val: 40 }]],
    [{ left: -7, right: 7 }, [{ mode: 3, val: 7 }, { mode: 2, val: 7 }]],
    [{ left: 0, right: 12 }, [{ mode: 2, val: 12 }]],
    [{ left: 0, right: 0 }, []],
    // Past the PWM range: the highest level that stays inside it.
    [{ left: 500, right: -112 }, [{ mode: 1, val: 111 }, { mode: 4, val: 111 }]],
  ];
  for (const [levels, elements] of cases) same(page.commandElements(levels), elements);
  same(page.levelsFromDrive({ left: 1, right: -1 }, 30), { left: 30, right: -30 });
  assert.equal(
    page.motorCommand([{ mode: 1, val: 50 }]),
    '{"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":50}]}}}',
  );
  assert.equal(
    page.pinCommand(3, 1),
    '{"head":{"message_type":4},"body":{"pin_ctrl_req":{"data":[{"pin":3,"val":1}]}}}',
  );
});

test("texts on the topic are told apart", () => {
  const cases = [
    ["192.168.1.20", "address"],
    ["127.0.0.1", "address"],
    ["5333.84000", "latitude"],
    ["4916.45", "latitude"],
    ["01000.42000", "longitude"],
    ["12311.12", "longitude"],
    ['{"head":{"message_type":3},"body":{}}', "command"],
    ["{not json", "other"],
    ["533.8", "other"],
    ["", "other"],
  ];
  for (const [text, kind] of cases) assert.equal(page.classifyText(text), kind, text);
});

test("a position on the position topic: signed degrees, time, speed, course, source, the receiver's word on the fix", () => {
  const fix = (fields) => JSON.stringify({ latitude: -33.8568, longitude: 151.2153, ...fields });
  const cases = [
    [
      fix({ time: "2026-12-24T01:30:05Z", speed: 2.5, course: 271.5, talker: "GN" }),
      { latitude: -33.8568, longitude: 151.2153, time: Date.UTC(2026, 11, 24, 1, 30, 5), speed: 2.5, course: 271.5, source: "GN", satellites: null, hdop: null, quality: null, fixGood: null },
    ],
    // No course (standing still), the source named otherwise, no time.
    [fix({ speed: 0, source: "boatsim" }), { latitude: -33.8568, longitude: 151.2153, time: null, speed: 0, course: null, source: "boatsim", satellites: null, hdop: null, quality: null, fixGood: null }],
    [fix({ course: -90, speed: -1, time: "yesterday" }), { latitude: -33.8568, longitude: 151.2153, time: null, speed: null, course: 270, source: null, satellites: null, hdop: null, quality: null, fixGood: null }],
    // boatd's judgement and the receiver's numbers; what is not of their kind is not known.
    [
      fix({ talker: "GN", satellites: 12, hdop: 0.79, quality: "gps", fix_good: true }),
      { latitude: -33.8568, longitude: 151.2153, time: null, speed: null, course: null, source: "GN", satellites: 12, hdop: 0.79, quality: "gps", fixGood: true },
    ],
    [
      fix({ satellites: 4.5, hdop: 0, quality: "", fix_good: "no" }),
      { latitude: -33.8568, longitude: 151.2153, time: null, speed: null, course: null, source: null, satellites: null, hdop: null, quality: null, fixGood: null },
    ],
    [
      fix({ satellites: -1, hdop: -2, quality: 5, fix_good: false }),
      { latitude: -33.8568, longitude: 151.2153, time: null, speed: null, course: null, source: null, satellites: null, hdop: null, quality: null, fixGood: false },
    ],
  ];
  for (const [text, position] of cases) same(page.parsePosition(text), position);
  for (const text of ["5333.84000", "", "{", "null", '{"latitude":91,"longitude":0}', '{"latitude":"53.5","longitude":10}',
    '{"latitude":0,"longitude":-180.5}', '{"longitude":10}']) {
    assert.equal(page.parsePosition(text), null, text);
  }
});

test("the fix's quality as shown: satellites, HDOP, a quality other than plain GPS, and fix poor where the pilot would refuse", () => {
  const of = (fields) => ({ satellites: null, hdop: null, quality: null, fixGood: null, ...fields });
  const cases = [
    [of({ satellites: 12, hdop: 0.79, quality: "gps", fixGood: true }), { text: "12 satellites, HDOP 0.8", poor: false }],
    [of({ satellites: 4, hdop: 4.8, quality: "gps", fixGood: false }), { text: "4 satellites, HDOP 4.8, fix poor", poor: true }],
    [of({ satellites: 9, hdop: 1.1, quality: "estimated", fixGood: false }), { text: "9 satellites, HDOP 1.1, estimated, fix poor", poor: true }],
    // A receiver that sends no GGA: nothing known, and the pilot refuses.
    [of({ fixGood: false }), { text: "fix poor", poor: true }],
    // A boatd that judges nothing (its NMEA texts only), or no fix yet.
    [of({}), { text: "", poor: false }],
    [null, { text: "", poor: false }],
  ];
  for (const [position, shown] of cases) same(page.fixQuality(position), shown);
});

test("NMEA degrees and minutes in decimal degrees", () => {
  const cases = [
    ["5333.84000", "N", 53.564],
    ["01000.42000", "E", 10.007],
    ["3351.40800", "S", -33.8568],
    ["12225.16400", "W", -122.4194],
    ["0000.00000", "N", 0],
  ];
  for (const [text, hemisphere, degrees] of cases) {
    assert.ok(Math.abs(page.nmeaToDegrees(text, hemisphere) - degrees) < 1e-9, `${text} ${hemisphere}`);
  }
  assert.ok(Number.isNaN(page.nmeaToDegrees("x", "N")));
});

test("track arithmetic: metres from the start, grid steps", () => {
  const origin = { latitude: 53.564, longitude: 10.007 };
  const north = page.localMetres(origin, { latitude: 53.565, longitude: 10.007 });
  assert.ok(Math.abs(north.north - 111.19) < 0.01 && north.east === 0);
  const east = page.localMetres(origin, { latitude: 53.564, longitude: 10.008 });
  assert.ok(Math.abs(east.east - 66.04) < 0.01, String(east.east));
  for (const [span, step] of [
    [24, 5],
    [100, 20],
    [9, 2],
    [1000, 200],
    [3, 1],
  ]) {
    assert.equal(page.gridStep(span), step, String(span));
  }
});

test("the broker's address: the page's origin by default, WebSockets only", () => {
  const cases = [
    [{ protocol: "http:", host: "192.168.4.1:9001" }, "ws://192.168.4.1:9001/mqtt"],
    [{ protocol: "https:", host: "boat.example.org" }, "wss://boat.example.org/mqtt"],
  ];
  for (const [location, url] of cases) assert.equal(page.defaultBrokerUrl(location), url);
  for (const [text, ok] of [
    ["ws://127.0.0.1:9001/mqtt", true],
    ["wss://boat.example.org", true],
    ["http://127.0.0.1:9001/", false],
    ["javascript:alert(1)", false],
    ["127.0.0.1:9001", false],
    ["", false],
  ]) {
    assert.equal(page.isBrokerUrl(text), ok, text);
  }
});

test("the broker's address may be a cluster's nodes: comma-separated WebSockets URLs, at most MAX_BROKERS", () => {
  for (const [text, urls] of [
    ["ws://127.0.0.1:9001/mqtt", ["ws://127.0.0.1:9001/mqtt"]],
    ["ws://a:9001/mqtt,ws://b:9002/mqtt, wss://c/mqtt", ["ws://a:9001/mqtt", "ws://b:9002/mqtt", "wss://c/mqtt"]],
    ["ws://a:9001/mqtt,", null],
    ["ws://a:9001/mqtt,,ws://b:9002/mqtt", null],
    ["ws://a:9001/mqtt,http://b:9002/", null],
    ["ws://a:9001/mqtt,b:9002", null],
    ["", null],
    [Array.from({ length: page.MAX_BROKERS }, (_, i) => `ws://n${i}/mqtt`).join(","), page.MAX_BROKERS],
    [Array.from({ length: page.MAX_BROKERS + 1 }, (_, i) => `ws://n${i}/mqtt`).join(","), null],
  ]) {
    const parsed = page.parseBrokerUrls(text);
    if (typeof urls === "number") assert.equal(parsed.length, urls, text);
    else assert.deepEqual(json(parsed), urls, text);
  }
});

test("the brokers in turn: the first, then the next at each connect after it, wrapping; one is always itself", () => {
  const turn = page.createBrokerTurn(["ws://a/", "ws://b/", "ws://c/"]);
  assert.equal(turn.current(), "ws://a/");
  assert.deepEqual(
    Array.from({ length: 7 }, () => turn.next()),
    ["ws://a/", "ws://b/", "ws://c/", "ws://a/", "ws://b/", "ws://c/", "ws://a/"],
  );
  assert.equal(turn.current(), "ws://a/");
  const one = page.createBrokerTurn(["ws://a/"]);
  assert.deepEqual([one.next(), one.next(), one.current()], ["ws://a/", "ws://a/", "ws://a/"]);
});

test("a refused login names the broker's reason", () => {
  assert.equal(page.connackReason(5), "not authorized");
  assert.equal(page.connackReason(4), "bad user name or password");
  assert.equal(page.connackReason(135), "refused with code 135");
});

test("tile addresses: http(s) with {z}, {x} and {y}", () => {
  for (const [text, ok] of [
    [page.DEFAULT_TILE_URL, true],
    ["http://127.0.0.1:8000/tiles/{z}/{x}/{y}.png", true],
    ["https://{s}.tile.example.org/{z}/{x}/{y}.png", true],
    ["https://tile.example.org/{z}/{x}.png", false],
    ["javascript:{z}{x}{y}", false],
    ["", false],
  ]) {
    assert.equal(page.isTileUrl(text), ok, text);
  }
});

test("the boat's topic: boatd's default, plain names only, its subtopics beside it", () => {
  assert.equal(page.DEFAULT_TOPIC, "controlship/02");
  const topics = page.boatTopics("controlship/03");
  same(topics, {
    command: "controlship/03",
    status: "controlship/03/status",
    address: "controlship/03/address",
    position: "controlship/03/position",
    heartbeat: "controlship/03/heartbeat",
    pilot: "controlship/03/pilot",
    track: "controlship/03/track",
    remote: "controlship/03/remote",
  });
  // The page reads all but its own presence.
  same(page.subscribedTopics(topics), Object.values(topics).filter((topic) => topic !== topics.remote));
  // Each page's presence on a topic of its own, which the broker's access list lets only that client write.
  assert.equal(page.presenceTopic(topics, "boatd-page-1a2b"), "controlship/03/remote/boatd-page-1a2b");
  for (const [text, ok] of [
    ["controlship/02", true],
    ["fleet/boat 7", true],
    ["controlship/+", false],
    ["controlship/#", false],
    ["", false],
  ]) {
    assert.equal(page.isTopicName(text), ok, text);
  }
});

test("the pilot's requests are message type 5 with the contract's actions and a stamp; no other action is made", () => {
  const stamp = { id: "0a1b2c3d4e5f6071", sent: 1798076271000 };
  same(JSON.parse(page.pilotRequest("home", null, stamp)), {
    head: { message_type: 5 },
    body: { pilot_req: { action: "home", id: stamp.id, sent: stamp.sent } },
  });
  same(JSON.parse(page.pilotRequest("goto", { latitude: -33.85, longitude: 151.2 }, stamp)).body.pilot_req, {
    action: "goto",
    latitude: -33.85,
    longitude: 151.2,
    id: stamp.id,
    sent: stamp.sent,
  });
  for (const action of ["hold", "stop", "set_home"]) {
    same(JSON.parse(page.pilotRequest(action, null, stamp)).body.pilot_req, { action, ...stamp });
  }
  assert.throws(() => page.pilotRequest("drive", null, stamp));
});

test("a request's stamp: an id of 16 hex digits from its random bytes, and the time it was made", () => {
  same(page.requestStamp(1798076271000, new Uint8Array([0, 1, 0x0f, 0x10, 0xab, 0xcd, 0xef, 0xff])), {
    id: "00010f10abcdefff",
    sent: 1798076271000,
  });
  // In the page: the browser's random bytes and clock, a new id each time.
  const stamping = loadPage({ crypto: globalThis.crypto }).boatPage;
  const before = Date.now();
  const ids = new Set();
  for (let i = 0; i < 100; i++) {
    const { id, sent } = stamping.requestStamp();
    assert.match(id, /^[0-9a-f]{16}$/);
    assert.ok(sent >= before && sent <= Date.now(), String(sent));
    ids.add(id);
  }
  assert.equal(ids.size, 100);
});

test("the pilot's state and the boat's track: what the boat publishes, checked point by point", () => {
  const state = page.parsePilot(
    JSON.stringify({
      mode: "home",
      target: { latitude: 53.5, longitude: 10 },
      home: { latitude: 53.5, longitude: 10 },
      distance_m: 120.5,
      route_m: 250.3,
      bearing: 270,
      reason: "",
      route: [[53.6, 10.1], [91, 0], "x", [53.5, 10]],
    }),
  );
  same(state, {
    mode: "home",
    target: { latitude: 53.5, longitude: 10 },
    home: { latitude: 53.5, longitude: 10 },
    distance: 120.5,
    routeDistance: 250.3,
    bearing: 270,
    reason: "",
    route: [{ latitude: 53.6, longitude: 10.1 }, { latitude: 53.5, longitude: 10 }],
  });
  // route_m null while off, or not there at all from an older boatd.
  for (const route of ['"route_m":null,', ""]) {
    same(page.parsePilot(`{"mode":"off","target":null,"home":null,"distance_m":null,${route}"bearing":null,"reason":"fix lost","route":[]}`), {
      mode: "off", target: null, home: null, distance: null, routeDistance: null, bearing: null, reason: "fix lost", route: [],
    });
  }
  for (const text of ["", "off", "{}", '{"mode":"drive"}', "[]", "null"]) assert.equal(page.parsePilot(text), null, text);

  same(page.parseTrack('{"points":[[53.5,10],[53.6,10.1]]}'), [{ latitude: 53.5, longitude: 10 }, { latitude: 53.6, longitude: 10.1 }]);
  // Retained track cleared, or never a list: nothing to draw.
  for (const text of ["", '{"points":{}}', "[]"]) assert.equal(page.parseTrack(text), null, text);
  // However many the message holds, the page keeps a bounded number.
  const many = JSON.stringify({ points: Array.from({ length: 100_000 }, () => [1, 2]) });
  assert.ok(page.parseTrack(many).length <= 2000);
});

test("a pilot run's end is news only when the page saw it running, and only for reasons it was not asked", () => {
  const state = (mode, reason = "") => ({ mode, reason });
  const goto = state("goto");
  for (const [previous, next, end] of [
    [goto, state("off", "ran too long"), { reason: "ran too long", now: "stopped: the boat drifts" }],
    [state("home"), state("off", "fix lost"), { reason: "fix lost", now: "stopped: the boat drifts" }],
    // A reason boatd names later, shown as it comes.
    [goto, state("off", "compass lost"), { reason: "compass lost", now: "stopped: the boat drifts" }],
    // The boat went on to hold at the end.
    [goto, state("hold", "link lost"), { reason: "link lost", now: "holding here" }],
    // The owner's own stop, an arrival, a run that goes on: nothing loud.
    [goto, state("off", "stopped"), null],
    [goto, state("off", "arrived"), null],
    [goto, state("hold"), null],
    [goto, goto, null],
    // Kept by the broker from before the page was open, or told again: old news.
    [null, state("off", "ran too long"), null],
    [state("off", "link lost"), state("off", "link lost"), null],
    [state("off", "stick"), state("off", "ran too long"), null],
    [state("hold", "link lost"), state("hold", "link lost"), null],
  ]) {
    same(page.pilotEnd(previous, next), end, `${JSON.stringify(previous)} → ${JSON.stringify(next)}`);
  }
});

test("distance and bearing between two points; distances as a pilot reads them", () => {
  const home = { latitude: 53.564, longitude: 10.007 };
  for (const [to, metres, degrees] of [
    [{ latitude: 53.573, longitude: 10.007 }, 1000.8, 0], // 0.009° north
    [{ latitude: 53.564, longitude: 10.022 }, 990.6, 90], // 0.015° east, at 53.564° N
    [{ latitude: 53.555, longitude: 10.007 }, 1000.8, 180],
    [{ latitude: 53.564, longitude: 9.992 }, 990.6, 270],
  ]) {
    const { distance, bearing } = page.distanceAndBearing(home, to);
    assert.ok(Math.abs(distance - metres) < 1, `${distance} m`);
    assert.ok(Math.abs(((bearing - degrees + 540) % 360) - 180) < 0.1, `${bearing}°`);
  }
  same(["4 m", "999 m", "1.00 km", "12.3 km"], [4.4, 999.4, 1000, 12_345].map(page.formatDistance));
  assert.equal(page.describeLevels({ left: 50, right: -2 }), "left forward 50, right back 2");
  assert.equal(page.describeLevels({ left: 0, right: 0 }), "");
});

// An L: 100 m north of the dock, then 100 m east. Metres on the sphere from
// boatPage's own destination-free arithmetic: a degree of latitude is 111.2 km.
const NORTH_M = 1 / 111_195; // degrees of latitude in a metre
const dock = { latitude: 53.5, longitude: 10 };
const north = (point, metres) => ({ ...point, latitude: point.latitude + metres * NORTH_M });
const east = (point, metres) => ({ ...point, longitude: point.longitude + (metres * NORTH_M) / Math.cos((point.latitude * Math.PI) / 180) });
const corner = north(dock, 100);
const outThere = east(corner, 100);

test("the way along a route and home along the track: round the corner, not across it", () => {
  const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.5, `${what}: ${actual}, not ${expected}`);
  near(page.routeLength(outThere, [corner, dock]), 200, "along the L");
  near(page.routeLength(outThere, []), 0, "no points");
  near(page.distanceAndBearing(outThere, dock).distance, 141.4, "the straight line");
  const cases = [
    // track oldest first, as TOPIC/track has it; its newest about where the boat is
    [[dock, corner, east(corner, 50), outThere], 200, "back along the track to the dock"],
    [[corner, outThere], 200, "a track that began away from home, then home"],
    [[outThere], 141.4, "a track of one point: straight home"],
    [[], 141.4, "no track: straight home"],
  ];
  for (const [track, metres, what] of cases) near(page.homeRouteLength(outThere, track, dock), metres, what);
});

test("the speed made good over the last half minute, and the time to arrive", () => {
  const t0 = 1_000_000;
  const fix = (metres, s, speed = null) => ({ ...north(dock, metres), at: t0 + s * 1000, speed });
  const cases = [
    [[], t0, null, "no fixes"],
    // 60 m in 30 s: 2 m/s, the fix's own speed aside
    [[fix(0, 0), fix(30, 15), fix(60, 30, 5)], t0 + 30_000, 2, "made good over the window"],
    // an older fix out of the window counts for nothing
    [[fix(-500, -60), fix(0, 0), fix(60, 30)], t0 + 30_000, 2, "a fix from before the window"],
    // a loop back: what it made good, not what it ran
    [[fix(0, 0), fix(40, 10), fix(0, 20)], t0 + 20_000, 0, "back where it was"],
    [[fix(0, 0), fix(3, 2, 1.5)], t0 + 2000, 1.5, "too short a span: the fix's speed"],
    [[fix(0, 0, null)], t0, null, "one fix without a speed"],
    [[fix(0, 0), fix(60, 30)], t0 + 30_000 + 31_000, null, "fixes stopped coming"],
  ];
  for (const [fixes, now, speed, what] of cases) {
    const got = page.speedMadeGood(fixes, now);
    if (speed === null) assert.equal(got, null, what);
    else assert.ok(Math.abs(got - speed) < 0.01, `${what}: ${got}`);
  }
  const arrivals = [
    [279, 0.758, "6 min 8 s"],
    [45, 1, "45 s"],
    [59.6, 1, "1 min 0 s"],
    [3600, 0.5, "120 min 0 s"],
    [279, 0.1, "—"], // drifting, not moving
    [279, 0, "—"],
    [279, null, "—"],
    [null, 1, "—"],
  ];
  for (const [metres, speed, text] of arrivals) assert.equal(page.formatArrival(metres, speed), text, `${metres} m at ${speed}`);
});
