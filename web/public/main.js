// The remote-control page's one start: the link, the drive and its sticks,
// buttons, keys and gamepad, what boatd publishes (boatview.js), the panel. Every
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
  defaultBrokerUrl,
  driveFromHeld,
  isBrokerUrl,
  isControl,
  isTileUrl,
  isTopicName,
  levelsFromDrive,
  parsePosition,
  pinCommand,
} = boatPage;
const { KEYS, PASSWORD_KEY, stored, store, readSticks, writeSticks } = boatSettings;

const RUN_INFO_RETRY_MS = 3000;

const $ = (id) => document.getElementById(id);

// ---- state

let sticks = readSticks(localStorage); // layout, dead zone, response, full-stick level
let away = false; // the page lost its pilot: hidden or blurred
const buttonPointers = new Map(); // pointer id -> the control its finger holds
const keys = new Set(); // arrow keys held
const track = boatTrack.createTrack();
const mapView = boatMapView.createMapView(track);
const view = boatView.createBoatView({ track, mapView });

// ---- the link

const link = boatLink.createLink({
  onMessage,
  onUp() {
    showDriveState();
    setPanel(false);
  },
  onDown: letGo,
  onState: () => showDriveState(),
  onBoatChanged: (topic) => view.forget(topic),
});

// What comes on the boat's topics: the status is the link's badge, the rest the view's.
function onMessage(topic, text) {
  const topics = link.topics();
  if (topic === topics.status) {
    if (text === "online" || text === "offline") link.showBoat(text);
  } else if (topic === topics.address) {
    view.showAddress(text, "kept by the broker since boatd's latest connect");
  } else if (topic === topics.position) {
    const position = parsePosition(text);
    if (position) view.onPosition(position);
  } else {
    view.onText(text);
  }
}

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
  const next = { ...view.hemispheres() };
  if (info.latitude_hemisphere === "N" || info.latitude_hemisphere === "S") next.latitude = info.latitude_hemisphere;
  if (info.longitude_hemisphere === "E" || info.longitude_hemisphere === "W") next.longitude = info.longitude_hemisphere;
  view.useHemispheres(next);
  if (typeof info.address === "string" && !view.addressKnown()) {
    view.showAddress(info.address, "published at boatd's start, recorded by the run command");
  }
  // The run command records the address once boatd has published it.
  if (info.anonymous === true && typeof info.address !== "string") {
    setTimeout(async () => useRunInfo((await runInfo()) ?? {}), RUN_INFO_RETRY_MS);
  }
}

async function start() {
  showSticks();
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
