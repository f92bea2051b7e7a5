// Pin commands from the panel, and the board's facts beside them.
var boatPinForm = (function () {
"use strict";

const { DRIVE_WINDOW_MS, pinCommand } = boatPage;

const $ = (id) => document.getElementById(id);

// publish(text): true if the command went out.
function attach({ publish }) {
  function send(val) {
    const pin = Number.parseInt($("pin").value, 10);
    if (!Number.isInteger(pin)) return;
    $("pin-sent").textContent = publish(pinCommand(pin, val))
      ? `sent: pin ${pin} ${val ? "high" : "low"}`
      : "not sent: no link to the broker";
  }
  $("pin-low").addEventListener("click", () => send(0));
  $("pin-high").addEventListener("click", () => send(1));
  $("pin-sent").textContent =
    `wiringPi numbering. Motors: left ${boatBoard.kLeftPin1}, ${boatBoard.kLeftPin2}, PWM ${boatBoard.kLeftPwmPin}; ` +
    `right ${boatBoard.kRightPin1}, ${boatBoard.kRightPin2}, PWM ${boatBoard.kRightPwmPin}.`;
  $("window-ms").textContent = String(DRIVE_WINDOW_MS);
  $("quiet-s").textContent = String(boatBoard.kQuietPeriodSeconds + 1); // the first whole second after it
}

return { attach };
})();
