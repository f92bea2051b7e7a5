// What the page remembers: none of it secret, in localStorage; the password
// and the trip's track for the tab's life only, in sessionStorage. Storage turned off in a browser
// leaves the page working with what it was given.
var boatSettings = (function () {
"use strict";

const KEYS = Object.freeze({
  broker: "boatd.broker",
  username: "boatd.username",
  topic: "boatd.topic",
  tiles: "boatd.tiles",
  attribution: "boatd.attribution",
  layout: "boatd.sticks",
  deadZone: "boatd.deadZone",
  response: "boatd.response",
  fullLevel: "boatd.fullLevel",
});
const PASSWORD_KEY = "boatd.password";
const TRIP_KEY = "boatd.trip";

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
    else storage.setItem(key, String(value));
  } catch {
    // kept for this page's life only
  }
}

// The sticks' settings as stored, checked (boatSticks.settingsFrom).
function readSticks(storage) {
  const raw = {};
  for (const name of ["layout", "deadZone", "response", "fullLevel"]) raw[name] = stored(storage, KEYS[name]) ?? undefined;
  return boatSticks.settingsFrom(raw);
}

function writeSticks(storage, settings) {
  for (const name of ["layout", "deadZone", "response", "fullLevel"]) store(storage, KEYS[name], settings[name]);
}

return { KEYS, PASSWORD_KEY, TRIP_KEY, stored, store, readSticks, writeSticks };
})();
