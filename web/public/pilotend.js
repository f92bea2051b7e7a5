// A pilot run that ended by itself, loud: a banner above the map until
// tapped, with why and what the boat does now, and the phone vibrates where
// it can. An end the page did not see coming (kept by the broker from before
// the page was open) stays quiet; the panel shows it as ever. Runs after
// boat.js and pilotview.js.
var boatPilotEnd = (function () {
"use strict";

const { pilotEnd } = boatPage;

// Long enough to feel in a pocket, short enough not to alarm on a bench.
const VIBRATION_MS = [300, 150, 300];

const $ = (id) => document.getElementById(id);
const sentence = (text) => text.charAt(0).toUpperCase() + text.slice(1);

function create() {
  let previous = null; // the pilot's state before, as boatd published it
  const banner = $("pilot-end");

  function hide() {
    banner.hidden = true;
    document.body.dataset.pilotEnd = "";
  }
  banner.addEventListener("click", hide);
  hide();

  return {
    // Each state boatd publishes on TOPIC/pilot (boatPage.parsePilot).
    onPilot(next) {
      const end = pilotEnd(previous, next);
      previous = next;
      if (!end) return;
      $("pilot-end-text").textContent = `Pilot ended: ${boatPilotView.said(end.reason)}. ${sentence(end.now)}.`;
      banner.hidden = false;
      document.body.dataset.pilotEnd = end.reason;
      if (typeof navigator.vibrate === "function") navigator.vibrate(VIBRATION_MS);
    },
    // Another boat: what the pilot did before is not its news.
    forget() {
      previous = null;
      hide();
    },
  };
}

return { create };
})();
