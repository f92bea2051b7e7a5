// The hold buttons of the panel and the arrow keys: each drives in its
// direction while held (by pointer, or Enter or Space on the focused button;
// the arrow keys anywhere but in a text field) and lets go when released, slid
// off or blurred.
var boatControls = (function () {
"use strict";

const { isControl } = boatPage;

// enabled(): whether a press may drive now; onChange(held): the held controls' names, a Set.
function attach({ enabled, onChange }) {
  const pointers = new Map(); // pointer id -> the control its finger holds
  const keys = new Set(); // arrow keys, and controls held by Enter or Space
  const held = () => new Set([...pointers.values(), ...keys]);
  const changed = () => onChange(held());

  for (const button of document.querySelectorAll("button.hold")) {
    const name = button.dataset.control;
    button.addEventListener("pointerdown", (event) => {
      event.preventDefault(); // no focus, no text selection
      if (!enabled()) return; // a press that cannot drive drives nothing, now or later
      button.setPointerCapture(event.pointerId);
      pointers.set(event.pointerId, name);
      changed();
    });
    // With the pointer captured no pointerleave comes while the finger moves:
    // a finger slid off the control lets go of it.
    button.addEventListener("pointermove", (event) => {
      if (!pointers.has(event.pointerId)) return;
      const box = button.getBoundingClientRect();
      const inside =
        event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
      if (!inside && pointers.delete(event.pointerId)) changed();
    });
    for (const end of ["pointerup", "pointercancel", "pointerleave", "lostpointercapture"]) {
      button.addEventListener(end, (event) => pointers.delete(event.pointerId) && changed());
    }
    button.addEventListener("keydown", (event) => {
      if ((event.key !== "Enter" && event.key !== " ") || event.repeat || !enabled()) return;
      event.preventDefault();
      keys.add(name);
      changed();
    });
    button.addEventListener("keyup", () => keys.delete(name) && changed());
    button.addEventListener("blur", () => keys.delete(name) && changed());
    button.addEventListener("contextmenu", (event) => event.preventDefault());
  }

  window.addEventListener("keydown", (event) => {
    const typing = event.target.matches("input:not([type=range]):not([type=radio]), select");
    if (!isControl(event.key) || !event.key.startsWith("Arrow") || typing) return;
    event.preventDefault(); // the page would scroll
    if (event.repeat || !enabled()) return;
    keys.add(event.key);
    changed();
  });
  window.addEventListener("keyup", (event) => keys.delete(event.key) && changed());

  return {
    held,
    // Every control let go, without a word to onChange: the caller lets go of the drive.
    releaseAll() {
      pointers.clear();
      keys.clear();
    },
  };
}

return { attach };
})();
