// When the page loses its pilot, or the screen changes under the thumbs:
// hidden (another app, the phone locked), blurred, or resized and turned. A
// thumb held through a turn would be measured from where it landed on the old
// screen: the page lets go, and only a new touch drives.
var boatAttention = (function () {
"use strict";

// onAway(): the pilot is gone, until the page is shown and focused again;
// onTurned(): the viewport changed size or orientation.
function watch({ onAway, onTurned }) {
  let away = document.hidden;

  function lost() {
    away = true;
    onAway();
  }
  window.addEventListener("blur", lost);
  window.addEventListener("pagehide", lost);
  window.addEventListener("focus", () => (away = document.hidden));
  window.addEventListener("pageshow", () => (away = document.hidden));
  document.addEventListener("visibilitychange", () => (document.hidden ? lost() : (away = false)));

  // A resize comes with every turn; orientationchange on browsers that fire it first.
  let size = `${innerWidth}x${innerHeight}`;
  function resized() {
    const next = `${innerWidth}x${innerHeight}`;
    if (next === size) return;
    size = next;
    onTurned();
  }
  window.addEventListener("resize", resized);
  window.addEventListener("orientationchange", onTurned);
  screen.orientation?.addEventListener("change", onTurned);

  return { away: () => away };
}

return { watch };
})();
