// Whether the boat answers: boatd's word on its status topic (online, or
// offline, its will) and, from a boatd that has one, its heartbeat once a
// second. A boat whose heartbeat has been seen and then stops is silent
// SILENT_AFTER_MS after the last one, long before the broker would give up on
// it (1.5 times its keepalive); the next heartbeat brings it back at once. A
// boatd without a heartbeat is shown by its status alone, as before.
// The heartbeat is believed over the status: on a cluster of brokers a
// boatd that moved to another node can have its old link's will, a false
// "offline", published late, and a node that dies takes a true one with it.
// So a boat that beats is online while it beats whatever its status says,
// and once the beats stop it is silent, or offline when boatd's last word
// was "offline" with at most one beat after it (an orderly stop: a beat
// already on its way may pass the word). No DOM: the timers are
// given. Runs after board.js and boat.js.
var boatLiveness = (function () {
"use strict";

const { finiteOrNull, parseJson } = boatPage;

// A heartbeat comes every second: two missed, and the boat is silent.
const SILENT_AFTER_MS = 2000;

// What boatd publishes once a second on TOPIC/heartbeat: { count, uptime_s,
// fix_age_s (absent before the first fix), left, right }. null for anything else.
function parseHeartbeat(text) {
  const beat = parseJson(text);
  if (!beat || !Number.isInteger(beat.count) || beat.count < 1) return null;
  return {
    count: beat.count,
    uptime: finiteOrNull(beat.uptime_s),
    fixAge: finiteOrNull(beat.fix_age_s),
    left: finiteOrNull(beat.left),
    right: finiteOrNull(beat.right),
  };
}

// The states: "unknown" (no link, or nothing known of this boat), "waiting"
// (linked, and this boat's heartbeat known from before: it has not come yet),
// "online", "offline" (its status), "silent" (its heartbeat stopped).
// onChange(state) after every change.
function createLiveness({
  onChange = () => {},
  timers = globalThis,
  now = () => Date.now(),
  silentAfterMs = SILENT_AFTER_MS,
} = {}) {
  let state = "unknown";
  let beating = false; // this boat has a heartbeat: its silence means something
  let linked = false;
  let silence = null; // the timer that finds the boat silent
  let latest = null; // the last heartbeat
  let heardAt = null; // when it came (now's clock)
  // Heartbeats since boatd's status last said offline; null: not since its
  // last word. At an orderly stop one beat may pass its "offline" on the way.
  let beatsSinceOffline = null;
  const saidOffline = () => beatsSinceOffline !== null && beatsSinceOffline <= 1;

  function become(next) {
    if (next === state) return;
    state = next;
    onChange(state);
  }

  function quiet() {
    if (silence !== null) timers.clearTimeout(silence);
    silence = null;
  }

  // Silent unless a heartbeat comes within silentAfterMs.
  function listen() {
    quiet();
    silence = timers.setTimeout(() => {
      silence = null;
      if (linked) become(saidOffline() ? "offline" : "silent");
    }, silentAfterMs);
  }

  return {
    linkUp() {
      linked = true;
      become(beating ? "waiting" : "unknown");
    },
    linkDown() {
      linked = false;
      quiet();
      become("unknown");
    },
    // Another boat: nothing known of it.
    forget() {
      beating = false;
      beatsSinceOffline = null;
      latest = heardAt = null;
      quiet();
      become("unknown");
    },
    status(text) {
      if (!linked || (text !== "online" && text !== "offline")) return;
      if (!beating) {
        become(text);
        return;
      }
      // A boat that beats goes by its beats: the word only names a silence.
      beatsSinceOffline = text === "offline" ? 0 : null;
      if (state === "silent" && saidOffline()) become("offline");
      // Linked again, waiting: found silent unless a beat comes in time.
      if (state === "waiting" && silence === null) listen();
    },
    heartbeat(beat) {
      if (!linked) return;
      beating = true;
      if (beatsSinceOffline !== null) beatsSinceOffline++;
      latest = beat;
      heardAt = now();
      listen();
      become("online");
    },
    state: () => state,
    latest: () => latest,
    heardAt: () => heardAt,
    // Whether this boat's heartbeat has been seen: only then can it be found silent.
    beating: () => beating,
    // Whether the page may drive: a boat that is silent, or whose beats
    // stopped with its "offline", is known not to hear.
    answers: () => state !== "silent" && !(beating && state === "offline"),
  };
}

return { SILENT_AFTER_MS, parseHeartbeat, createLiveness };
})();
