// The broker link's login (link.js) on a stand-in of the MQTT library and a
// clock of the test's own: a refused login that the broker took before is
// tried again, a little later each time, and one never taken is refused at
// once; news of a connection the page gave up never speaks for the link.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadLink, loadPage } from "./page.mjs";

const NOT_AUTHORIZED = 5;

// Timers on a clock that moves only when the test says.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  const add = (fn, ms, every) => {
    const id = next++;
    timers.set(id, { at: now + ms, fn, every });
    return id;
  };
  return {
    setTimeout: (fn, ms) => add(fn, ms, null),
    setInterval: (fn, ms) => add(fn, ms, ms),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    now: () => now,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every === null) timers.delete(id);
        else timer.at += timer.every;
        timer.fn();
      }
      now = end;
    },
  };
}

// Each mqtt.connect() gives a client the test answers for the broker.
function fakeMqtt() {
  const clients = [];
  return {
    clients,
    connect(url, options) {
      const handlers = {};
      const client = {
        url,
        options,
        connected: false,
        ended: false,
        on(event, fn) {
          (handlers[event] ??= []).push(fn);
        },
        emit(event, ...args) {
          for (const fn of handlers[event] ?? []) fn(...args);
        },
        subscribe() {},
        publish() {},
        end() {
          this.ended = true;
          this.connected = false;
        },
        // What the broker answers.
        accept() {
          this.connected = true;
          this.emit("connect");
        },
        refuse(code = NOT_AUTHORIZED) {
          this.emit("error", Object.assign(new Error(`Connection refused: ${code}`), { code }));
          this.emit("close");
        },
        drop() {
          this.connected = false;
          this.emit("offline");
          this.emit("close");
        },
      };
      clients.push(client);
      return client;
    },
  };
}

// The page's link on the stand-ins; returns what the test drives and reads.
function pageLink() {
  const clock = fakeClock();
  const mqtt = fakeMqtt();
  const { link, shown, sessionStorage } = loadLink({ ...clock, Date: { now: clock.now }, mqtt });
  const login = { url: "ws://boat.local:9001/", username: "remote", password: "secret", topic: "controlship/02" };
  return { clock, mqtt, link, login, shown, sessionStorage, last: () => mqtt.clients.at(-1) };
}

const { LOGIN_RETRY_DELAYS_MS, connackReason } = loadPage().boatPage;
const storedPassword = (page) => page.sessionStorage.getItem("boatd.password");

test("a login taken before and refused on its reconnect is tried again, each wait longer, until the broker takes it", () => {
  const page = pageLink();
  page.link.connect(page.login);
  page.last().accept();
  page.last().drop(); // the broker restarts
  const reconnecting = page.last(); // the library's own reconnect, same client
  for (const [i, delay] of LOGIN_RETRY_DELAYS_MS.slice(0, 2).entries()) {
    const refused = page.last();
    if (i === 0) assert.equal(refused, reconnecting);
    refused.refuse(); // its users half read
    assert.equal(page.link.state(), "unreachable");
    assert.match(page.shown.at(-1).text, new RegExp(`login refused: ${connackReason(NOT_AUTHORIZED)}, trying again`));
    const before = page.mqtt.clients.length;
    page.clock.advance(delay - 1);
    assert.equal(page.mqtt.clients.length, before, "no try before its wait is over");
    page.clock.advance(1);
    assert.equal(page.mqtt.clients.length, before + 1, "tried again after its wait");
    const again = page.last();
    assert.equal(again.options.username, "remote");
    assert.equal(again.options.password, "secret");
    assert.equal(again.options.clientId, page.mqtt.clients[0].options.clientId, "the same client, its presence topic kept");
  }
  page.last().accept();
  assert.equal(page.link.state(), "connected");
  assert.equal(storedPassword(page), "secret");
  // Taken again: a later refusal starts from the first wait.
  page.last().drop();
  page.last().refuse();
  const before = page.mqtt.clients.length;
  page.clock.advance(LOGIN_RETRY_DELAYS_MS[0]);
  assert.equal(page.mqtt.clients.length, before + 1);
});

test("a refusal is final at once for a login never taken, and after the last try for one taken before", async (t) => {
  const cases = [
    { name: "typed, never taken", takenBefore: false, accepted: false, tries: 0 },
    { name: "this tab's login from before a reload", takenBefore: true, accepted: false, tries: LOGIN_RETRY_DELAYS_MS.length },
    { name: "taken, then refused on every try", takenBefore: false, accepted: true, tries: LOGIN_RETRY_DELAYS_MS.length },
  ];
  for (const { name, takenBefore, accepted, tries } of cases) {
    await t.test(name, () => {
      const page = pageLink();
      page.link.connect({ ...page.login, takenBefore });
      if (accepted) {
        page.last().accept();
        page.last().drop();
      }
      const first = page.mqtt.clients.length;
      for (let i = 0; i <= tries; i++) {
        page.last().refuse();
        page.clock.advance(LOGIN_RETRY_DELAYS_MS.at(-1) * 4);
      }
      assert.equal(page.mqtt.clients.length, first + tries, "one client for each try");
      assert.equal(page.link.state(), "refused");
      assert.equal(page.shown.at(-1).text, `login refused: ${connackReason(NOT_AUTHORIZED)}`);
      assert.equal(storedPassword(page), null, "the refused password forgotten");
    });
  }
});

test("signed out while a refused login waits for its next try: no try, not connected", () => {
  const page = pageLink();
  page.link.connect(page.login);
  page.last().accept();
  page.last().drop();
  page.last().refuse();
  const count = page.mqtt.clients.length;
  page.link.disconnect();
  page.clock.advance(LOGIN_RETRY_DELAYS_MS.at(-1) * 4);
  assert.equal(page.mqtt.clients.length, count);
  assert.equal(page.link.state(), "offline");
});

test("a connection given up whose refusal comes late leaves the new link as it is", () => {
  const page = pageLink();
  page.link.connect({ ...page.login, password: "typo" });
  const abandoned = page.last();
  page.link.connect(page.login); // signed in again before the first answer came
  page.last().accept();
  abandoned.refuse();
  assert.equal(page.link.state(), "connected");
  assert.equal(storedPassword(page), "secret");
});
