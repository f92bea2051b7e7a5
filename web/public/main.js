// The remote-control page's one start: the link, the drive and its sticks,
// buttons, keys and gamepad, the position and its track, the panel. Every
// piece of state lives in a variable here or in its module; the DOM only
// shows it. Runs last; nothing is fetched from elsewhere but the map's tiles.
(function () {
"use strict";

const {
  COMMAND_INTERVAL_MS,
  DEFAULT_TILE_ATTRIBUTION,
  DEFAULT_TILE_URL,
  DEFAULT_TOPIC,
  DRIVE_WINDOW_MS,
  LEVEL_SCALE,
  MAX_LEVEL,
  PWM_RANGE,
  classifyText,
  defaultBrokerUrl,
  driveFromHeld,
  isBrokerUrl,
  isControl,
  isTileUrl,
  isTopicName,
  levelsFromDrive,
  nmeaToDegrees,
  parsePosition,
  pinCommand,
} = boatPage;
const { KEYS, PASSWORD_KEY, stored, store, readSticks, writeSticks } = boatSettings;

const LOG_LINES = 12;
const RUN_INFO_RETRY_MS = 3000;
const KNOTS_PER_M_S = 3600 / 1852;

const $ = (id) => document.getElementById(id);

// ---- state

let sticks = readSticks(localStorage); // layout, dead zone, response, full-stick level
let hemispheres = { latitude: "N", longitude: "E" }; // for boatd's bare NMEA texts
let positionFromTopic = false; // the boat publishes TOPIC/position: signed degrees, no choice needed
let pendingLatitude = null;
let latest = null; // { latitude, longitude, speed, course, source, at, latitudeText, longitudeText }
let addressFrom = null; // how the address shown was learnt
let logNewest = null; // { item, text, count }
let away = false; // the page lost its pilot: hidden or blurred
const buttonPointers = new Map(); // pointer id -> the control its finger holds
const keys = new Set(); // arrow keys held
const track = boatTrack.createTrack();
const mapView = boatMapView.createMapView(track);

// ---- the link

const link = boatLink.createLink({
  onMessage,
  onUp() {
    showDriveState();
    setPanel(false);
  },
  onDown: letGo,
  onState: () => showDriveState(),
  onBoatChanged: forgetBoat,
});

function tryLogin(event) {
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
  link.connect({ url, username: $("username").value.trim(), password: $("password").value, topic });
  $("password").value = "";
}

// ---- the drive

const driver = boatDrive.createDriver({ publish: link.publish, onChange: showDriveState });

// The page lost its pilot, or its link: everything let go, a zero command for
// each motor that was driven. Nothing drives on when the link is back.
function letGo() {
  pads.releaseAll();
  buttonPointers.clear();
  keys.clear();
  driver.releaseAll();
  showDriveState();
}

function describe(levels) {
  const parts = [];
  for (const motor of ["left", "right"]) {
    const level = levels[motor];
    if (level !== 0) parts.push(`${motor} ${level > 0 ? "forward" : "back"} ${Math.abs(level)}`);
  }
  return parts.join(", ");
}

function showDriveState() {
  const levels = driver.levels();
  const driving = levels.left !== 0 || levels.right !== 0;
  const held = heldControls();
  for (const button of document.querySelectorAll("button.hold")) {
    button.classList.toggle("held", held.has(button.dataset.control));
    button.disabled = !link.isUp();
  }
  document.body.classList.toggle("no-link", !link.isUp());
  $("sending").textContent = driving
    ? `driving ${describe(levels)}, ${1000 / COMMAND_INTERVAL_MS} commands a second`
    : link.isUp()
      ? "not driving"
      : "not driving: no link to the broker";
  document.body.dataset.driving = driving ? "yes" : "no";
  document.body.dataset.levels = `${levels.left} ${levels.right}`;
  keepScreenOn(driving);
}

// The sticks on the screen: arcade on the right-hand pad, tank on both.
let padMotion = { left: { x: 0, y: 0 }, right: { x: 0, y: 0 } };

function padsChanged() {
  if (sticks.layout === "arcade") {
    const { x, y } = padMotion.right;
    driver.set("sticks", boatSticks.levels(boatSticks.arcade(x, y, sticks), sticks));
  } else {
    driver.set("sticks", boatSticks.levels(boatSticks.tank(padMotion.left.y, padMotion.right.y, sticks), sticks));
  }
}

const pads = boatStickpad.attach(
  ["left", "right"].map((side) => ({
    element: $(`pad-${side}`),
    vertical: false,
    enabled: () => link.isUp() && !away,
    onMove(x, y) {
      padMotion = { ...padMotion, [side]: { x: sticks.layout === "tank" ? 0 : x, y } };
      padsChanged();
    },
    onRelease() {
      padMotion = { ...padMotion, [side]: { x: 0, y: 0 } };
      padsChanged();
    },
  })),
);

// The buttons and the arrow keys: full-stick level in the directions held.
function heldControls() {
  return new Set([...buttonPointers.values(), ...keys]);
}
function controlsChanged() {
  driver.set("controls", levelsFromDrive(driveFromHeld(heldControls()), sticks.fullLevel));
  showDriveState();
}

for (const button of document.querySelectorAll("button.hold")) {
  const name = button.dataset.control;
  button.addEventListener("pointerdown", (event) => {
    event.preventDefault(); // no focus, no text selection
    if (!link.isUp()) return; // a press without a link drives nothing, now or later
    button.setPointerCapture(event.pointerId);
    buttonPointers.set(event.pointerId, name);
    controlsChanged();
  });
  // With the pointer captured no pointerleave comes while the finger moves:
  // a finger slid off the control lets go of it.
  button.addEventListener("pointermove", (event) => {
    if (!buttonPointers.has(event.pointerId)) return;
    const box = button.getBoundingClientRect();
    const inside =
      event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside && buttonPointers.delete(event.pointerId)) controlsChanged();
  });
  for (const end of ["pointerup", "pointercancel", "pointerleave", "lostpointercapture"]) {
    button.addEventListener(end, (event) => buttonPointers.delete(event.pointerId) && controlsChanged());
  }
  // Enter or Space on a focused button: held while the key is down.
  button.addEventListener("keydown", (event) => {
    if ((event.key !== "Enter" && event.key !== " ") || event.repeat || !link.isUp()) return;
    event.preventDefault();
    keys.add(name);
    controlsChanged();
  });
  button.addEventListener("keyup", (event) => keys.delete(name) && controlsChanged());
  button.addEventListener("blur", () => keys.delete(name) && controlsChanged());
  button.addEventListener("contextmenu", (event) => event.preventDefault());
}

window.addEventListener("keydown", (event) => {
  const typing = event.target.matches("input:not([type=range]):not([type=radio]), select");
  if (!isControl(event.key) || !event.key.startsWith("Arrow") || typing) return;
  event.preventDefault(); // the page would scroll
  if (event.repeat || !link.isUp()) return;
  keys.add(event.key);
  controlsChanged();
});
window.addEventListener("keyup", (event) => keys.delete(event.key) && controlsChanged());

// A control let go while the page was not looking must not keep the boat
// going: another window, another tab, the phone locked.
function pilotAway() {
  away = true;
  letGo();
}
window.addEventListener("blur", pilotAway);
window.addEventListener("pagehide", pilotAway);
window.addEventListener("focus", () => (away = document.hidden));
window.addEventListener("pageshow", () => (away = document.hidden));
document.addEventListener("visibilitychange", () => (document.hidden ? pilotAway() : (away = false)));

// The gamepad: the same settings; shown in the bar while one is there.
boatGamepad.watch({
  onSticks({ leftX, leftY, rightY }) {
    if (away || !link.isUp()) return driver.release("gamepad");
    const motors =
      sticks.layout === "arcade" ? boatSticks.arcade(leftX, leftY, sticks) : boatSticks.tank(leftY, rightY, sticks);
    driver.set("gamepad", boatSticks.levels(motors, sticks));
  },
  onGone: () => driver.release("gamepad"),
  onShown(pad) {
    $("gamepad").hidden = pad === null;
    $("gamepad").textContent = pad ? `gamepad: ${pad.id.slice(0, 40)}` : "";
    document.body.dataset.gamepad = pad ? "yes" : "no";
  },
});

// The screen stays on while driving, where the browser can.
let wakeLock = null;
let wakeLockWanted = false;
let wakeLockPending = false;

async function keepScreenOn(on) {
  if (on === wakeLockWanted) return;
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
    if (!wakeLockWanted) {
      wakeLock = null;
      await lock.release().catch(() => {}); // let go meanwhile
    }
  } catch {
    // refused (battery saver, an http: page on the network): the page drives all the same
  } finally {
    wakeLockPending = false;
  }
}

