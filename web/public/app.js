// The remote-control page: MQTT over a broker's WebSockets listener (by
// default the one that served the page), with the broker's own login.
// Runs after mqtt.min.js (the npm mqtt package's browser bundle), leaflet.js
// and boat.js. Nothing is fetched from elsewhere but the map's tiles.
(function () {
"use strict";
const {
  COMMAND_INTERVAL_MS,
  DEFAULT_TILE_ATTRIBUTION,
  DEFAULT_TILE_URL,
  DEFAULT_TOPIC,
  LEVEL_SCALE,
  PWM_RANGE,
  boatTopics,
  classifyText,
  commandElements,
  connackReason,
  defaultBrokerUrl,
  driveFromHeld,
  gridStep,
  isBrokerUrl,
  isControl,
  isTileUrl,
  isTopicName,
  localMetres,
  motorCommand,
  nmeaToDegrees,
  pinCommand,
} = boatPage;

const LOG_LINES = 12;
const MIN_TRACK_SPAN_M = 20;
const RUN_INFO_RETRY_MS = 3000;
const MAP_ZOOM = 17;
// Lasting settings: none of them secret. The password lives in sessionStorage.
const SAVED = {
  broker: "boatd.broker",
  username: "boatd.username",
  topic: "boatd.topic",
  tiles: "boatd.tiles",
  attribution: "boatd.attribution",
};
const PASSWORD_KEY = "boatd.password";

const $ = (id) => document.getElementById(id);

function stored(storage, key) {
  try {
    return storage.getItem(key);
  } catch {
    return null; // storage turned off in this browser
  }
}
function store(storage, key, value) {
  try {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch {
    // kept for this page's life only
  }
}

// ---- the broker link

let client = null;
let linkUp = false;
let topics = boatTopics(DEFAULT_TOPIC); // the boat of the present link

function showConnection(state, text) {
  const badge = $("connection");
  badge.className = `state ${state}`;
  badge.textContent = text;
  document.body.dataset.connection = state;
  if (state !== "connected") showBoat("unknown");
}

// boatd's own word on the status topic, kept by the broker; "unknown" until one is seen.
function showBoat(state) {
  const badge = $("boat-status");
  badge.className = `state ${state}`;
  badge.textContent = { online: "boat online", offline: "boat offline", unknown: "boat: not known" }[state];
  document.body.dataset.boat = state;
}

function linkLost() {
  linkUp = false;
  // Nothing drives on after the link is back: a control must be pressed anew.
  releaseAll();
}

function connectBroker({ url, username, password, topic }) {
  disconnectBroker();
  if (topic !== topics.command) forgetBoat();
  topics = boatTopics(topic);
  $("login-error").textContent = "";
  const options = {
    clientId: `boatd-page-${Math.random().toString(16).slice(2, 10)}`,
    reconnectPeriod: 1000,
    connectTimeout: 5000,
    // A command is for now or never: none is queued while the link is down.
    queueQoSZero: false,
    clean: true,
  };
  if (username) {
    options.username = username;
    options.password = password;
  }
  showConnection("connecting", `connecting to ${url}…`);
  const link = mqtt.connect(url, options);
  client = link;
  let everConnected = false;
  link.on("connect", () => {
    everConnected = true;
    linkUp = true;
    showConnection("connected", `connected to ${new URL(url).host}, boat ${topic}`);
    driveChanged();
    link.subscribe([topics.command, topics.status, topics.address]);
    if (username) {
      store(localStorage, SAVED.username, username);
      store(sessionStorage, PASSWORD_KEY, password);
    }
    store(localStorage, SAVED.broker, url);
    store(localStorage, SAVED.topic, topic);
    $("login-section").classList.add("signed-in");
  });
  link.on("error", (error) => {
    if (typeof error.code === "number" && error.code > 0) {
      // The broker answered and refused: trying again would be refused again.
      const reason = connackReason(error.code);
      showConnection("refused", `login refused: ${reason}`);
      $("login-error").textContent = `The broker refused the login: ${reason}.`;
      store(sessionStorage, PASSWORD_KEY, null);
      $("login-section").classList.remove("signed-in");
      link.end(true);
      if (client === link) client = null;
      return;
    }
    if (linkUp) return;
    const text = everConnected ? "broker unreachable, retrying…" : `broker unreachable: ${error.message}`;
    showConnection("unreachable", text);
  });
  link.on("close", () => {
    if (client !== link) return;
    linkLost();
    if (document.body.dataset.connection === "refused") return;
    showConnection("unreachable", "broker unreachable, retrying…");
  });
  link.on("offline", () => client === link && linkLost());
  link.on("message", (topic, payload) => client === link && onMessage(topic, payload.toString()));
}

function disconnectBroker() {
  if (!client) return;
  const link = client;
  client = null;
  linkLost();
  link.end(true);
  showConnection("offline", "not connected");
}

function publish(text) {
  if (!client || !linkUp || !client.connected) return false;
  client.publish(topics.command, text);
  return true;
}

$("broker-url").value = stored(localStorage, SAVED.broker) ?? defaultBrokerUrl(location);
$("username").value = stored(localStorage, SAVED.username) ?? "";
$("topic").value = stored(localStorage, SAVED.topic) ?? DEFAULT_TOPIC;
$("login").addEventListener("submit", (event) => {
  event.preventDefault();
  const url = $("broker-url").value.trim();
  if (!isBrokerUrl(url)) {
    $("login-error").textContent = "The broker's address begins with ws:// or wss://.";
    return;
  }
  const topic = $("topic").value.trim();
  if (!isTopicName(topic)) {
    $("login-error").textContent = "The boat's topic is a topic name, without + or #.";
    return;
  }
  connectBroker({ url, username: $("username").value.trim(), password: $("password").value, topic });
  $("password").value = "";
});
$("disconnect").addEventListener("click", () => {
  store(sessionStorage, PASSWORD_KEY, null);
  $("login-section").classList.remove("signed-in");
  disconnectBroker();
});

// ---- driving: held controls send a motor command every COMMAND_INTERVAL_MS

const pointers = new Map(); // pointer id -> the control its finger holds
const keys = new Set(); // arrow keys held
let sendTimer = null;
let wakeLock = null;

function held() {
  return new Set([...pointers.values(), ...keys]);
}

function level() {
  return Number($("level").value);
}

function describe(drive) {
  const parts = [];
  for (const motor of ["left", "right"]) {
    if (drive[motor] !== 0) parts.push(`${motor} ${drive[motor] > 0 ? "forward" : "back"}`);
  }
  return parts.join(", ");
}

function sendDrive() {
  const elements = commandElements(driveFromHeld(held()), level());
  if (elements.length > 0) publish(motorCommand(elements));
}

// The screen stays on while a control is held, where the browser can.
let wakeLockWanted = false;
let wakeLockPending = false;

async function keepScreenOn(on) {
  wakeLockWanted = on;
  if (!on) {
    const lock = wakeLock;
    wakeLock = null;
    await lock?.release().catch(() => {});
    return;
  }
  if (wakeLock || wakeLockPending || !navigator.wakeLock) return;
  wakeLockPending = true;
  try {
    const lock = await navigator.wakeLock.request("screen");
    lock.addEventListener("release", () => {
      if (wakeLock === lock) wakeLock = null;
      document.body.dataset.screenLock = "off";
    });
    wakeLock = lock;
    document.body.dataset.screenLock = "on";
    if (!wakeLockWanted) keepScreenOn(false); // let go meanwhile
  } catch {
    // refused (battery saver, an http: page on the network): the page drives all the same
  } finally {
    wakeLockPending = false;
  }
}

function driveChanged() {
  const controls = held();
  const drive = driveFromHeld(controls);
  const driving = drive.left !== 0 || drive.right !== 0;
  for (const button of document.querySelectorAll("button.hold")) {
    button.classList.toggle("held", controls.has(button.dataset.control));
    button.disabled = !linkUp;
  }
  $("sending").textContent = driving
    ? `driving ${describe(drive)} at level ${level()}, ${1000 / COMMAND_INTERVAL_MS} commands a second`
    : linkUp
      ? "not driving"
      : "not driving: no link to the broker";
  document.body.dataset.driving = driving ? "yes" : "no";
  if (driving && sendTimer === null) {
    sendDrive();
    sendTimer = setInterval(sendDrive, COMMAND_INTERVAL_MS);
    keepScreenOn(true);
  } else if (!driving && sendTimer !== null) {
    // No more commands: the drive window stops the motors.
    clearInterval(sendTimer);
    sendTimer = null;
    keepScreenOn(false);
  }
}

function releaseAll() {
  pointers.clear();
  keys.clear();
  driveChanged();
}

function releasePointer(id) {
  if (pointers.delete(id)) driveChanged();
}

for (const button of document.querySelectorAll("button.hold")) {
  const name = button.dataset.control;
  button.addEventListener("pointerdown", (event) => {
    event.preventDefault(); // no focus, no text selection
    if (!linkUp) return; // a press without a link drives nothing, now or later
    button.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, name);
    driveChanged();
  });
  // With the pointer captured no pointerleave comes while the finger moves:
  // a finger slid off the control lets go of it.
  button.addEventListener("pointermove", (event) => {
    if (!pointers.has(event.pointerId)) return;
    const box = button.getBoundingClientRect();
    const inside =
      event.clientX >= box.left &&
      event.clientX <= box.right &&
      event.clientY >= box.top &&
      event.clientY <= box.bottom;
    if (!inside) releasePointer(event.pointerId);
  });
  for (const end of ["pointerup", "pointercancel", "pointerleave", "lostpointercapture"]) {
    button.addEventListener(end, (event) => releasePointer(event.pointerId));
  }
}
// A long press selects nothing and opens no menu.
$("drive-heading").parentElement.addEventListener("contextmenu", (event) => event.preventDefault());

window.addEventListener("keydown", (event) => {
  const typing = event.target.matches("input:not([type=range]), select");
  if (!isControl(event.key) || !event.key.startsWith("Arrow") || typing) return;
  event.preventDefault(); // the page would scroll
  if (event.repeat || !linkUp) return;
  keys.add(event.key);
  driveChanged();
});
window.addEventListener("keyup", (event) => {
  if (keys.delete(event.key)) driveChanged();
});
// A control let go while the page was not looking must not keep the boat
// going: another window, another tab, the phone locked.
window.addEventListener("blur", releaseAll);
window.addEventListener("pagehide", releaseAll);
document.addEventListener("visibilitychange", () => document.hidden && releaseAll());

function levelChanged() {
  $("level-value").textContent = level();
  $("level-text").textContent = `PWM ${level() * LEVEL_SCALE} of ${PWM_RANGE}`;
  driveChanged();
}
$("level").addEventListener("input", levelChanged);
driveChanged(); // no link yet: the controls wait for one

// ---- pin commands

function sendPin(val) {
  const pin = Number.parseInt($("pin").value, 10);
  if (!Number.isInteger(pin)) return;
  $("pin-sent").textContent = publish(pinCommand(pin, val))
    ? `sent: pin ${pin} ${val ? "high" : "low"}`
    : "not sent: no link to the broker";
}
$("pin-low").addEventListener("click", () => sendPin(0));
$("pin-high").addEventListener("click", () => sendPin(1));

// ---- what boatd publishes

let pendingLatitude = null;
let latest = null; // { latitudeText, longitudeText, at }
let track = []; // { latitude, longitude } in decimal degrees, one per distinct fix

function onMessage(topic, text) {
  if (topic === topics.status) {
    if (text === "online" || text === "offline") showBoat(text);
    return;
  }
  if (topic === topics.address) {
    showAddress(text, "kept by the broker since boatd's latest connect");
    return;
  }
  log(text);
  const kind = classifyText(text);
  if (kind === "address") showAddress(text, "published on the topic");
  if (kind === "latitude") pendingLatitude = text;
  if (kind === "longitude" && pendingLatitude !== null) {
    onPosition(pendingLatitude, text);
    pendingLatitude = null;
  }
}

// Another boat: nothing learnt of the one before stays on the page.
function forgetBoat() {
  pendingLatitude = null;
  latest = null;
  track = [];
  $("address").textContent = "not seen yet";
  $("address").title = "";
  for (const id of ["latitude-text", "longitude-text"]) $(id).textContent = "–";
  for (const id of ["latitude", "longitude"]) $(id).textContent = "";
  $("fix-age").textContent = "none yet";
  drawTrack();
}

function showAddress(address, how) {
  $("address").textContent = address === "" ? "(empty: boatd found no IPv4 address)" : address;
  $("address").title = how;
}

function onPosition(latitudeText, longitudeText) {
  latest = { latitudeText, longitudeText, at: Date.now() };
  showPosition();
  const point = degreesOf(latest);
  const last = track[track.length - 1];
  // boatd may publish one fix twice: keep one point.
  if (!last || last.latitude !== point.latitude || last.longitude !== point.longitude) track.push(point);
  showFixAge();
  drawTrack();
}

function degreesOf(position) {
  return {
    latitude: nmeaToDegrees(position.latitudeText, $("lat-hemisphere").value),
    longitude: nmeaToDegrees(position.longitudeText, $("lon-hemisphere").value),
  };
}

function showPosition() {
  if (!latest) return;
  const point = degreesOf(latest);
  $("latitude-text").textContent = latest.latitudeText;
  $("longitude-text").textContent = latest.longitudeText;
  $("latitude").textContent = `${point.latitude.toFixed(6)}°`;
  $("longitude").textContent = `${point.longitude.toFixed(6)}°`;
  showFixAge();
}

function showFixAge() {
  if (!latest) return;
  const seconds = Math.round((Date.now() - latest.at) / 1000);
  $("fix-age").textContent = `${seconds} s ago, ${track.length} points on the track`;
}
setInterval(showFixAge, 1000);

function hemisphereChanged() {
  track = track.map((point) => ({
    latitude: Math.abs(point.latitude) * ($("lat-hemisphere").value === "S" ? -1 : 1),
    longitude: Math.abs(point.longitude) * ($("lon-hemisphere").value === "W" ? -1 : 1),
  }));
  showPosition();
  drawTrack();
}
$("lat-hemisphere").addEventListener("change", hemisphereChanged);
$("lon-hemisphere").addEventListener("change", hemisphereChanged);
$("track-clear").addEventListener("click", () => {
  track = track.slice(-1);
  drawTrack();
});

// Newest first; a text repeated (a held control's commands) counts up on one line.
function log(text) {
  const list = $("log");
  const newest = list.firstElementChild;
  const time = new Date().toLocaleTimeString();
  if (newest && newest.dataset.text === text) {
    newest.dataset.count = String(Number(newest.dataset.count) + 1);
    newest.textContent = `${time}  ${newest.dataset.count} × ${text}`;
    return;
  }
  const item = document.createElement("li");
  item.dataset.text = text;
  item.dataset.count = "1";
  item.textContent = `${time}  ${text === "" ? "(empty)" : text}`;
  list.prepend(item);
  while (list.children.length > LOG_LINES) list.lastChild.remove();
}

// ---- the track: on a map when its tiles can be fetched, else on a grid drawn here

let map = null;
let mapLine = null;
let mapBoat = null;
let tilesLoaded = false;

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function tileSettings() {
  return {
    url: stored(localStorage, SAVED.tiles) ?? DEFAULT_TILE_URL,
    attribution: stored(localStorage, SAVED.attribution) ?? DEFAULT_TILE_ATTRIBUTION,
  };
}

function showTrackView(view) {
  document.body.dataset.trackView = view;
  $("map").hidden = view !== "map";
  $("track").hidden = view !== "grid";
  if (view === "map") map.invalidateSize();
}

// A map with one tile layer; the grid stays until a tile has come.
function makeMap() {
  if (map) {
    map.remove();
    map = mapLine = mapBoat = null;
  }
  tilesLoaded = false;
  showTrackView("grid");
  const { url, attribution } = tileSettings();
  if (typeof L === "undefined" || !isTileUrl(url)) return;
  $("map").hidden = false; // laid out, so that Leaflet knows its size; the grid covers it
  map = L.map($("map"), { zoomControl: true, attributionControl: true });
  map.attributionControl.setPrefix(false);
  const credit =
    attribution === DEFAULT_TILE_ATTRIBUTION
      ? '© <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors'
      : escapeHtml(attribution);
  const tiles = L.tileLayer(url, { maxZoom: 19, attribution: credit, crossOrigin: false });
  tiles.on("tileload", () => {
    if (tilesLoaded) return;
    tilesLoaded = true;
    showTrackView("map");
    drawTrack();
  });
  tiles.addTo(map);
  mapLine = L.polyline([], { color: "#1b3a57", weight: 3 }).addTo(map);
  mapBoat = L.circleMarker([0, 0], { radius: 7, color: "#b22222", fillOpacity: 0.9 });
  drawTrack();
}

function drawMap() {
  if (!map) return;
  if (track.length === 0) {
    mapLine.setLatLngs([]);
    mapBoat.remove();
    return;
  }
  const points = track.map((p) => [p.latitude, p.longitude]);
  mapLine.setLatLngs(points);
  const last = points[points.length - 1];
  mapBoat.setLatLng(last);
  if (!map.hasLayer(mapBoat)) {
    mapBoat.addTo(map);
    map.setView(last, MAP_ZOOM); // the first tiles are asked for here
  } else if (!map.getBounds().pad(-0.1).contains(last)) {
    map.panTo(last);
  }
}

$("tile-url").value = tileSettings().url;
$("tile-attribution").value = tileSettings().attribution;
$("tiles").addEventListener("submit", (event) => {
  event.preventDefault();
  const url = $("tile-url").value.trim();
  if (url !== "" && !isTileUrl(url)) {
    $("tile-url").setCustomValidity("http(s) address with {z}, {x} and {y}");
    $("tile-url").reportValidity();
    return;
  }
  $("tile-url").setCustomValidity("");
  store(localStorage, SAVED.tiles, url);
  store(localStorage, SAVED.attribution, $("tile-attribution").value.trim());
  makeMap();
});

function drawTrack() {
  drawMap();
  if (document.body.dataset.trackView === "map") {
    document.body.dataset.trackPoints = String(track.length);
    $("track-scale").textContent = `${track.length} points`;
    return;
  }
  const canvas = $("track");
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const context = canvas.getContext("2d");
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, width, height);
  document.body.dataset.trackPoints = String(track.length);
  if (track.length === 0) {
    context.fillStyle = "#56677a";
    context.font = "14px system-ui, sans-serif";
    context.fillText("no position yet", 12, 24);
    $("track-scale").textContent = "";
    return;
  }

  const origin = track[0];
  const points = track.map((point) => localMetres(origin, point));
  const east = points.map((p) => p.east);
  const north = points.map((p) => p.north);
  const centre = {
    east: (Math.min(...east) + Math.max(...east)) / 2,
    north: (Math.min(...north) + Math.max(...north)) / 2,
  };
  const spanEast = Math.max(...east) - Math.min(...east);
  const spanNorth = Math.max(...north) - Math.min(...north);
  const span = Math.max(MIN_TRACK_SPAN_M, spanEast, spanNorth) * 1.2; // metres across, with a margin
  const scale = Math.min(width, height) / span; // pixels per metre
  const x = (p) => width / 2 + (p.east - centre.east) * scale;
  const y = (p) => height / 2 - (p.north - centre.north) * scale;

  const step = gridStep(span);
  context.strokeStyle = "#b9d3e6";
  context.lineWidth = 1;
  context.beginPath();
  for (let e = Math.floor((centre.east - width / scale) / step) * step; e < centre.east + width / scale; e += step) {
    const px = x({ east: e, north: 0 });
    context.moveTo(px, 0);
    context.lineTo(px, height);
  }
  for (let n = Math.floor((centre.north - height / scale) / step) * step; n < centre.north + height / scale; n += step) {
    const py = y({ east: 0, north: n });
    context.moveTo(0, py);
    context.lineTo(width, py);
  }
  context.stroke();

  context.strokeStyle = "#1b3a57";
  context.lineWidth = 2;
  context.beginPath();
  points.forEach((p, i) => (i === 0 ? context.moveTo(x(p), y(p)) : context.lineTo(x(p), y(p))));
  context.stroke();

  context.fillStyle = "#2e8b57";
  context.beginPath();
  context.arc(x(points[0]), y(points[0]), 4, 0, 2 * Math.PI);
  context.fill();

  const last = points[points.length - 1];
  context.fillStyle = "#b22222";
  context.beginPath();
  context.arc(x(last), y(last), 6, 0, 2 * Math.PI);
  context.fill();

  context.fillStyle = "#1b2733";
  context.font = "12px system-ui, sans-serif";
  context.fillText("N ↑", width - 30, 16);
  $("track-scale").textContent = `grid ${step} m, ${track.length} points`;
}
makeMap();

// ---- run.json: {} as packaged. The run command writes its own: its broker
// takes anonymous clients, the address boatd published at its start (before
// this page was open), the simulation's hemispheres.

async function runInfo() {
  try {
    const response = await fetch("run.json", { cache: "no-store" });
    return response.ok ? await response.json() : null;
  } catch {
    return null; // served without the run command
  }
}

function useRunInfo(info) {
  if (info.latitude_hemisphere) $("lat-hemisphere").value = info.latitude_hemisphere;
  if (info.longitude_hemisphere) $("lon-hemisphere").value = info.longitude_hemisphere;
  if (typeof info.address === "string" && $("address").title === "") {
    showAddress(info.address, "published at boatd's start, recorded by the run command");
  }
  hemisphereChanged();
  // The run command records the address once boatd has published it.
  if (info.anonymous === true && typeof info.address !== "string") {
    setTimeout(async () => useRunInfo((await runInfo()) ?? {}), RUN_INFO_RETRY_MS);
  }
}

async function start() {
  const info = await runInfo();
  if (info) useRunInfo(info);
  const url = $("broker-url").value;
  const username = stored(localStorage, SAVED.username);
  const password = stored(sessionStorage, PASSWORD_KEY);
  const topic = isTopicName($("topic").value) ? $("topic").value : DEFAULT_TOPIC;
  if (username && password !== null && isBrokerUrl(url)) {
    connectBroker({ url, username, password, topic }); // this tab signed in before
  } else if (info?.anonymous === true) {
    $("broker-url").value = defaultBrokerUrl(location); // the run command's own broker
    connectBroker({ url: $("broker-url").value, username: "", password: "", topic });
  } else {
    showConnection("offline", "not connected: sign in");
    $("username").focus();
  }
}
start();
})();
