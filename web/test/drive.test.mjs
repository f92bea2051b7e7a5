// The drive's commands in time: 20 a second while driven, both motors in one
// message, and a command with level 0 at once and over 100 ms when let go.
import { beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./page.mjs";

const { boatDrive, boatPage } = loadPage();

let sent; // [ms, elements]
let clock;
let driver;

beforeEach(() => {
  mock.timers.reset();
  mock.timers.enable({ apis: ["setInterval"] });
  clock = 0;
  sent = [];
  driver = boatDrive.createDriver({
    publish(text) {
      sent.push([clock, JSON.parse(text).body.pwm_ctrl_req.data]);
      return true;
    },
    timers: { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (id) => clearInterval(id) },
  });
});

function advance(ms) {
  for (let i = 0; i < ms; i++) {
    clock += 1;
    mock.timers.tick(1);
  }
}
const between = (from, to) => sent.filter(([at]) => at >= from && at <= to);
const zeros = (elements) => elements.every((e) => e.val === 0);

test("driven: a command at once, then one every 50 ms, both motors in one message", () => {
  driver.set("sticks", { left: 30, right: -20 });
  assert.deepEqual(sent[0], [0, [{ mode: 1, val: 30 }, { mode: 4, val: 20 }]]);
  advance(1000);
  assert.equal(sent.length, 1 + 1000 / boatPage.COMMAND_INTERVAL_MS);
  // A change is sent at the next interval, not at once: still 20 a second.
  driver.set("sticks", { left: 40, right: 40 });
  assert.equal(sent.length, 21);
  advance(50);
  assert.deepEqual(sent.at(-1), [1050, [{ mode: 1, val: 40 }, { mode: 2, val: 40 }]]);
});

test("let go: level 0 for the motors driven, at once and 5 times over 100 ms, then silence", () => {
  driver.set("sticks", { left: -30, right: 25 });
  advance(120);
  const before = sent.length;
  driver.set("sticks", { left: 0, right: 0 });
  const stops = sent.slice(before);
  assert.deepEqual(stops[0], [120, [{ mode: 3, val: 0 }, { mode: 2, val: 0 }]], "at once, in the directions driven");
  advance(1000);
  const after = sent.slice(before);
  assert.deepEqual(after.map(([at]) => at - 120), [0, 25, 50, 75, 100]);
  assert.ok(after.every(([, elements]) => zeros(elements) && elements.length === 2));
});

test("one motor let go while the other drives on: level 0 for it alone", () => {
  driver.set("pad-left", { left: 40, right: 0 });
  driver.set("pad-right", { left: 0, right: 40 });
  advance(100);
  const before = sent.length;
  driver.release("pad-left");
  advance(200);
  const after = sent.slice(before);
  const stops = after.filter(([, elements]) => zeros(elements));
  assert.equal(stops.length, 5);
  assert.ok(stops.every(([, elements]) => elements.length === 1 && elements[0].mode === 1));
  const drives = after.filter(([, elements]) => !zeros(elements));
  assert.ok(drives.length >= 3 && drives.every(([, elements]) => JSON.stringify(elements) === '[{"mode":2,"val":40}]'));
});

test("driven again during the stop: no zero follows the new drive", () => {
  driver.set("sticks", { left: 30, right: 0 });
  advance(60);
  driver.set("sticks", { left: 0, right: 0 });
  advance(30);
  driver.set("sticks", { left: 20, right: 0 });
  const again = clock;
  advance(500);
  assert.deepEqual(between(again, clock).filter(([, e]) => zeros(e)), []);
  assert.equal(between(again, clock).length, 11);
});

test("sources together: summed, limited to the PWM range; nothing driven, nothing sent", () => {
  driver.releaseAll();
  driver.release("gamepad");
  assert.deepEqual(sent, []);
  driver.set("gamepad", { left: 100, right: 20 });
  driver.set("controls", { left: 50, right: -50 });
  advance(50);
  assert.deepEqual(sent.at(-1)[1], [{ mode: 1, val: boatPage.MAX_LEVEL }, { mode: 4, val: 30 }]);
  driver.release("gamepad");
  advance(50);
  assert.deepEqual(sent.at(-1)[1], [{ mode: 1, val: 50 }, { mode: 4, val: 50 }]);
});
