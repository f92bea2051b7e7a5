// The bar's two badges: the link to the broker and the boat. Each shows its
// whole text where the bar has room and a short word on a narrow phone; a tap
// on either shows both whole, another tap the short words again. Runs after
// boat.js.
var boatBadges = (function () {
"use strict";

const $ = (id) => document.getElementById(id);

// The short word of each state, for a bar of 360 px.
const CONNECTION_WORDS = {
  connecting: "connecting…",
  connected: "connected",
  unreachable: "no broker",
  nolink: "no link",
  refused: "refused",
  offline: "not connected",
};
const BOAT_TEXTS = {
  unknown: ["boat: not known", "boat ?"],
  waiting: ["waiting for the boat", "waiting"],
  online: ["boat online", "online"],
  offline: ["boat offline", "offline"],
  silent: ["boat silent: the boat does not answer", "silent"],
};

function create() {
  let whole = false; // both badges' whole texts shown on a narrow bar

  function show(badge, state, text, short) {
    badge.className = `state ${state}`;
    badge.textContent = text;
    badge.dataset.short = short;
    badge.title = text;
  }

  function toggle() {
    whole = !whole;
    document.body.dataset.badges = whole ? "whole" : "short";
  }
  for (const id of ["connection", "boat-status"]) $(id).addEventListener("click", toggle);
  document.body.dataset.badges = "short";

  return {
    connection(state, text) {
      show($("connection"), state, text, CONNECTION_WORDS[state] ?? text);
      document.body.dataset.connection = state;
    },
    boat(state) {
      const [text, short] = BOAT_TEXTS[state];
      show($("boat-status"), state, text, short);
      document.body.dataset.boat = state;
    },
  };
}

return { create };
})();
