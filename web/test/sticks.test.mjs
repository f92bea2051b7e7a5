// From stick positions to the motors' levels: dead zone, response curve,
// arcade mix, tank sticks, full-stick level, the settings as stored.
import { test } from "node:test";
import assert from "node:assert/strict";
import { json, loadPage } from "./page.mjs";

const { boatSticks: sticks } = loadPage();
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} not ${expected}`);

test("the response curve: linear at 0, cubic at 1, ends fixed", () => {
  const cases = [
    [0, 0, 0],
    [0, 0.7, 0],
    [1, 0, 1],
    [1, 0.4, 1],
    [1, 1, 1],
    [0.5, 0, 0.5],
    [0.5, 1, 0.125],
    [0.5, 0.4, 0.35],
  ];
  for (const [travel, response, out] of cases) near(sticks.curve(travel, response), out, `${travel} at ${response}`);
});

test("one axis: nothing inside the dead zone, from 0 at its edge to full", () => {
  const settings = { deadZone: 0.1, response: 0.4 };
  const cases = [
    [0, 0],
    [0.05, 0],
    [0.1, 0],
    [-0.1, 0],
    [0.55, 0.35],
    [-0.55, -0.35],
    [1, 1],
    [-1, -1],
    [1.5, 1],
    [Number.NaN, 0],
  ];
  for (const [value, out] of cases) near(sticks.axis(value, settings), out, String(value));
});

test("arcade: throttle and steering mixed into the two motors", () => {
  // Linear, so that the mix shows plainly; full stick 100.
  const settings = { deadZone: 0.1, response: 0, fullLevel: 100 };
  const d = Math.SQRT1_2;
  const cases = [
    ["centre", 0, 0, 0, 0],
    ["inside the dead zone", 0, 0.05, 0, 0],
    ["inside the dead zone, diagonal", 0.07, 0.07, 0, 0],
    ["full forward", 0, 1, 100, 100],
    ["half-way forward", 0, 0.55, 50, 50],
    ["full back", 0, -1, -100, -100],
    ["full right: on the spot", 1, 0, 100, -100],
    ["full left: on the spot", -1, 0, -100, 100],
    ["forward right diagonal: about the right motor", d, d, 100, 0],
    ["forward left diagonal", -d, d, 0, 100],
    ["forward, a little right", 0.6, 0.8, 100, 14],
    ["back, a little right", 0.6, -0.8, -14, -100],
    ["past the edge", 0, 2, 100, 100],
  ];
  for (const [what, x, y, left, right] of cases) {
    assert.deepEqual(json(sticks.levels(sticks.arcade(x, y, settings), settings)), { left, right }, what);
  }
  // The curve softens part travel, not full travel.
  const soft = { deadZone: 0.1, response: 0.4, fullLevel: 100 };
  assert.deepEqual(json(sticks.levels(sticks.arcade(0, 0.55, soft), soft)), { left: 35, right: 35 });
  assert.deepEqual(json(sticks.levels(sticks.arcade(0, 1, soft), soft)), { left: 100, right: 100 });
});

test("tank: each stick's forward travel drives its own motor", () => {
  const settings = { deadZone: 0.1, response: 0, fullLevel: 100 };
  const cases = [
    [0, 0, 0, 0],
    [0.05, -0.05, 0, 0],
    [0.55, -1, 50, -100],
    [1, 1, 100, 100],
    [-0.55, 0, -50, 0],
  ];
  for (const [leftY, rightY, left, right] of cases) {
    assert.deepEqual(json(sticks.levels(sticks.tank(leftY, rightY, settings), settings)), { left, right }, `${leftY} ${rightY}`);
  }
});

test("the full-stick level is what full travel sends; small shares round to 0", () => {
  const cases = [
    [{ left: 1, right: -1 }, 50, { left: 50, right: -50 }],
    [{ left: 1, right: -0.5 }, 111, { left: 111, right: -56 }],
    [{ left: 0.5, right: 0.25 }, 1, { left: 1, right: 0 }],
    [{ left: -0.004, right: 0.004 }, 50, { left: 0, right: 0 }],
  ];
  for (const [motors, fullLevel, levels] of cases) {
    const out = sticks.levels(motors, { fullLevel });
    assert.deepEqual(json(out), levels);
    assert.ok(!Object.is(out.left, -0) && !Object.is(out.right, -0), "no -0 in a command");
  }
});

test("stored settings: defaults for what is missing or wrong, limits kept", () => {
  const cases = [
    [{}, { layout: "arcade", deadZone: 0.1, response: 0.4, fullLevel: 50 }],
    [{ layout: "tank", deadZone: "0.9", response: "-1", fullLevel: "500" }, { layout: "tank", deadZone: 0.5, response: 0, fullLevel: 111 }],
    [{ layout: "x", deadZone: "0.25", fullLevel: "abc" }, { layout: "arcade", deadZone: 0.25, response: 0.4, fullLevel: 50 }],
    [{ fullLevel: "33.6", response: "1" }, { layout: "arcade", deadZone: 0.1, response: 1, fullLevel: 34 }],
  ];
  for (const [stored, settings] of cases) assert.deepEqual(json(sticks.settingsFrom(stored)), settings, JSON.stringify(stored));
});