// ---- the sticks' settings

function showSticks() {
  document.body.dataset.layout = sticks.layout;
  const form = $("sticks");
  for (const radio of form.elements.layout) radio.checked = radio.value === sticks.layout;
  $("full-level").max = String(MAX_LEVEL);
  $("full-level").value = String(sticks.fullLevel);
  $("dead-zone").value = String(sticks.deadZone);
  $("response").value = String(sticks.response);
  $("full-level-value").textContent = String(sticks.fullLevel);
  $("full-level-text").textContent = `full stick: PWM ${sticks.fullLevel * LEVEL_SCALE} of ${PWM_RANGE}`;
  $("dead-zone-value").textContent = `${Math.round(sticks.deadZone * 100)} %`;
  $("response-value").textContent = sticks.response.toFixed(2);
  $("pad-right-label").textContent = sticks.layout === "arcade" ? "stick" : "right motor";
  $("pad-right").setAttribute(
    "aria-label",
    sticks.layout === "arcade" ? "stick: up forward, down back, sideways steers" : "right motor stick: up forward, down back",
  );
}

$("sticks").addEventListener("input", (event) => {
  const form = event.currentTarget;
  const next = boatSticks.settingsFrom({
    layout: form.elements.layout.value,
    deadZone: $("dead-zone").value,
    response: $("response").value,
    fullLevel: $("full-level").value,
  });
  if (next.layout !== sticks.layout) letGo(); // the sticks change under the thumbs
  sticks = next;
  writeSticks(localStorage, sticks);
  showSticks();
  mapView.resized();
});
$("sticks").addEventListener("submit", (event) => event.preventDefault());

