// What boatd publishes, on the page: its address, its position (from the
// position topic, else its NMEA texts in the hemispheres chosen), the track
// with its GPX and the trip kept in the tab across a reload, and the topic
// log. Runs after boat.js, track.js, settings.js and mapview.js.
var boatView = (function () {
"use strict";

const { DEFAULT_TOPIC, KNOTS_PER_M_S, classifyText, fixQuality, nmeaToDegrees } = boatPage;
const { TRIP_KEY, store, stored } = boatSettings;

const LOG_LINES = 12;
// The trip written to the tab's storage at most this often while fixes come, and as the page goes.
const TRIP_SAVE_MS = 2000;

const $ = (id) => document.getElementById(id);

// track, mapView: the page's track and its view; onFix(position): each fix,
// { latitude, longitude, speed, course }.
function createBoatView({ track, mapView, onFix = () => {} }) {
  let boat = DEFAULT_TOPIC; // the boat's topic, in the GPX's name
  let hemispheres = { latitude: "N", longitude: "E" }; // for boatd's bare NMEA texts
  let positionFromTopic = false; // the boat publishes TOPIC/position: signed degrees, no choice needed
  let pendingLatitude = null;
  let latest = null; // { latitude, longitude, speed, course, source, at, latitudeText, longitudeText }
  let addressFrom = null; // how the address shown was learnt
  let logNewest = null; // { item, text, count }
  let shownAt = null; // the frame that shows the latest position, once asked for
  let saveAt = null; // the timer that writes the trip, while it has news

  // A text on the boat's topic: boatd's address at its start, its NMEA
  // texts, and every command (the page's own among them).
  function onText(text) {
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
  function forget(topic) {
    boat = topic;
    pendingLatitude = null;
    latest = null;
    positionFromTopic = false;
    addressFrom = null;
    track.forget();
    $("address").textContent = "not seen yet";
    $("address").title = "";
    mapView.forget();
    restoreTrip();
    showPosition();
  }

  function saveTrip() {
    if (saveAt !== null) clearTimeout(saveAt);
    saveAt = null;
    const source = positionFromTopic ? "topic" : "texts";
    store(sessionStorage, TRIP_KEY, boatTrack.tripText({ topic: boat, source, points: track.points() }));
  }
  function saveSoon() {
    saveAt ??= setTimeout(saveTrip, TRIP_SAVE_MS);
  }
  // This boat's trip as the tab kept it before a reload.
  function restoreTrip() {
    const text = stored(sessionStorage, TRIP_KEY);
    const trip = text ? boatTrack.parseTrip(text, boat) : null;
    if (!trip || trip.points.length === 0) return;
    positionFromTopic = trip.source === "topic";
    track.restore(trip.points);
    mapView.draw();
  }

  function showAddress(address, how) {
    addressFrom = how;
    $("address").textContent = address === "" ? "(empty: boatd found no IPv4 address)" : address;
    $("address").title = how;
  }

  // A position from the position topic (boatPage.parsePosition).
  function onPosition(position) {
    if (!positionFromTopic) {
      positionFromTopic = true;
      track.forget(); // the texts' points were in hemispheres chosen by hand
    }
    latest = { ...position, at: Date.now() };
    track.add({ latitude: position.latitude, longitude: position.longitude, time: position.time ?? latest.at });
    saveSoon();
    showSoon();
    mapView.showBoat(position);
    onFix(latest);
  }

  function onTextPosition(latitudeText, longitudeText) {
    const at = Date.now();
    const degrees = degreesOf(latitudeText, longitudeText);
    latest = { latitudeText, longitudeText, at, speed: null, course: null, source: null, time: at, ...degrees };
    track.add({ latitude: latest.latitude, longitude: latest.longitude, time: at });
    saveSoon();
    showSoon();
    mapView.draw();
    onFix(latest);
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
      for (const id of ["latitude", "longitude", "course", "speed"]) $(id).textContent = "";
      $("position-source").textContent = "none yet";
      $("fix-age").textContent = "no fix yet";
      showFixQuality(null);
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
    showFixQuality(latest);
    showFixAge();
  }

  // Satellites and HDOP beside the fix's age, and "fix poor" where the pilot would refuse to start.
  function showFixQuality(position) {
    const { text, poor } = fixQuality(position);
    for (const id of ["fix-quality", "fix-quality-detail"]) {
      $(id).textContent = text;
      $(id).classList.toggle("poor", poor);
    }
    if (text === "") $("fix-quality-detail").textContent = "not known";
  }

  // At the next frame, as the track: a burst of fixes is shown once.
  function showSoon() {
    if (shownAt === null) {
      shownAt = requestAnimationFrame(() => {
        shownAt = null;
        showPosition();
      });
    }
  }

  function showFixAge() {
    if (!latest) return;
    const seconds = Math.round((Date.now() - latest.at) / 1000);
    $("fix-age").textContent = `fix ${seconds} s ago`;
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
    saveSoon();
    showPosition();
    mapView.draw();
  }

  function saveGpx() {
    const points = track.points();
    const end = points.length > 0 ? points[points.length - 1].time : Date.now();
    const file = new Blob([boatTrack.toGpx(points, `boatd ${boat}`)], { type: "application/gpx+xml" });
    const anchor = document.createElement("a");
    anchor.href = URL.createObjectURL(file);
    anchor.download = boatTrack.gpxFileName(end);
    anchor.click();
    setTimeout(() => URL.revokeObjectURL(anchor.href), 0);
  }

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

  const hemispheresChosen = () => useHemispheres({ latitude: $("lat-hemisphere").value, longitude: $("lon-hemisphere").value });
  $("lat-hemisphere").addEventListener("change", hemispheresChosen);
  $("lon-hemisphere").addEventListener("change", hemispheresChosen);
  $("track-clear").addEventListener("click", () => {
    track.clear();
    saveSoon();
    mapView.draw();
  });
  // A reload or a closed tab: the news since the last write goes now.
  addEventListener("pagehide", () => saveAt !== null && saveTrip());
  $("track-save").addEventListener("click", saveGpx);
  setInterval(showFixAge, 1000);
  restoreTrip();
  showPosition();

  return {
    onText,
    onPosition,
    forget,
    showAddress,
    useHemispheres,
    hemispheres: () => hemispheres,
    addressKnown: () => addressFrom !== null,
  };
}

return { createBoatView };
})();
