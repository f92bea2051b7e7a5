// The remote-control page: MQTT over the broker's WebSockets listener, the
// page served by the same listener. Nothing outside this machine is reached.
// Runs after mqtt.min.js (the npm mqtt package's browser bundle) and boat.js.
(function () {
"use strict";
const { connect } = mqtt;
const {
  COMMAND_INTERVAL_MS,
  LEVEL_SCALE,
  PWM_RANGE,
  TOPIC,
  classifyText,
  commandElements,
  driveFromHeld,
  gridStep,
  isControl,
  localMetres,
  motorCommand,
  nmeaToDegrees,
  pinCommand,
} = boatPage;

const LOG_LINES = 12;
const MIN_TRACK_SPAN_M = 20;
const RUN_INFO_RETRY_MS = 3000;

const $ = (id) => document.getElementById(id);

// ---- the broker link

const client = connect(`ws://${location.host}/mqtt`, {
  clientId: `boatd-page-${Math.random().toString(16).slice(2, 10)}`,
  reconnectPeriod: 1000,
  connectTimeout: 5000,
});

function showConnection(state, text) {
  const badge = $("connection");
  badge.className = `state ${state}`;
  badge.textContent = text;
  document.body.dataset.connection = state;
}

client.on("connect", () => {
  showConnection("connected", `connected to ${location.host}`);
  client.subscribe(TOPIC);
});
client.on("reconnect", () => showConnection("connecting", "reconnecting…"));
client.on("offline", () => showConnection("offline", "offline"));
client.on("error", (error) => showConnection("offline", `error: ${error.message}`));
client.on("message", (_topic, payload) => onText(payload.toString()));

function publish(text) {
  if (client.connected) client.publish(TOPIC, text);
}

// ---- driving: held controls send a motor command every 100 ms

const held = new Set();
let sendTimer = null;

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
  const elements = commandElements(driveFromHeld(held), level());
  if (elements.length > 0) publish(motorCommand(elements));
}

function driveChanged() {
  const drive = driveFromHeld(held);
  const driving = drive.left !== 0 || drive.right !== 0;
  for (const button of document.querySelectorAll("button.hold")) {
    button.classList.toggle("held", held.has(button.dataset.control));
  }
  $("sending").textContent = driving
    ? `driving ${describe(drive)} at level ${level()}, ${1000 / COMMAND_INTERVAL_MS} commands a second`
    : "not driving";
  if (driving && sendTimer === null) {
    sendDrive();
    sendTimer = setInterval(sendDrive, COMMAND_INTERVAL_MS);
  } else if (!driving && sendTimer !== null) {
    // No more commands: the drive window stops the motors.
    clearInterval(sendTimer);
    sendTimer = null;
  }
}

function hold(name) {
  held.add(name);
  driveChanged();
}

function release(name) {
  if (held.delete(name)) driveChanged();
}

function releaseAll() {
  held.clear();
  driveChanged();
}

for (const button of document.querySelectorAll("button.hold")) {
  const name = button.dataset.control;
  button.addEventListener("pointerdown", (event) => {
    button.setPointerCapture(event.pointerId);
    hold(name);
  });
  for (const end of ["pointerup", "pointercancel", "lostpointercapture"]) {
    button.addEventListener(end, () => release(name));
  }
  button.addEventListener("contextmenu", (event) => event.preventDefault()); // long press on touch screens
}

window.addEventListener("keydown", (event) => {
  if (!isControl(event.key) || !event.key.startsWith("Arrow") || event.target.id === "pin") return;
  event.preventDefault(); // the slider would move too
  if (!event.repeat) hold(event.key);
});
window.addEventListener("keyup", (event) => release(event.key));
// A key or button let go while the page was not looking must not keep the boat going.
window.addEventListener("blur", releaseAll);
document.addEventListener("visibilitychange", () => document.hidden && releaseAll());

function levelChanged() {
  $("level-value").textContent = level();
  $("level-text").textContent = `PWM ${level() * LEVEL_SCALE} of ${PWM_RANGE}`;
  driveChanged();
}
$("level").addEventListener("input", levelChanged);

// ---- pin commands

function sendPin(val) {
  const pin = Number.parseInt($("pin").value, 10);
  if (!Number.isInteger(pin)) return;
  publish(pinCommand(pin, val));
  $("pin-sent").textContent = `sent: pin ${pin} ${val ? "high" : "low"}`;
}
$("pin-low").addEventListener("click", () => sendPin(0));
$("pin-high").addEventListener("click", () => sendPin(1));

// ---- what boatd publishes

let pendingLatitude = null;
let latest = null; // { latitudeText, longitudeText, at }
let track = []; // { latitude, longitude } in decimal degrees, one per distinct fix

function onText(text) {
  log(text);
  const kind = classifyText(text);
  if (kind === "address") showAddress(text, "published on the topic");
  if (kind === "latitude") pendingLatitude = text;
  if (kind === "longitude" && pendingLatitude !== null) {
    onPosition(pendingLatitude, text);
    pendingLatitude = null;
  }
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

// ---- the track, drawn here: no map tiles, nothing fetched

function drawTrack() {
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
drawTrack();

// ---- what the run command knows: the address boatd published at its start
// (before this page was open) and the simulation's hemispheres

async function loadRunInfo() {
  try {
    const response = await fetch("run.json", { cache: "no-store" });
    if (response.ok) {
      const info = await response.json();
      if (info.latitude_hemisphere) $("lat-hemisphere").value = info.latitude_hemisphere;
      if (info.longitude_hemisphere) $("lon-hemisphere").value = info.longitude_hemisphere;
      if (typeof info.address === "string" && $("address").title === "") {
        showAddress(info.address, "published at boatd's start, recorded by the run command");
      }
      hemisphereChanged();
      if (typeof info.address === "string") return;
    }
  } catch {
    // served without the run command: nothing more to know
    return;
  }
  setTimeout(loadRunInfo, RUN_INFO_RETRY_MS);
}
loadRunInfo();
})();