// ---- pin commands

function sendPin(val) {
  const pin = Number.parseInt($("pin").value, 10);
  if (!Number.isInteger(pin)) return;
  $("pin-sent").textContent = link.publish(pinCommand(pin, val))
    ? `sent: pin ${pin} ${val ? "high" : "low"}`
    : "not sent: no link to the broker";
}
$("pin-low").addEventListener("click", () => sendPin(0));
$("pin-high").addEventListener("click", () => sendPin(1));
$("pin-sent").textContent =
  `wiringPi numbering. Motors: left ${boatBoard.kLeftPin1}, ${boatBoard.kLeftPin2}, PWM ${boatBoard.kLeftPwmPin}; ` +
  `right ${boatBoard.kRightPin1}, ${boatBoard.kRightPin2}, PWM ${boatBoard.kRightPwmPin}.`;
$("window-ms").textContent = String(DRIVE_WINDOW_MS);
$("quiet-s").textContent = String(boatBoard.kQuietPeriodSeconds + 1); // the first whole second after it

// ---- what boatd publishes

function onMessage(topic, text) {
  const topics = link.topics();
  if (topic === topics.status) {
    if (text === "online" || text === "offline") link.showBoat(text);
    return;
  }
  if (topic === topics.address) {
    showAddress(text, "kept by the broker since boatd's latest connect");
    return;
  }
  if (topic === topics.position) {
    const position = parsePosition(text);
    if (position) onTopicPosition(position);
    return;
  }
  log(text);
  const kind = classifyText(text);
  if (kind === "address") showAddress(text, "published on the topic");
  if (positionFromTopic) return; // the same fixes come as signed degrees on the position topic
  if (kind === "latitude") pendingLatitude = text;
  if (kind === "longitude" && pendingLatitude !== null) {
    onTextPosition(pendingLatitude, text);
    pendingLatitude = null;
  }
}

// Another boat: nothing learnt of the one before stays on the page.
function forgetBoat() {
  pendingLatitude = null;
  latest = null;
  positionFromTopic = false;
  addressFrom = null;
  track.forget();
  $("address").textContent = "not seen yet";
  $("address").title = "";
  showPosition();
  mapView.draw();
}

