// The remote-control page's one start: each module attached once, and the
// state they share in variables here (the sticks' settings, what each stick
// asks); the DOM only shows it. Runs last; nothing is fetched from elsewhere
// but the map's tiles.
(function () {
"use strict";

const { driveFromHeld, levelsFromDrive, parsePilot, parsePosition, parseTrack } = boatPage;

const $ = (id) => document.getElementById(id);

// ---- state

let sticks = boatSettings.readSticks(localStorage); // layout, dead zone, response, full-stick level
let padMotion = { left: { x: 0, y: 0 }, right: { x: 0, y: 0 } }; // each stick's deflection
let loginBegun = false; // the pilot signed in before the run's facts came
const track = boatTrack.createTrack();
const mapView = boatMapView.createMapView(track, { onLongPress: (point) => pilot.pick(point) });
const view = boatView.createBoatView({ track, mapView, onFix: (position) => pilot.onFix(position) });
const badges = boatBadges.create();
const status = boatDriveStatus.create();
const pilotEnd = boatPilotEnd.create();
let piloting = null; // the pilot's mode while it steers, as boatd last said

// ---- the link, and whether the boat answers on it

// A boat found silent while the page's own beat does not come back either is
// not known to be silent: the phone's link is in doubt (link.js tells its loss).
const showBoat = () =>
  badges.boat(boatOwnLink.boatShown(liveness.state(), link.echo(), liveness.heardAt(), link.echoHeardSince));

const liveness = boatLiveness.createLiveness({
  onChange() {
    showBoat();
    if (!liveness.answers()) letGo(); // a boat that does not hear is not driven
    showDriveState();
  },
});

const link = boatLink.createLink({
  badges,
  onMessage,
  onUp() {
    liveness.linkUp();
    showDriveState();
    panel.set(false);
  },
  onDown: letGo,
  onState() {
    if (link.state() !== "connected") liveness.linkDown();
    showBoat();
    showDriveState();
  },
  onEcho: () => showBoat(),
  onBoatChanged(topic) {
    liveness.forget();
    document.body.dataset.heartbeat = "none";
    view.forget(topic);
    pilot.forget();
    pilotEnd.forget();
    piloting = null;
  },
});

// What comes on the boat's topics: the status and heartbeat tell whether it
// answers, the rest is the view's.
function onMessage(topic, text) {
  const topics = link.topics();
  if (topic === topics.status) {
    liveness.status(text);
  } else if (topic === topics.heartbeat) {
    const beat = boatLiveness.parseHeartbeat(text);
    if (beat) liveness.heartbeat(beat);
    document.body.dataset.heartbeat = liveness.beating() ? "seen" : "none";
  } else if (topic === topics.address) {
    view.showAddress(text, "kept by the broker since boatd's latest connect");
  } else if (topic === topics.position) {
    const position = parsePosition(text);
    if (position) view.onPosition(position);
  } else if (topic === topics.pilot) {
    const state = parsePilot(text);
    if (state) {
      piloting = state.mode === "off" ? null : state.mode;
      pilotEnd.onPilot(state);
      pilot.onPilot(state);
      showDriveState();
    }
  } else if (topic === topics.track) {
    const points = parseTrack(text);
    if (points) {
      mapView.showHourTrack(points);
      pilot.onTrack(points);
    }
  } else if (topic === topics.command) {
    view.onText(text);
  }
}

// ---- the drive: the sticks, the buttons and keys, the gamepad

const driver = boatDrive.createDriver({
  publish: link.publish,
  onChange(levels) {
    if (levels.left !== 0 || levels.right !== 0) pilot.driven(); // the pilot's hands off
    showDriveState();
  },
});
const canDrive = () => link.isUp() && !attention.away() && liveness.answers();
const canAsk = () => link.isUp() && liveness.answers();
const pilot = boatPilotView.create({ publish: link.publish, enabled: canAsk, mapView });

// The page lost its pilot, its link or its boat, or the screen turned under
// the thumbs: everything let go, a zero command for each motor that was
// driven. Nothing drives on until pressed anew.
function letGo() {
  pads.releaseAll();
  controls.releaseAll();
  driver.releaseAll();
  showDriveState();
}

function showDriveState() {
  const linked = link.isUp();
  status.show({ levels: driver.levels(), held: controls.held(), linked, answers: liveness.answers(), piloting });
  pilot.show();
}

// The sticks on the screen: arcade on the right-hand pad, tank on both.
function padsChanged() {
  const motors =
    sticks.layout === "arcade"
      ? boatSticks.arcade(padMotion.right.x, padMotion.right.y, sticks)
      : boatSticks.tank(padMotion.left.y, padMotion.right.y, sticks);
  driver.set("sticks", boatSticks.levels(motors, sticks));
}

const pads = boatStickpad.attach(
  ["left", "right"].map((side) => ({
    element: $(`pad-${side}`),
    vertical: false,
    enabled: canDrive,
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
const controls = boatControls.attach({
  enabled: canDrive,
  onChange(held) {
    driver.set("controls", levelsFromDrive(driveFromHeld(held), sticks.fullLevel));
    showDriveState();
  },
});

const attention = boatAttention.watch({
  onAway: letGo,
  onTurned() {
    letGo();
    mapView.resized();
  },
});

boatGamepad.watch({
  onSticks({ leftX, leftY, rightY }) {
    if (!canDrive()) return driver.release("gamepad");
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

// ---- the panel and its forms

const panel = boatPanel.attach({ onChange: () => mapView.resized() });

const sticksForm = boatSticksForm.attach({
  onInput(next) {
    if (next.layout !== sticks.layout) letGo(); // the sticks change under the thumbs
    sticks = next;
    boatSettings.writeSticks(localStorage, sticks);
    sticksForm.show(sticks);
    mapView.resized();
  },
});

const login = boatLoginForm.attach({
  onLogin(credentials) {
    loginBegun = true;
    link.connect(credentials);
  },
  onLogout() {
    link.disconnect();
    panel.set(true);
  },
});

const tiles = boatTilesForm.attach({ onTiles: (settings) => mapView.useTiles(settings) });
boatPinForm.attach({ publish: link.publish });

// ---- the start: signed in again in this tab, or the run's own broker, or the login

async function start() {
  sticksForm.show(sticks);
  showDriveState();
  mapView.useTiles(tiles.tileSettings());
  const info = await boatRunInfo.read();
  if (info) boatRunInfo.use(info, view);
  document.body.dataset.started = "yes";
  // A login begun while run.json was on its way stands, whatever came of it.
  if (loginBegun) return;
  const remembered = login.remembered();
  if (remembered) {
    link.connect(remembered); // this tab signed in before
  } else if (info?.anonymous === true) {
    link.connect(login.anonymous()); // the run command's own broker
  } else {
    badges.connection("offline", "not connected: sign in");
    panel.set(true);
    login.askForLogin();
  }
}
start();
})();
