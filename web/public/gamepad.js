// A gamepad through the browser's Gamepad API, standard mapping: the left
// stick (arcade) or both sticks' forward travel (tank). Read every POLL_MS
// while one is connected; it drives only while a stick is out of its dead zone.
var boatGamepad = (function () {
"use strict";

const POLL_MS = 20;
// Standard mapping: axes 0, 1 the left stick, 2, 3 the right; down and right positive.
const LEFT_X = 0;
const LEFT_Y = 1;
const RIGHT_Y = 3;

// The stick positions of a standard gamepad, y forward: { leftX, leftY, rightY }.
function sticksOf(pad) {
  const axis = (i) => (Number.isFinite(pad.axes[i]) ? pad.axes[i] : 0);
  return { leftX: axis(LEFT_X), leftY: -axis(LEFT_Y), rightY: -axis(RIGHT_Y) };
}

// onSticks(sticks) every poll while a gamepad is there; onGone() when none is
// left; onShown(pad or null) when it comes or goes.
function watch({ onSticks, onGone, onShown }) {
  let timer = null;
  let present = null; // the id of the gamepad read

  function find() {
    const pads = navigator.getGamepads ? [...navigator.getGamepads()] : [];
    return pads.find((pad) => pad && pad.connected && pad.mapping === "standard") ?? pads.find((pad) => pad && pad.connected) ?? null;
  }

  function poll() {
    const pad = find();
    if (!pad) {
      stop();
      return;
    }
    if (present !== pad.id) {
      present = pad.id;
      onShown(pad);
    }
    onSticks(sticksOf(pad));
  }

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
    if (present !== null) {
      present = null;
      onShown(null);
    }
    onGone();
  }

  function start() {
    if (timer === null) timer = setInterval(poll, POLL_MS);
    poll();
  }

  window.addEventListener("gamepadconnected", start);
  window.addEventListener("gamepaddisconnected", () => (find() ? poll() : stop()));
  if (find()) start();
}

return { sticksOf, watch };
})();
