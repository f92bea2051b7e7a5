// The sticks on the screen: an area under a thumb whose centre is where the
// thumb lands, springing back when it lifts. The areas own their touches
// whole: their pointer and touch events are taken at the window, before the
// map (Leaflet listens on the document) can see them, and while a thumb holds
// a stick no touch that began elsewhere reaches the map either.
var boatStickpad = (function () {
"use strict";

// Full deflection this far from where the thumb landed, in CSS pixels.
const TRAVEL_PX = 56;

// pads: [{ element, vertical, onMove(x, y), onRelease() }]: x right and y
// forward, -1..1; a vertical pad moves along y only.
function attach(pads) {
  const held = new Map(); // pointer id -> { pad, x0, y0 }

  const padOf = (target) => pads.find((pad) => target instanceof Node && pad.element.contains(target));
  const padHeld = (pad) => [...held.values()].some((h) => h.pad === pad);

  function show(pad, x, y) {
    const knob = pad.element.querySelector(".knob");
    if (knob) knob.style.transform = `translate(${x * TRAVEL_PX}px, ${-y * TRAVEL_PX}px)`;
  }

  function down(event) {
    const pad = padOf(event.target);
    if (!pad) {
      if (held.size > 0 && event.pointerType === "touch") event.stopPropagation();
      return;
    }
    event.stopPropagation();
    event.preventDefault();
    if (padHeld(pad) || !pad.enabled()) return; // one thumb per stick
    held.set(event.pointerId, { pad, x0: event.clientX, y0: event.clientY });
    pad.element.classList.add("held");
    const base = pad.element.querySelector(".base");
    if (base) {
      const box = pad.element.getBoundingClientRect();
      base.style.left = `${event.clientX - box.left}px`;
      base.style.top = `${event.clientY - box.top}px`;
    }
    show(pad, 0, 0);
    pad.onMove(0, 0);
  }

  function move(event) {
    const hold = held.get(event.pointerId);
    if (!hold) {
      if (held.size > 0 && event.pointerType === "touch") event.stopPropagation();
      return;
    }
    event.stopPropagation();
    event.preventDefault();
    let x = hold.pad.vertical ? 0 : (event.clientX - hold.x0) / TRAVEL_PX;
    let y = -(event.clientY - hold.y0) / TRAVEL_PX;
    const radius = Math.hypot(x, y);
    if (radius > 1) {
      x /= radius;
      y /= radius;
    }
    show(hold.pad, x, y);
    hold.pad.onMove(x, y);
  }

  function up(event) {
    const hold = held.get(event.pointerId);
    if (!hold) return;
    event.stopPropagation();
    held.delete(event.pointerId);
    hold.pad.element.classList.remove("held");
    show(hold.pad, 0, 0);
    hold.pad.onRelease();
  }

  // Touch events of a stick's thumbs, and new touches elsewhere while a stick
  // is held, never reach the map; a touch ending on the map always does, so
  // that a pan begun before the stick ends.
  function touch(event) {
    // The browser took the touches over (a gesture, a turn of the screen):
    // every thumb let go, and only a new touch drives.
    if (event.type === "touchcancel" && held.size > 0) releaseAll();
    const onPad = padOf(event.target);
    const ending = event.type === "touchend" || event.type === "touchcancel";
    if (onPad) {
      event.stopPropagation();
      if (event.cancelable) event.preventDefault(); // no scrolling, no mouse events after it
    } else if (held.size > 0 && !ending) {
      event.stopPropagation();
    }
  }

  const capture = { capture: true, passive: false };
  window.addEventListener("pointerdown", down, capture);
  window.addEventListener("pointermove", move, capture);
  for (const end of ["pointerup", "pointercancel"]) window.addEventListener(end, up, capture);
  for (const type of ["touchstart", "touchmove", "touchend", "touchcancel"]) {
    window.addEventListener(type, touch, capture);
  }
  for (const pad of pads) pad.element.addEventListener("contextmenu", (event) => event.preventDefault());

  // Every thumb let go, as if lifted: the page lost its pilot.
  function releaseAll() {
    for (const [id, hold] of [...held]) {
      held.delete(id);
      hold.pad.element.classList.remove("held");
      show(hold.pad, 0, 0);
      hold.pad.onRelease();
    }
  }

  return { releaseAll, holding: () => held.size > 0 };
}

return { TRAVEL_PX, attach };
})();