function showAddress(address, how) {
  addressFrom = how;
  $("address").textContent = address === "" ? "(empty: boatd found no IPv4 address)" : address;
  $("address").title = how;
}

function onTopicPosition(position) {
  if (!positionFromTopic) {
    positionFromTopic = true;
    track.forget(); // the texts' points were in hemispheres chosen by hand
  }
  latest = { ...position, at: Date.now() };
  track.add({ latitude: position.latitude, longitude: position.longitude, time: position.time ?? latest.at });
  showPosition();
  mapView.draw();
}

function onTextPosition(latitudeText, longitudeText) {
  const at = Date.now();
  latest = { latitudeText, longitudeText, at, speed: null, course: null, source: null, time: at, ...degreesOf(latitudeText, longitudeText) };
  track.add({ latitude: latest.latitude, longitude: latest.longitude, time: at });
  showPosition();
  mapView.draw();
}

function degreesOf(latitudeText, longitudeText) {
  return {
    latitude: nmeaToDegrees(latitudeText, hemispheres.latitude),
    longitude: nmeaToDegrees(longitudeText, hemispheres.longitude),
  };
}

function showPosition() {
  document.body.dataset.position = positionFromTopic ? "topic" : "texts";
  $("hemispheres").hidden = positionFromTopic;
  if (!latest) {
    for (const id of ["latitude-text", "longitude-text"]) $(id).textContent = "–";
    for (const id of ["latitude", "longitude", "course"]) $(id).textContent = "";
    $("speed").textContent = "";
    $("position-source").textContent = "none yet";
    $("fix-age").textContent = "no fix yet";
    return;
  }
  $("latitude-text").textContent = latest.latitudeText ?? "";
  $("longitude-text").textContent = latest.longitudeText ?? "";
  $("latitude").textContent = `${latest.latitude.toFixed(6)}°`;
  $("longitude").textContent = `${latest.longitude.toFixed(6)}°`;
  $("speed").textContent =
    latest.speed === null ? "" : `${latest.speed.toFixed(1)} m/s (${(latest.speed * KNOTS_PER_M_S).toFixed(1)} kn)`;
  $("course").textContent = latest.course === null ? "" : `${Math.round(latest.course)}°`;
  $("position-source").textContent = positionFromTopic
    ? `the position topic${latest.source ? `, ${latest.source}` : ""}`
    : "boatd's NMEA texts";
  showFixAge();
}

function showFixAge() {
  if (!latest) return;
  const seconds = Math.round((Date.now() - latest.at) / 1000);
  $("fix-age").textContent = `fix ${seconds} s ago`;
}
setInterval(showFixAge, 1000);

function hemispheresChanged() {
  const next = { latitude: $("lat-hemisphere").value, longitude: $("lon-hemisphere").value };
  useHemispheres(next);
}

// The texts' points turned into the hemispheres chosen.
function useHemispheres(next) {
  hemispheres = next;
  $("lat-hemisphere").value = next.latitude;
  $("lon-hemisphere").value = next.longitude;
  if (positionFromTopic) return;
  const sign = (hemisphere) => (hemisphere === "S" || hemisphere === "W" ? -1 : 1);
  track.update((point) => ({
    ...point,
    latitude: Math.abs(point.latitude) * sign(next.latitude),
    longitude: Math.abs(point.longitude) * sign(next.longitude),
  }));
  if (latest) latest = { ...latest, ...degreesOf(latest.latitudeText, latest.longitudeText) };
  showPosition();
  mapView.draw();
}
$("lat-hemisphere").addEventListener("change", hemispheresChanged);
$("lon-hemisphere").addEventListener("change", hemispheresChanged);

$("track-clear").addEventListener("click", () => {
  track.clear();
  mapView.draw();
});
$("track-save").addEventListener("click", () => {
  const points = track.points();
  const end = points.length > 0 ? points[points.length - 1].time : Date.now();
  const file = new Blob([boatTrack.toGpx(points, `boatd ${link.topics().command}`)], { type: "application/gpx+xml" });
  const anchor = document.createElement("a");
  anchor.href = URL.createObjectURL(file);
  anchor.download = boatTrack.gpxFileName(end);
  anchor.click();
  setTimeout(() => URL.revokeObjectURL(anchor.href), 0);
});

