// The pilot's controls: Home (confirmed the first time), Hold here, a long
// press on the map to go there (confirmed), home and the pilot's state from
// TOPIC/pilot, the distance and bearing to home, the way a run still goes
// and the time to arrive at the boat's recent speed. Home is the pilot's own, or
// not known: the page guesses none. Any stick, button or key ends the pilot: the
// page sends stop (boatd ends it anyway on the first motor command). Runs
// after boat.js and mapview.js.
var boatPilotView = (function () {
"use strict";

const { distanceAndBearing, formatDistance, homeRouteLength, speedMadeGood, formatArrival, SPEED_WINDOW_MS, pilotRequest } = boatPage;

const $ = (id) => document.getElementById(id);

const where = (point) => `${point.latitude.toFixed(6)}°, ${point.longitude.toFixed(6)}°`;
// Why the pilot ended, as boatd names it, said as a person would; a text
// not known here is shown as it came.
const REASONS = {
  arrived: "arrived",
  "fix lost": "the position fix was lost",
  "fix poor": "the position fix turned poor",
  "ran too long": "it ran too long",
  "target too far": "the target was too far",
  stopped: "stopped",
  stick: "a stick took over",
  "link lost": "the link to the remote was lost",
  "fix frozen": "the position fix stopped moving while the motors drove",
};
const said = (reason) => (Object.hasOwn(REASONS, reason) ? REASONS[reason] : reason);

// Under a metre the bearing means nothing.
const towards = ({ distance, bearing }) =>
  distance < 1 ? formatDistance(distance) : `${formatDistance(distance)} at ${Math.round(bearing) % 360}°`;

// publish(text): true if it went out; enabled(): whether the page may ask
// anything of the boat now; mapView: the map, for home and the pilot's marks.
function create({ publish, enabled, mapView }) {
  let pilot = null; // the pilot's state as boatd published it, or null
  let latest = null; // the latest fix
  let recent = []; // the fixes of the last SPEED_WINDOW_MS: { latitude, longitude, at, speed }
  let track = []; // boatd's track, oldest first, as TOPIC/track has it
  let homeConfirmed = false; // Home asks once, then goes at a press
  let asked = null; // the request a question waits for: { action, point }
  let stopSent = false; // stop sent for the pilot's present run

  const home = () => pilot?.home ?? null;
  const active = () => pilot !== null && pilot.mode !== "off";

  function ask(text, action, point = null) {
    asked = { action, point };
    mapView.showPick(point); // the point asked about pinned first, or none
    $("confirm-text").textContent = text;
    $("confirm").hidden = false;
    $("confirm-yes").focus();
  }
  function answered(yes) {
    const request = asked;
    asked = null;
    $("confirm").hidden = true;
    mapView.showPick(null);
    if (!yes || !request || !enabled()) return;
    if (request.action === "home") homeConfirmed = true;
    send(request.action, request.point);
  }

  function send(action, point = null) {
    if (publish(pilotRequest(action, point))) stopSent = false;
  }

  function show() {
    const can = enabled();
    for (const button of document.querySelectorAll(".pilot-action")) button.disabled = !can;
    if (!can && asked) answered(false);
    const at = home();
    mapView.showHome(at);
    mapView.showPilot(pilot ?? { target: null, route: [] });
    const toHome = at && latest ? distanceAndBearing(latest, at) : null;
    $("home-readout").textContent = toHome ? `home ${towards(toHome)}` : at ? "" : "home not known";
    $("home-where").textContent = at ? `${where(at)} (the pilot's)` : "home not known";
    document.body.dataset.pilot = pilot?.mode ?? "unknown";
    document.body.dataset.homeDistance = toHome ? String(Math.round(toHome.distance)) : "";
    if (!pilot) return;
    const reason = pilot.reason ? `: ${said(pilot.reason)}` : "";
    // The way the run still goes, as boatd measures it; the straight line from a boatd that does not.
    const way = pilot.routeDistance ?? pilot.distance;
    const going = pilot.mode === "home" || pilot.mode === "goto";
    const arrival = going && way !== null ? `, ETA ${formatArrival(way, speedMadeGood(recent, Date.now()))}` : "";
    const target = way !== null ? `, ${formatDistance(way)}${arrival}` : "";
    $("pilot-state").textContent = `${pilot.mode}${target}${reason}`;
    document.body.dataset.pilotWayM = way !== null ? String(Math.round(way)) : "";
    const badge = $("pilot");
    badge.hidden = !active();
    badge.textContent = `pilot ${pilot.mode}${target}`;
    badge.dataset.short = `${pilot.mode}${target}`;
  }

  $("pilot-home").addEventListener("click", () => {
    if (!enabled()) return;
    if (homeConfirmed) return send("home");
    const at = home();
    let toHome = "";
    if (at && latest) {
      const straight = distanceAndBearing(latest, at);
      // boatd's way home (home_route = track, its default) back along the track it published.
      const along = homeRouteLength(latest, track, at);
      toHome =
        Math.round(along) > Math.round(straight.distance)
          ? ` (about ${formatDistance(along)} back along its track; ${towards(straight)} straight)`
          : ` (${towards(straight)})`;
    }
    ask(`The boat drives itself home${toHome}. A stick or key takes over.`, "home");
  });
  $("pilot-hold").addEventListener("click", () => enabled() && ask("The boat holds here. A stick or key takes over.", "hold"));
  $("confirm-yes").addEventListener("click", () => answered(true));
  $("confirm-no").addEventListener("click", () => answered(false));

  return {
    show,
    // A point picked by a long press on the map: go there, once confirmed.
    pick(point) {
      if (!enabled()) return;
      const toIt = latest ? ` (${towards(distanceAndBearing(latest, point))})` : "";
      ask(`The boat drives itself to ${where(point)}${toIt}. A stick or key takes over.`, "goto", point);
    },
    onPilot(next) {
      if (next.mode !== pilot?.mode) stopSent = false;
      pilot = next;
      show();
    },
    onFix(point) {
      latest = point;
      const at = point.at ?? Date.now();
      recent = recent.filter((fix) => fix.at >= at - SPEED_WINDOW_MS && fix.at <= at);
      recent.push({ latitude: point.latitude, longitude: point.longitude, at, speed: point.speed ?? null });
      show();
    },
    // boatd's track of the last hour, for the way home along it.
    onTrack(points) {
      track = points;
    },
    // The pilot's hands on the boat end when a stick, button or key drives.
    driven() {
      if (!active() || stopSent) return;
      stopSent = publish(pilotRequest("stop"));
    },
    // Another boat: nothing known of it.
    forget() {
      pilot = latest = null;
      recent = [];
      track = [];
      homeConfirmed = false;
      $("pilot").hidden = true;
      $("pilot-state").textContent = "not heard of";
      show();
    },
  };
}

return { create, said };
})();
