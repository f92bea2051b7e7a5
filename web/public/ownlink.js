// The phone's own link, told apart from the boat's silence: the page's
// presence beat comes back to it from the broker (it subscribes to its own
// presence topic), and an echo that stops is this phone's link gone, however
// long the MQTT library's keepalive would take to find it. And what the boat
// does about a lost link, in words, from boatd's pilot state. No DOM, the
// clock given. Runs after board.js and boat.js.
var boatOwnLink = (function () {
"use strict";

const { finiteOrNull, parseJson } = boatPage;

// The beat goes once a second: an echo missing for half a second more than
// that puts the link in doubt (the boat's silence is then not the boat's),
// three seconds without one and the link is lost.
const ECHO_DOUBT_AFTER_MS = 1500;
const ECHO_LOST_AFTER_MS = 3000;

// The states: "off" (not linked), "ok" (an echo within doubtAfterMs),
// "doubt", "lost". Once a broker has echoed the beat, start() as the link
// comes up counts as an echo: the first one is due within lostAfterMs of it.
// A broker that never echoes (an ACL that keeps a page from reading its own
// presence) is never judged by it: the page would only make its link again
// and again.
function createEchoWatch({
  now = () => Date.now(),
  doubtAfterMs = ECHO_DOUBT_AFTER_MS,
  lostAfterMs = ECHO_LOST_AFTER_MS,
} = {}) {
  let linked = false;
  let heard = false; // this broker has echoed the beat
  let last = null; // when the last echo came, or the link came up
  let lastEcho = null; // when the last echo came
  return {
    start() {
      linked = true;
      last = heard ? now() : null;
    },
    stop() {
      linked = false;
      last = null;
    },
    // Another broker or login: not known to echo.
    forget() {
      heard = false;
      last = lastEcho = null;
    },
    echo() {
      if (!linked) return;
      heard = true;
      last = lastEcho = now();
    },
    // Whether the link is known to have worked at or after t (now's clock): an
    // echo came since. A broker that never echoes proves nothing either way.
    heardSince(t) {
      return !heard || (linked && lastEcho !== null && lastEcho >= t);
    },
    state() {
      if (!linked) return "off";
      if (last === null) return "ok";
      const quiet = now() - last;
      return quiet >= lostAfterMs ? "lost" : quiet >= doubtAfterMs ? "doubt" : "ok";
    },
  };
}

// The boat's next heartbeat is due this long after its last one came: its
// period and half as much again for the way.
const HEARTBEAT_DUE_MS = 1500;

// What the page shows of the boat, from its liveness state: silent only
// where this phone's own link is known to have worked after the boat's next
// heartbeat was due (an echo since; heardSince(t) as the echo watch's), else
// "unknown": until then the silence may be this phone's own, not yet found.
function boatShown(state, echoState, heardAt, heardSince) {
  if (state !== "silent") return state;
  if (echoState !== "ok") return "unknown";
  return heardAt === null || heardSince(heardAt + HEARTBEAT_DUE_MS) ? "silent" : "unknown";
}

const LINK_LOSS_ACTIONS = ["stop", "hold", "home"];

// What boatd's state on TOPIC/pilot says it does when its link is lost:
// { action, afterS, underWayS }, or null from a boatd that does not say.
function parseLinkLoss(text) {
  const state = parseJson(text);
  if (!state || !LINK_LOSS_ACTIONS.includes(state.on_link_loss)) return null;
  const afterS = finiteOrNull(state.link_loss_s);
  if (afterS === null || afterS < 0) return null;
  return { action: state.on_link_loss, afterS, underWayS: finiteOrNull(state.under_way_s) };
}

// hold and home act only on a boat under way; stop ends a run of the pilot
// whatever the boat did (the motors have stopped long before, by the drive window).
const DOES = { home: "goes home", hold: "holds station", stop: "stops the pilot's run" };

// The Boat panel's line.
function linkLossWords(loss) {
  if (!loss) return "not known";
  const when = loss.action === "stop" ? "" : " while under way";
  return `if the link is lost for ${loss.afterS} s${when}: ${DOES[loss.action]}`;
}

// What the page says once its own link is lost.
function ownLinkLostText(loss) {
  const text = "this phone has no link";
  if (!loss) return text;
  const when = loss.action === "stop" ? "" : " if under way";
  return `${text}: the boat ${DOES[loss.action]} after ${loss.afterS} s${when}`;
}

return {
  ECHO_DOUBT_AFTER_MS,
  ECHO_LOST_AFTER_MS,
  HEARTBEAT_DUE_MS,
  createEchoWatch,
  boatShown,
  parseLinkLoss,
  linkLossWords,
  ownLinkLostText,
};
})();
