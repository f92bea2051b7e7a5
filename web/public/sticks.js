// From a stick's deflection to the two motors' levels: the dead zone, the
// response curve, the mix of one arcade stick or two tank sticks, and the
// "full stick" level. Pure arithmetic; the touch areas and the gamepad both
// use it. Runs after board.js and boat.js.
var boatSticks = (function () {
"use strict";

const { MAX_LEVEL } = boatPage;

// What a new page starts with: one stick, a careful full-stick level (the old
// speed slider's default), a tenth of the travel as dead zone.
const DEFAULTS = Object.freeze({ layout: "arcade", deadZone: 0.1, response: 0.4, fullLevel: 50 });
const LAYOUTS = ["arcade", "tank"];
const LIMITS = Object.freeze({ deadZone: [0, 0.5], response: [0, 1], fullLevel: [1, MAX_LEVEL] });

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// 0..1 of travel past the dead zone through the curve: linear at response 0,
// x³ at 1, soft near the centre in between (as a radio transmitter's "expo").
function curve(travel, response) {
  return (1 - response) * travel + response * travel ** 3;
}

// One axis, -1..1 in: nothing inside the dead zone, then 0 at its edge up to ±1 at full.
function axis(value, { deadZone, response }) {
  const magnitude = Math.min(1, Math.abs(value));
  if (!(magnitude > deadZone)) return 0;
  return Math.sign(value) * curve((magnitude - deadZone) / (1 - deadZone), response);
}

// Arcade: x right, y forward, -1..1 each. The dead zone is a circle around the
// centre; past it, throttle and steering each take the curve and are mixed
// into the two motors (steering right: the left motor faster). A motor past
// full takes both down together, so that the turn keeps its shape.
function arcade(x, y, settings) {
  const radius = Math.hypot(x, y);
  if (!(radius > settings.deadZone)) return { left: 0, right: 0 };
  const travel = (Math.min(1, radius) - settings.deadZone) / (1 - settings.deadZone);
  const throttle = Math.sign(y) * curve((Math.abs(y) / radius) * travel, settings.response);
  const steering = Math.sign(x) * curve((Math.abs(x) / radius) * travel, settings.response);
  const left = throttle + steering;
  const right = throttle - steering;
  const over = Math.max(1, Math.abs(left), Math.abs(right));
  return { left: left / over, right: right / over };
}

// Tank: each stick's forward travel drives its own motor.
function tank(leftY, rightY, settings) {
  return { left: axis(leftY, settings), right: axis(rightY, settings) };
}

// -1..1 per motor to signed levels: full travel is the full-stick level,
// rounded alike forward and back.
function levels(motors, { fullLevel }) {
  const level = (share) => Math.sign(share) * Math.round(Math.abs(share) * fullLevel) || 0; // no -0
  return { left: level(motors.left), right: level(motors.right) };
}

// Settings as stored (texts, or nothing) to settings the page can use.
function settingsFrom(stored) {
  const number = (name) => {
    const value = Number.parseFloat(stored[name]);
    return Number.isFinite(value) ? clamp(value, ...LIMITS[name]) : DEFAULTS[name];
  };
  return {
    layout: LAYOUTS.includes(stored.layout) ? stored.layout : DEFAULTS.layout,
    deadZone: number("deadZone"),
    response: number("response"),
    fullLevel: Math.round(number("fullLevel")),
  };
}

return { DEFAULTS, LAYOUTS, LIMITS, curve, axis, arcade, tank, levels, settingsFrom };
})();
