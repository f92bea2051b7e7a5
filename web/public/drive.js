// The drive: what the sticks, the buttons, the keys and the gamepad ask of the
// two motors, sent as motor commands. While a motor is driven a command goes
// every COMMAND_INTERVAL_MS (well inside boatd's drive window); when it is let
// go a command with level 0 goes at once and a few times more, so that the
// motor stops at its next tick. The drive window stays the safety net for a
// page that can send nothing more. No DOM: publish and the timers are given.
// Runs after board.js and boat.js.
var boatDrive = (function () {
"use strict";

const { COMMAND_INTERVAL_MS, MAX_LEVEL, STOP_REPEAT_MS, STOP_SENDS, commandElements, modeOf, motorCommand } = boatPage;
const MOTORS = ["left", "right"];

// publish(text): sends a command, true if it went out. onChange(levels): after
// every change of what is driven.
function createDriver({ publish, onChange = () => {}, timers = globalThis }) {
  const sources = new Map(); // source name -> { left, right } signed levels it asks for
  let levels = { left: 0, right: 0 }; // what is driven now: the sources together
  const lastMode = { left: 0, right: 0 }; // the mode each motor was last driven with
  const stopsLeft = { left: 0, right: 0 }; // zero commands still to send
  let driveTimer = null;
  let stopTimer = null;

  const driving = () => levels.left !== 0 || levels.right !== 0;

  function together() {
    const sum = { left: 0, right: 0 };
    for (const asked of sources.values()) for (const m of MOTORS) sum[m] += asked[m];
    for (const m of MOTORS) sum[m] = Math.max(-MAX_LEVEL, Math.min(MAX_LEVEL, sum[m]));
    return sum;
  }

  function sendDrive() {
    const elements = commandElements(levels);
    for (const m of MOTORS) if (levels[m] !== 0) lastMode[m] = modeOf(m, levels[m]);
    if (elements.length > 0) publish(motorCommand(elements));
  }

  function sendStops() {
    const elements = [];
    for (const m of MOTORS) {
      if (stopsLeft[m] === 0) continue;
      stopsLeft[m] -= 1;
      elements.push({ mode: lastMode[m], val: 0 });
    }
    if (elements.length > 0) publish(motorCommand(elements));
    if (stopsLeft.left === 0 && stopsLeft.right === 0 && stopTimer !== null) {
      timers.clearInterval(stopTimer);
      stopTimer = null;
    }
  }

  function update() {
    const before = levels;
    levels = together();
    let stopped = false;
    for (const m of MOTORS) {
      if (before[m] !== 0 && levels[m] === 0) {
        stopsLeft[m] = STOP_SENDS;
        stopped = true;
      } else if (levels[m] !== 0) {
        stopsLeft[m] = 0; // driven again: no zero may follow
      }
    }
    if (stopped) {
      sendStops();
      if (stopTimer === null && (stopsLeft.left > 0 || stopsLeft.right > 0)) {
        stopTimer = timers.setInterval(sendStops, STOP_REPEAT_MS);
      }
    }
    if (driving() && driveTimer === null) {
      sendDrive(); // the first command at once, the next ones at the interval
      driveTimer = timers.setInterval(sendDrive, COMMAND_INTERVAL_MS);
    } else if (!driving() && driveTimer !== null) {
      timers.clearInterval(driveTimer);
      driveTimer = null;
    }
    if (before.left !== levels.left || before.right !== levels.right) onChange(levels);
  }

  return {
    // A source asks for signed levels; { left: 0, right: 0 } or release() lets go.
    set(source, asked) {
      if (asked.left === 0 && asked.right === 0) sources.delete(source);
      else sources.set(source, { left: asked.left, right: asked.right });
      update();
    },
    release(source) {
      if (sources.delete(source)) update();
    },
    releaseAll() {
      sources.clear();
      update();
    },
    levels: () => levels,
  };
}

return { createDriver };
})();
