// What the drive shows: the line under the map (what the page sends, or why it
// sends nothing), the held buttons, the sticks and buttons greyed while
// nothing can drive, and the screen kept on while driving.
var boatDriveStatus = (function () {
"use strict";

const { COMMAND_INTERVAL_MS, describeLevels } = boatPage;

const $ = (id) => document.getElementById(id);

function create() {
  const wakeLock = boatWakeLock.create();

  // levels: what is driven; held: the controls held; linked: the broker
  // link is up; answers: the boat is not known to be silent; piloting: the
  // pilot's mode while it steers, else null.
  function show({ levels, held, linked, answers, piloting = null }) {
    const driving = levels.left !== 0 || levels.right !== 0;
    const can = linked && answers;
    for (const button of document.querySelectorAll("button.hold")) {
      button.classList.toggle("held", held.has(button.dataset.control));
      button.disabled = !can;
    }
    document.body.classList.toggle("no-link", !linked);
    document.body.classList.toggle("no-boat", linked && !answers);
    $("sending").textContent = driving
      ? `driving ${describeLevels(levels)}, ${1000 / COMMAND_INTERVAL_MS} commands a second`
      : !linked
        ? "not driving: no link to the broker"
        : !answers
          ? "not driving: the boat does not answer"
          : piloting
            ? `the pilot steers (${piloting}): a stick takes over`
            : "not driving";
    document.body.dataset.driving = driving ? "yes" : "no";
    document.body.dataset.levels = `${levels.left} ${levels.right}`;
    wakeLock.keep(driving);
  }

  return { show };
}

return { create };
})();
