// What the remote-control page knows of boatd: its topic, its command messages,
// the texts it publishes, and the arithmetic of positions. No DOM, no network:
// the page and the tests use it alike. Runs after board.js. A classic script,
// not a module: the broker serves files without a content type, which module
// scripts need.
var boatPage = (function () {
"use strict";

// The boat's topic, a setting of the page as of boatd (its `topic`).
const DEFAULT_TOPIC = boatBoard.kDefaultTopic;
// Map tiles, a setting of the page; empty: no map, the grid only.
const DEFAULT_TILE_URL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
const DEFAULT_TILE_ATTRIBUTION = "© OpenStreetMap contributors";
// A motor runs for the drive window after each command: send well inside it. At 20 a
// second a held control drives without gaps on a mobile link (60 ± 30 ms,
// 0.5 % loss) with set_tcp_nodelay on the broker; at 10 it stopped now and then.
const COMMAND_INTERVAL_MS = 50;
const DRIVE_WINDOW_MS = boatBoard.kDriveWindowTicks * boatBoard.kTickMs;
// PWM value = level x the scale, out of the range; levels above MAX_LEVEL go past it.
const LEVEL_SCALE = boatBoard.kLevelScale;
const PWM_RANGE = boatBoard.kPwmRange;
const MAX_LEVEL = Math.floor(PWM_RANGE / LEVEL_SCALE);
// Letting go: a command with level 0 for each motor that was driven, sent
// STOP_SENDS times STOP_REPEAT_MS apart (over 100 ms), so that one lost on
// the way does not leave the motor to its drive window.
const STOP_SENDS = 5;
const STOP_REPEAT_MS = 25;

// Motor command modes.
const MODES = {
  left: { forward: 1, back: 3 },
  right: { forward: 2, back: 4 },
};

// What each held control asks of the two motors: +1 forward, -1 back.
const CONTROLS = {
  "left-forward": { left: 1, right: 0 },
  "left-back": { left: -1, right: 0 },
  "right-forward": { left: 0, right: 1 },
  "right-back": { left: 0, right: -1 },
  ArrowUp: { left: 1, right: 1 },
  ArrowDown: { left: -1, right: -1 },
  ArrowLeft: { left: -1, right: 1 }, // turn on the spot to port
  ArrowRight: { left: 1, right: -1 },
};

function isControl(name) {
  return Object.hasOwn(CONTROLS, name);
}

// The held controls together: each motor forward (1), back (-1) or not driven (0).
// Up and Left held at once drive only the right motor: a turn to port under way.
function driveFromHeld(held) {
  let left = 0;
  let right = 0;
  for (const name of held) {
    const control = CONTROLS[name];
    if (!control) continue;
    left += control.left;
    right += control.right;
  }
  return { left: Math.sign(left), right: Math.sign(right) };
}

function modeOf(motor, level) {
  return MODES[motor][level > 0 ? "forward" : "back"];
}

// The elements of one motor command for signed levels (+ forward, - back);
// a motor at 0 is left out.
function commandElements(levels) {
  const elements = [];
  for (const motor of ["left", "right"]) {
    const level = levels[motor];
    if (level === 0) continue;
    elements.push({ mode: modeOf(motor, level), val: Math.min(MAX_LEVEL, Math.abs(level)) });
  }
  return elements;
}

// The held controls' drive at one level, as signed levels.
function levelsFromDrive(drive, level) {
  return { left: drive.left * level, right: drive.right * level };
}

function motorCommand(elements) {
  return JSON.stringify({ head: { message_type: 3 }, body: { pwm_ctrl_req: { data: elements } } });
}

function pinCommand(pin, val) {
  return JSON.stringify({ head: { message_type: 4 }, body: { pin_ctrl_req: { data: [{ pin, val }] } } });
}

// What a text on the topic is. boatd publishes its IPv4 address once at start
// and, for each fix, the NMEA latitude text (ddmm.mmmm) and then the
// longitude text (dddmm.mmmm), bare, without hemisphere letters.
function classifyText(text) {
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(text)) return "address";
  if (/^\d{4}\.\d+$/.test(text)) return "latitude";
  if (/^\d{5}\.\d+$/.test(text)) return "longitude";
  if (text.startsWith("{")) {
    try {
      const message = JSON.parse(text);
      if (message && typeof message === "object" && message.head) return "command";
    } catch {
      // not JSON after all
    }
  }
  return "other";
}

// A JSON object, or null for anything else.
function parseJson(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

const finiteOrNull = (value) => (Number.isFinite(value) ? value : null);

// A position boatd publishes, retained, on TOPIC/position: JSON with signed
// decimal degrees, an ISO 8601 time, speed in m/s, course in degrees (or
// absent), the receiver's talker or source, and its word on the fix: the
// satellites used, the HDOP, the quality's name, and fix_good (whether the
// pilot would start on it). null for anything else; null for each member
// not known.
function parsePosition(text) {
  const message = parseJson(text);
  if (!message) return null;
  const { latitude, longitude } = message;
  if (!pointOf(latitude, longitude)) return null;
  const time = typeof message.time === "string" ? Date.parse(message.time) : NaN;
  const source = [message.talker, message.source].find((v) => typeof v === "string" && v !== "") ?? null;
  return {
    latitude,
    longitude,
    time: Number.isFinite(time) ? time : null,
    speed: Number.isFinite(message.speed) && message.speed >= 0 ? message.speed : null,
    course: Number.isFinite(message.course) ? ((message.course % 360) + 360) % 360 : null,
    source,
    satellites: Number.isInteger(message.satellites) && message.satellites >= 0 ? message.satellites : null,
    hdop: Number.isFinite(message.hdop) && message.hdop > 0 ? message.hdop : null,
    quality: typeof message.quality === "string" && message.quality !== "" ? message.quality : null,
    fixGood: typeof message.fix_good === "boolean" ? message.fix_good : null,
  };
}

// The receiver's word on a fix as the page shows it: "12 satellites, HDOP
// 0.8", and poor when boatd says the pilot would not start on it (a fix of
// too few satellites, too large an HDOP, not from satellites, not good for
// long enough, or nothing known of it).
function fixQuality(position) {
  const parts = [];
  if (position?.satellites != null) parts.push(`${position.satellites} satellites`);
  if (position?.hdop != null) parts.push(`HDOP ${position.hdop.toFixed(1)}`);
  if (position?.quality != null && position.quality !== "gps") parts.push(position.quality);
  const poor = position?.fixGood === false;
  if (poor) parts.push("fix poor");
  return { text: parts.join(", "), poor };
}

// A point in signed decimal degrees, or null.
function pointOf(latitude, longitude) {
  if (!Number.isFinite(latitude) || Math.abs(latitude) > 90) return null;
  if (!Number.isFinite(longitude) || Math.abs(longitude) > 180) return null;
  return { latitude, longitude };
}

// The most points of a track or route the page takes from one message; the
// boat sends at most 500.
const MAX_ROUTE_POINTS = 2000;

// [[lat, lon], ...] to points, the invalid ones left out; null if not a list.
function pointsOf(pairs) {
  if (!Array.isArray(pairs)) return null;
  const points = [];
  for (const pair of pairs.slice(0, MAX_ROUTE_POINTS)) {
    const point = Array.isArray(pair) ? pointOf(pair[0], pair[1]) : null;
    if (point) points.push(point);
  }
  return points;
}


// The boat's track of the last hour, retained on TOPIC/track: { points: [[lat, lon], ...] }.
function parseTrack(text) {
  const message = parseJson(text);
  return message ? pointsOf(message.points) : null;
}

const PILOT_MODES = ["off", "home", "goto", "hold"];

// The pilot's state, retained on TOPIC/pilot: its mode, target, home, the
// distance and bearing to the target, the way still ahead along its route
// (null from a boatd that does not say), why it ended, its route. null for anything else.
function parsePilot(text) {
  const message = parseJson(text);
  if (!message || !PILOT_MODES.includes(message.mode)) return null;
  const at = (point) => (point && typeof point === "object" ? pointOf(point.latitude, point.longitude) : null);
  return {
    mode: message.mode,
    target: at(message.target),
    home: at(message.home),
    distance: finiteOrNull(message.distance_m),
    routeDistance: finiteOrNull(message.route_m),
    bearing: finiteOrNull(message.bearing),
    reason: typeof message.reason === "string" ? message.reason : "",
    route: pointsOf(message.route) ?? [],
  };
}

// The ends a pilot hears of without asking: every reason but the owner's own
// stop and an arrival (the run ended as asked).
const QUIET_ENDS = ["", "stopped", "arrived"];
// What the boat does after an end, by the mode boatd is in then.
const AFTER_END = { off: "stopped: the boat drifts", hold: "holding here", home: "going home", goto: "going to its target" };

// A pilot run that ended loudly between two states of TOPIC/pilot: { reason,
// now } with what the boat does now, or null. A state without one before it
// (kept by the broker from before the page was open) is old news: no end.
function pilotEnd(previous, next) {
  if (!previous || previous.mode === "off" || QUIET_ENDS.includes(next.reason)) return null;
  if (next.mode === previous.mode && next.reason === previous.reason) return null;
  return { reason: next.reason, now: AFTER_END[next.mode] };
}

// What lets boatd carry a pilot request out at most once and never late: an
// id of its own and when it was sent (Unix time in ms). boatd drops an id it
// has taken and refuses a request older than 20 s by its receiver's clock, so
// a copy that a broker or a bridge hands on again later drives nothing.
const REQUEST_ID_BYTES = 8;
function requestStamp(now = Date.now(), bytes = crypto.getRandomValues(new Uint8Array(REQUEST_ID_BYTES))) {
  return { id: Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join(""), sent: now };
}

// A request to the pilot (message type 5): home, goto (a point), hold (a
// point, or here), stop, set_home (a point, or here); stamped now unless a
// stamp is given.
const PILOT_ACTIONS = ["home", "goto", "hold", "stop", "set_home"];
function pilotRequest(action, point = null, stamp = requestStamp()) {
  if (!PILOT_ACTIONS.includes(action)) throw new Error(`no pilot action ${action}`);
  const request = { action };
  if (point) {
    request.latitude = point.latitude;
    request.longitude = point.longitude;
  }
  request.id = stamp.id;
  request.sent = stamp.sent;
  return JSON.stringify({ head: { message_type: 5 }, body: { pilot_req: request } });
}

// NMEA degrees and minutes to decimal degrees; south and west negative.
function nmeaToDegrees(text, hemisphere) {
  const value = Number(text);
  if (!Number.isFinite(value)) return NaN;
  const degrees = Math.floor(value / 100);
  const minutes = value - degrees * 100;
  const magnitude = degrees + minutes / 60;
  return hemisphere === "S" || hemisphere === "W" ? -magnitude : magnitude;
}

// The broker's WebSockets address when the page was served by its listener:
// the page's own origin, wss: for a page that came over https:.
function defaultBrokerUrl(location) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/mqtt`;
}

// A topic boatd can take: a plain topic name, without wildcards.
function isTopicName(text) {
  return text.length > 0 && !/[+#\u0000]/.test(text);
}

// The command topic and, beside it, where boatd keeps "online" or "offline"
// (its will), its address and its position retained; its heartbeat; the
// pilot's state and the track of the last hour, retained; and where each
// page's own presence goes (presenceTopic).
function boatTopics(topic) {
  return {
    command: topic,
    status: `${topic}/status`,
    address: `${topic}/address`,
    position: `${topic}/position`,
    heartbeat: `${topic}/heartbeat`,
    pilot: `${topic}/pilot`,
    track: `${topic}/track`,
    remote: `${topic}/remote`,
  };
}

// What the page reads: all but its own presence.
function subscribedTopics(topics) {
  return [topics.command, topics.status, topics.address, topics.position, topics.heartbeat, topics.pilot, topics.track];
}

// A page's presence, on a topic of its own beside the boat's (its client id
// after TOPIC/remote/), none of it retained: "online" every PRESENCE_PERIOD_MS
// while linked, which boatd times (a page silent for 3 s is gone); "done" as
// it signs out, which is no lost link; "offline", its will, when the broker
// finds it gone without a word.
const PRESENCE = Object.freeze({ online: "online", done: "done", offline: "offline" });
const PRESENCE_PERIOD_MS = 1000;
const presenceTopic = (topics, clientId) => `${topics.remote}/${clientId}`;

// Signed levels in words: "left forward 50, right back 20".
function describeLevels(levels) {
  const parts = [];
  for (const motor of ["left", "right"]) {
    const level = levels[motor];
    if (level !== 0) parts.push(`${motor} ${level > 0 ? "forward" : "back"} ${Math.abs(level)}`);
  }
  return parts.join(", ");
}

// A broker address the page may connect to: ws: or wss: only.
function isBrokerUrl(text) {
  try {
    const url = new URL(text);
    return url.protocol === "ws:" || url.protocol === "wss:";
  } catch {
    return false;
  }
}

// The field's brokers: one WebSockets URL, or several comma-separated (the
// nodes of one cluster), tried in their order; null unless each is one.
const MAX_BROKERS = 16;
function parseBrokerUrls(text) {
  const urls = text.split(",").map((url) => url.trim());
  return urls.length <= MAX_BROKERS && urls.every(isBrokerUrl) ? urls : null;
}

// The brokers in turn: the first at the first connect, the next at each
// connect after it (each follows a lost link or a failed connect), wrapping.
function createBrokerTurn(urls) {
  let index = 0;
  let started = false;
  return {
    current: () => urls[index],
    next() {
      if (started) index = (index + 1) % urls.length;
      started = true;
      return urls[index];
    },
  };
}

// The broker's reason for refusing a connection (MQTT 3.1.1 CONNACK return codes).
const CONNACK_REASONS = {
  1: "unacceptable protocol version",
  2: "client identifier rejected",
  3: "server unavailable",
  4: "bad user name or password",
  5: "not authorized",
};
function connackReason(code) {
  return CONNACK_REASONS[code] ?? `refused with code ${code}`;
}

// A tile address Leaflet can use: http(s) with {z}, {x} and {y}.
function isTileUrl(text) {
  if (!/\{z\}/.test(text) || !/\{x\}/.test(text) || !/\{y\}/.test(text)) return false;
  try {
    const url = new URL(text.replace(/\{[a-z]\}/g, "0"));
    return url.protocol === "https:" || url.protocol === "http:";
  } catch {
    return false;
  }
}

const EARTH_RADIUS_M = 6371000;

// Metres east and north of origin: a flat patch of sea around it.
function localMetres(origin, point) {
  const radians = Math.PI / 180;
  const north = (point.latitude - origin.latitude) * radians * EARTH_RADIUS_M;
  const east =
    (point.longitude - origin.longitude) * radians * EARTH_RADIUS_M * Math.cos(origin.latitude * radians);
  return { east, north };
}

// Great-circle distance in metres and initial bearing in degrees (0 north,
// 90 east) from one point to another.
function distanceAndBearing(from, to) {
  const radians = Math.PI / 180;
  const phi1 = from.latitude * radians;
  const phi2 = to.latitude * radians;
  const dPhi = phi2 - phi1;
  const dLambda = (to.longitude - from.longitude) * radians;
  const a = Math.sin(dPhi / 2) ** 2 + Math.cos(phi1) * Math.cos(phi2) * Math.sin(dLambda / 2) ** 2;
  const distance = 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a)));
  const y = Math.sin(dLambda) * Math.cos(phi2);
  const x = Math.cos(phi1) * Math.sin(phi2) - Math.sin(phi1) * Math.cos(phi2) * Math.cos(dLambda);
  const bearing = ((Math.atan2(y, x) / radians) % 360 + 360) % 360;
  return { distance, bearing };
}

// A distance as a pilot reads it: metres up to a kilometre, then kilometres.
function formatDistance(metres) {
  return metres < 1000 ? `${Math.round(metres)} m` : `${(metres / 1000).toFixed(metres < 10000 ? 2 : 1)} km`;
}

// The way from one point through each of points in turn, in metres.
function routeLength(from, points) {
  let length = 0;
  let at = from;
  for (const point of points) {
    length += distanceAndBearing(at, point).distance;
    at = point;
  }
  return length;
}

// The way home as boatd goes it with home_route = track, estimated from its
// track (TOPIC/track, oldest first): back along it newest first, the newest
// point left out (about where the boat is), then home. An estimate: boatd
// also leaves out points farther than max_distance_m, which the page does not know.
function homeRouteLength(here, track, home) {
  const back = track.slice(0, -1).reverse();
  const last = back[back.length - 1];
  if (!last || distanceAndBearing(last, home).distance > 0) back.push(home);
  return routeLength(here, back);
}

// The boat's speed made good: over the fixes of the last SPEED_WINDOW_MS
// ({ latitude, longitude, at (ms), speed (m/s or null) }, oldest first), the
// straight way from the oldest to the newest over the time between; the
// newest fix's own speed while they span less than SPEED_MIN_SPAN_MS. null
// while unknown, or when the newest fix is older than the window at now.
const SPEED_WINDOW_MS = 30_000;
const SPEED_MIN_SPAN_MS = 5_000;
function speedMadeGood(fixes, now, windowMs = SPEED_WINDOW_MS) {
  const newest = fixes[fixes.length - 1];
  if (!newest || !(now - newest.at <= windowMs)) return null;
  const oldest = fixes.find((fix) => fix.at >= newest.at - windowMs);
  const span = newest.at - oldest.at;
  if (span >= SPEED_MIN_SPAN_MS) return distanceAndBearing(oldest, newest).distance / (span / 1000);
  return Number.isFinite(newest.speed) ? newest.speed : null;
}

// Slower than this the boat is not moving: no time to arrive.
const MOVING_M_S = 0.2;
// The time to go metres at speed, as a pilot reads it: whole minutes and
// seconds, or "—" while not moving or unknown.
function formatArrival(metres, speed) {
  if (!Number.isFinite(metres) || !Number.isFinite(speed) || speed < MOVING_M_S) return "—";
  const seconds = Math.round(metres / speed);
  return seconds < 60 ? `${seconds} s` : `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// A grid step of 1, 2 or 5 times a power of ten that cuts span into a few parts.
function gridStep(span, parts = 5) {
  const rough = span / parts;
  const power = 10 ** Math.floor(Math.log10(rough));
  for (const factor of [1, 2, 5, 10]) {
    if (factor * power >= rough) return factor * power;
  }
  return 10 * power;
}

return {
  DEFAULT_TOPIC,
  isTopicName,
  boatTopics,
  DEFAULT_TILE_URL,
  DEFAULT_TILE_ATTRIBUTION,
  defaultBrokerUrl,
  isBrokerUrl,
  MAX_BROKERS,
  parseBrokerUrls,
  createBrokerTurn,
  connackReason,
  isTileUrl,
  COMMAND_INTERVAL_MS,
  DRIVE_WINDOW_MS,
  LEVEL_SCALE,
  PWM_RANGE,
  MAX_LEVEL,
  STOP_SENDS,
  STOP_REPEAT_MS,
  MODES,
  modeOf,
  isControl,
  driveFromHeld,
  levelsFromDrive,
  commandElements,
  motorCommand,
  pinCommand,
  classifyText,
  nmeaToDegrees,
  parsePosition,
  fixQuality,
  localMetres,
  distanceAndBearing,
  formatDistance,
  routeLength,
  homeRouteLength,
  SPEED_WINDOW_MS,
  speedMadeGood,
  formatArrival,
  gridStep,
  subscribedTopics,
  PRESENCE,
  PRESENCE_PERIOD_MS,
  presenceTopic,
  describeLevels,
  parseJson,
  finiteOrNull,
  parseTrack,
  parsePilot,
  pilotEnd,
  pilotRequest,
  requestStamp,
};
})();
