// The page's link on a cluster's nodes: link.js, as the page runs it, with the
// npm mqtt package against real mosquitto brokers' WebSockets listeners on
// free ports. The first down, the second takes the link; the one linked
// killed, the next does, the list wrapping.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import vm from "node:vm";
import mqtt from "mqtt";
import { loadPage } from "./page.mjs";

const dir = mkdtempSync(join(tmpdir(), "boatd-page-brokers-"));
const children = [];
after(() => {
  for (const child of children) child.kill("SIGKILL");
  rmSync(dir, { recursive: true, force: true });
});

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const listening = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.on("connect", () => socket.end(() => resolve(true)));
    socket.on("error", () => resolve(false));
  });

async function waitFor(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) assert.fail(`not within ${timeoutMs} ms: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// An anonymous mosquitto with a WebSockets listener on port. Beside an MQTT
// listener: mosquitto 2.0.11 with a WebSockets listener alone starts none.
async function startBroker(port) {
  const conf = join(dir, `mosquitto-${port}.conf`);
  writeFileSync(
    conf,
    `persistence false\nallow_anonymous true\nlistener ${await freePort()} 127.0.0.1\n` +
      `listener ${port} 127.0.0.1\nprotocol websockets\n`,
  );
  const child = spawn("mosquitto", ["-c", conf], { stdio: "ignore" });
  children.push(child);
  await waitFor(() => listening(port), 10_000, `mosquitto on ${port}`);
  return child;
}

async function killBroker(child) {
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGKILL");
  await ended;
}

// link.js in the page's scope, with what it touches of the DOM and the badges.
function pageLink() {
  const element = () => ({ textContent: "", classList: { add() {}, remove() {} } });
  const elements = {};
  const storage = () => {
    const values = new Map();
    return {
      getItem: (key) => values.get(key) ?? null,
      setItem: (key, value) => values.set(key, value),
      removeItem: (key) => values.delete(key),
    };
  };
  const context = loadPage({
    localStorage: storage(),
    sessionStorage: storage(),
    mqtt,
    setInterval,
    clearInterval,
    setTimeout,
    clearTimeout,
    document: { getElementById: (id) => (elements[id] ??= element()) },
  });
  vm.runInContext(readFileSync(new URL("../public/link.js", import.meta.url), "utf8"), context, { filename: "link.js" });
  const shown = [];
  const link = context.boatLink.createLink({
    onMessage() {},
    onUp() {},
    onDown() {},
    onState() {},
    onBoatChanged() {},
    badges: { connection: (state, text) => shown.push({ state, text }) },
  });
  return { link, shown, connectedTo: () => (link.isUp() ? shown.at(-1)?.text : null) };
}

test("the page on a cluster's nodes: the first down, the second; the one linked killed, the next, wrapping", async () => {
  const ports = [await freePort(), await freePort()];
  const url = (port) => `ws://127.0.0.1:${port}/mqtt`;
  const second = await startBroker(ports[1]); // the first's port: nothing listens
  const { link, shown, connectedTo } = pageLink();
  try {
    link.connect({ url: `${url(ports[0])}, ${url(ports[1])}`, username: "", password: "", topic: "controlship/02" });
    await waitFor(() => link.isUp(), 20_000, "linked to the second");
    assert.equal(connectedTo(), `connected to 127.0.0.1:${ports[1]}, boat controlship/02`);
    assert.ok(shown.some(({ state }) => state === "unreachable"), "the first was tried and found unreachable first");
    // The first up again, the second killed: the list wraps to the first.
    await startBroker(ports[0]);
    await killBroker(second);
    await waitFor(() => !link.isUp(), 10_000, "the lost link seen");
    await waitFor(() => link.isUp(), 20_000, "linked to the first again");
    assert.equal(connectedTo(), `connected to 127.0.0.1:${ports[0]}, boat controlship/02`);
  } finally {
    link.disconnect();
  }
});
