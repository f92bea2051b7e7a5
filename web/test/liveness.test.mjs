// Whether the boat answers, in time: its status, its heartbeat once a second,
// silent two seconds after the last one, back at the next (mocked timers).
import { beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./page.mjs";

const { boatLiveness } = loadPage();
const { SILENT_AFTER_MS, createLiveness, parseHeartbeat } = boatLiveness;

let changes;
let boat;
const beat = (count) => boat.heartbeat(parseHeartbeat(JSON.stringify({ count, uptime_s: count, left: 0, right: 0 })));

beforeEach(() => {
  mock.timers.reset();
  mock.timers.enable({ apis: ["setTimeout"] });
  changes = [];
  boat = createLiveness({
    onChange: (state) => changes.push(state),
    timers: { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id) },
  });
  boat.linkUp();
});

test("heartbeats: online while they come each second; silent 2 s after the last; back at the next", () => {
  beat(1);
  for (let count = 2; count <= 10; count++) {
    mock.timers.tick(1000);
    beat(count);
  }
  assert.deepEqual(changes, ["online"]);
  mock.timers.tick(SILENT_AFTER_MS - 1);
  assert.equal(boat.state(), "online");
  mock.timers.tick(1);
  assert.equal(boat.state(), "silent");
  assert.equal(boat.answers(), false);
  // boatd's status stays "online", kept by the broker: it does not bring the boat back.
  boat.status("online");
  assert.equal(boat.state(), "silent");
  beat(11);
  assert.equal(boat.state(), "online");
  assert.equal(boat.answers(), true);
  assert.deepEqual(changes, ["online", "silent", "online"]);
});

test("a boatd without a heartbeat: its status alone, never silent", () => {
  boat.status("online");
  mock.timers.tick(60_000);
  assert.equal(boat.state(), "online");
  boat.status("offline");
  assert.equal(boat.state(), "offline");
  assert.equal(boat.answers(), true, "an offline boat is shown offline; its drive window stops it");
  boat.status("something else");
  assert.equal(boat.state(), "offline");
});

test("the link lost and back: not known, then waiting for a boat whose heartbeat is known", () => {
  beat(1);
  boat.linkDown();
  assert.equal(boat.state(), "unknown");
  mock.timers.tick(10_000);
  assert.equal(boat.state(), "unknown", "no silence found without a link");
  boat.linkUp();
  assert.equal(boat.state(), "waiting");
  // The broker kept boatd's online: not believed until a heartbeat comes.
  boat.status("online");
  assert.equal(boat.state(), "waiting");
  mock.timers.tick(SILENT_AFTER_MS);
  assert.equal(boat.state(), "silent");
  beat(2);
  assert.equal(boat.state(), "online");
  // Another boat: nothing known of it.
  boat.forget();
  boat.linkDown();
  boat.linkUp();
  assert.equal(boat.state(), "unknown");
});

test("offline, boatd's will, ends the heartbeat's watch; a heartbeat after it is boatd back", () => {
  beat(1);
  boat.status("offline");
  mock.timers.tick(10_000);
  assert.equal(boat.state(), "offline");
  beat(1);
  assert.equal(boat.state(), "online");
});

// On a cluster of brokers the status can lie both ways: a boatd that moved to
// another node has its old link's will, a false "offline", published late;
// a node that dies takes boatd's will with it, so a true "offline" never
// comes and the broker keeps "online". The heartbeat decides. Each case: the
// steps (a beat, a status word, ms passing), then the state and whether the
// boat answers.
test("the heartbeat over the status: online while beats come, silent once they stop, whatever it says", () => {
  const cases = [
    {
      name: "a false offline among the beats",
      steps: [["beat"], ["tick", 400], ["status", "offline"], ["tick", 600], ["beat"], ["tick", 1000], ["beat"]],
      state: "online",
      changes: ["online"],
    },
    {
      name: "a false offline kept by the new node, delivered at the link's start",
      steps: [["beat"], ["down"], ["up"], ["status", "offline"], ["tick", 900], ["beat"], ["tick", 1000], ["beat"]],
      state: "online",
      changes: ["online", "unknown", "waiting", "online"],
    },
    {
      name: "the node died with the boat: its offline never comes, the broker keeps online",
      steps: [["beat"], ["tick", 1000], ["beat"], ["status", "online"], ["tick", SILENT_AFTER_MS]],
      state: "silent",
      changes: ["online", "silent"],
    },
    {
      name: "a boat gone while the page was away, online kept",
      steps: [["beat"], ["down"], ["up"], ["status", "online"], ["tick", SILENT_AFTER_MS]],
      state: "silent",
      changes: ["online", "unknown", "waiting", "silent"],
    },
    {
      name: "a false offline, beats after it, then they stop for good: silent, not offline",
      steps: [["beat"], ["status", "offline"], ["tick", 1000], ["beat"], ["tick", 1000], ["beat"], ["tick", 2000]],
      state: "silent",
      changes: ["online", "silent"],
    },
    {
      name: "an orderly stop whose last beat passed its offline on the way",
      steps: [["beat"], ["tick", 900], ["status", "offline"], ["tick", 50], ["beat"], ["tick", SILENT_AFTER_MS]],
      state: "offline",
      changes: ["online", "offline"],
    },
    {
      name: "an orderly stop: offline after the last beat, shown once the beats have stopped",
      steps: [["beat"], ["tick", 500], ["status", "offline"], ["tick", SILENT_AFTER_MS - 501]],
      state: "online",
      changes: ["online"],
    },
    {
      name: "an orderly stop, the beats stopped",
      steps: [["beat"], ["tick", 500], ["status", "offline"], ["tick", SILENT_AFTER_MS - 500]],
      state: "offline",
      changes: ["online", "offline"],
    },
    {
      name: "a silence, then boatd's offline",
      steps: [["beat"], ["tick", SILENT_AFTER_MS], ["status", "offline"]],
      state: "offline",
      changes: ["online", "silent", "offline"],
    },
  ];
  for (const { name, steps, state, changes: expected } of cases) {
    const seen = []; // this case's boat's own: an earlier one's timer may still fire
    boat = createLiveness({
      onChange: (state) => seen.push(state),
      timers: { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id) },
    });
    boat.linkUp();
    seen.length = 0;
    let count = 0;
    for (const [step, arg] of steps) {
      if (step === "beat") beat(++count);
      else if (step === "status") boat.status(arg);
      else if (step === "tick") mock.timers.tick(arg);
      else if (step === "down") boat.linkDown();
      else if (step === "up") boat.linkUp();
    }
    assert.equal(boat.state(), state, name);
    assert.deepEqual(seen, expected, name);
    assert.equal(boat.answers(), state === "online", name);
  }
});

test("a heartbeat is boatd's JSON with a count from 1; anything else is not one", () => {
  assert.deepEqual(
    { ...parseHeartbeat('{"count":3,"uptime_s":2.5,"fix_age_s":0.4,"left":50,"right":0}') },
    { count: 3, uptime: 2.5, fixAge: 0.4, left: 50, right: 0 },
  );
  assert.equal(parseHeartbeat('{"count":1,"uptime_s":0.1,"left":0,"right":0}').fixAge, null, "before the first fix");
  for (const text of ["", "online", "{}", '{"count":0}', '{"count":"1"}', '{"count":1.5}', "null", "[1]"]) {
    assert.equal(parseHeartbeat(text), null, text);
  }
});
