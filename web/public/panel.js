// The panel, with everything not needed while driving: over the drive on a
// phone (Menu opens it, Drive closes it), beside it on a desktop.
var boatPanel = (function () {
"use strict";

const $ = (id) => document.getElementById(id);

// onChange(): the drive's room changed.
function attach({ onChange }) {
  let open = false;
  function set(next) {
    open = next;
    document.body.dataset.panel = open ? "open" : "closed";
    $("panel-toggle").setAttribute("aria-expanded", String(open));
    $("panel-toggle").textContent = open ? "Drive" : "Menu";
    onChange();
  }
  $("panel-toggle").addEventListener("click", () => set(!open));
  return { set };
}

return { attach };
})();
