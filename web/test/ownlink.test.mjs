// The phone's own link by the echo of its presence beat (the clock given), and
// what the boat does about a lost link, in words, from boatd's pilot state.
import { test } from "node:test";
import assert from "node:assert/strict";
import { json, loadPage } from "./page.mjs";

const { boatOwnLink } = loadPage();
const {
  ECHO_DOUBT_AFTER_MS,
  ECHO_LOST_AFTER_MS,
  HEARTBEAT_DUE_MS,
  boatShown,
  createEchoWatch,
  linkLossWords,
  ownLinkLostText,
  parseLinkLoss,
} = boatOwnLink;

test("the echo: ok while it comes each second, in doubt, then lost; back at the next; off unlinked", () => {
  let now = 1_000_000;
  const watch = createEchoWatch({ now: () => now });
  assert.equal(watch.state(), "off");
  watch.echo(); // an echo before the link is up starts nothing
  assert.equal(watch.state(), "off");
  watch.start();
  watch.echo();
  for (let beat = 0; beat < 10; beat++) {
    now += 1000 + 300; // a beat a second, each echo late by a slow round trip
    assert.equal(watch.state(), "ok");
    watch.echo();
  }
  now += ECHO_DOUBT_AFTER_MS - 1;
  assert.equal(watch.state(), "ok");
  now += 1;
  assert.equal(watch.state(), "doubt");
  now += ECHO_LOST_AFTER_MS - ECHO_DOUBT_AFTER_MS - 1;
  assert.equal(watch.state(), "doubt");
  now += 1;
  assert.equal(watch.state(), "lost");
  watch.echo();
  assert.equal(watch.state(), "ok");
  watch.stop();
  now += 60_000;
  assert.equal(watch.state(), "off", "no link, nothing to lose");
  // Up again: the first echo is due from then, not from the last one.
  watch.start();
  now += ECHO_LOST_AFTER_MS - 1;
  assert.equal(watch.state(), "doubt");
  now += 1;
  assert.equal(watch.state(), "lost");
});

test("a broker that never echoes the beat is never judged by it; one that did is, from the link's start", () => {
  let now = 0;
  const watch = createEchoWatch({ now: () => now });
  watch.start();
  now += 60_000;
  assert.equal(watch.state(), "ok", "no echo ever: not a lost link, or the page would reconnect for ever");
  watch.echo();
  watch.stop();
  watch.start(); // the same broker, again: its echo is due
  now += ECHO_LOST_AFTER_MS;
  assert.equal(watch.state(), "lost");
  watch.forget(); // another broker or login
  watch.start();
  now += 60_000;
  assert.equal(watch.state(), "ok");
});

test("the boat's link-loss action in words, in the panel and in the phone's own loss", () => {
  const state = (members) => JSON.stringify({ mode: "off", target: null, home: null, reason: "", route: [], ...members });
  const cases = [
    [
      { on_link_loss: "home", link_loss_s: 10, under_way_s: 30 },
      "if the link is lost for 10 s while under way: goes home",
      "this phone has no link: the boat goes home after 10 s if under way",
    ],
    [
      { on_link_loss: "hold", link_loss_s: 2.5, under_way_s: 0 },
      "if the link is lost for 2.5 s while under way: holds station",
      "this phone has no link: the boat holds station after 2.5 s if under way",
    ],
    [
      { on_link_loss: "stop", link_loss_s: 10, under_way_s: 30 },
      "if the link is lost for 10 s: stops the pilot's run",
      "this phone has no link: the boat stops the pilot's run after 10 s",
    ],
    // A boatd that does not say, or says something else: nothing is claimed.
    [{}, "not known", "this phone has no link"],
    [{ on_link_loss: "drift", link_loss_s: 10 }, "not known", "this phone has no link"],
    [{ on_link_loss: "home", link_loss_s: "10" }, "not known", "this phone has no link"],
    [{ on_link_loss: "home", link_loss_s: -1 }, "not known", "this phone has no link"],
  ];
  for (const [members, panel, lost] of cases) {
    const loss = parseLinkLoss(state(members));
    assert.equal(linkLossWords(loss), panel, JSON.stringify(members));
    assert.equal(ownLinkLostText(loss), lost, JSON.stringify(members));
  }
  assert.deepEqual(json(parseLinkLoss(state({ on_link_loss: "home", link_loss_s: 10, under_way_s: 30 }))), {
    action: "home",
    afterS: 10,
    underWayS: 30,
  });
  for (const text of ["", "null", "[]", "offline"]) assert.equal(parseLinkLoss(text), null, text);
});

// The boat is found silent 2 s after its last heartbeat, the phone's own link
// in doubt only 1.5 s after its last echo: an echo just after the heartbeat
// would have the phone's own loss shown as the boat's silence first. Silent
// is shown only once an echo came after the boat's next heartbeat was due.
test("the boat shown silent only where this phone's link worked after its heartbeat was due", () => {
  const heardAt = 1_000_000; // the boat's last heartbeat
  const cases = [
    // [what, liveness state, echo state, last echo (null: none, undefined: a broker that never echoes), shown]
    ["online is online", "online", "ok", heardAt, "online"],
    ["offline is offline, whatever the echo", "offline", "doubt", null, "offline"],
    ["silent, an echo after the heartbeat was due: the boat's", "silent", "ok", heardAt + HEARTBEAT_DUE_MS, "silent"],
    ["silent, the last echo before it was due: not known yet", "silent", "ok", heardAt + HEARTBEAT_DUE_MS - 1, "unknown"],
    ["silent, the phone's link in doubt: not known", "silent", "doubt", heardAt + HEARTBEAT_DUE_MS + 500, "unknown"],
    ["silent, a broker that never echoes: the boat's", "silent", "ok", undefined, "silent"],
  ];
  for (const [what, state, echoState, lastEcho, shown] of cases) {
    let now = heardAt - 500;
    const watch = createEchoWatch({ now: () => now });
    watch.start();
    if (lastEcho !== undefined) {
      watch.echo(); // this broker echoes
      if (lastEcho !== null) {
        now = lastEcho;
        watch.echo();
      }
    }
    assert.equal(boatShown(state, echoState, heardAt, (t) => watch.heardSince(t)), shown, what);
  }
  assert.equal(boatShown("silent", "ok", null, () => false), "silent", "no heartbeat known: nothing to wait for");
});