// Newest first; a text repeated (a held control's commands) counts up on one line.
function log(text) {
  const time = new Date().toLocaleTimeString();
  if (logNewest && logNewest.text === text) {
    logNewest.count += 1;
    logNewest.item.textContent = `${time}  ${logNewest.count} × ${text}`;
    return;
  }
  const list = $("log");
  const item = document.createElement("li");
  item.textContent = `${time}  ${text === "" ? "(empty)" : text}`;
  list.prepend(item);
  logNewest = { item, text, count: 1 };
  while (list.children.length > LOG_LINES) list.lastChild.remove();
}

// ---- map tiles

function tileSettings() {
  return {
    url: stored(localStorage, KEYS.tiles) ?? DEFAULT_TILE_URL,
    attribution: stored(localStorage, KEYS.attribution) ?? DEFAULT_TILE_ATTRIBUTION,
  };
}

$("tiles").addEventListener("submit", (event) => {
  event.preventDefault();
  const url = $("tile-url").value.trim();
  if (url !== "" && !isTileUrl(url)) {
    $("tile-url").setCustomValidity("http(s) address with {z}, {x} and {y}");
    $("tile-url").reportValidity();
    return;
  }
  $("tile-url").setCustomValidity("");
  store(localStorage, KEYS.tiles, url);
  store(localStorage, KEYS.attribution, $("tile-attribution").value.trim());
  mapView.useTiles(tileSettings());
});

// ---- the panel: everything not needed while driving

let panelOpen = false;
function setPanel(open) {
  panelOpen = open;
  document.body.dataset.panel = open ? "open" : "closed";
  $("panel-toggle").setAttribute("aria-expanded", String(open));
  $("panel-toggle").textContent = open ? "Drive" : "Menu";
  mapView.resized();
}
$("panel-toggle").addEventListener("click", () => setPanel(!panelOpen));
window.addEventListener("resize", () => mapView.resized());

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
  const next = { ...hemispheres };
  if (info.latitude_hemisphere === "N" || info.latitude_hemisphere === "S") next.latitude = info.latitude_hemisphere;
  if (info.longitude_hemisphere === "E" || info.longitude_hemisphere === "W") next.longitude = info.longitude_hemisphere;
  useHemispheres(next);
  if (typeof info.address === "string" && addressFrom === null) {
    showAddress(info.address, "published at boatd's start, recorded by the run command");
  }
  // The run command records the address once boatd has published it.
  if (info.anonymous === true && typeof info.address !== "string") {
    setTimeout(async () => useRunInfo((await runInfo()) ?? {}), RUN_INFO_RETRY_MS);
  }
}

async function start() {
  showSticks();
  showPosition();
  showDriveState();
  $("broker-url").value = stored(localStorage, KEYS.broker) ?? defaultBrokerUrl(location);
  $("username").value = stored(localStorage, KEYS.username) ?? "";
  $("topic").value = stored(localStorage, KEYS.topic) ?? DEFAULT_TOPIC;
  $("tile-url").value = tileSettings().url;
  $("tile-attribution").value = tileSettings().attribution;
  $("login").addEventListener("submit", tryLogin);
  $("disconnect").addEventListener("click", () => {
    store(sessionStorage, PASSWORD_KEY, null);
    link.disconnect();
    setPanel(true);
  });
  mapView.useTiles(tileSettings());

  const info = await runInfo();
  if (info) useRunInfo(info);
  const url = $("broker-url").value;
  const username = stored(localStorage, KEYS.username);
  const password = stored(sessionStorage, PASSWORD_KEY);
  const topic = isTopicName($("topic").value) ? $("topic").value : DEFAULT_TOPIC;
  if (username && password !== null && isBrokerUrl(url)) {
    link.connect({ url, username, password, topic }); // this tab signed in before
  } else if (info?.anonymous === true) {
    $("broker-url").value = defaultBrokerUrl(location); // the run command's own broker
    link.connect({ url: $("broker-url").value, username: "", password: "", topic });
  } else {
    link.showConnection("offline", "not connected: sign in");
    setPanel(true);
    $("username").focus();
  }
}
start();
})();
