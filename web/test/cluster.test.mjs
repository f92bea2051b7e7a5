// The page on a three-node nats-server cluster (cluster.mjs), in Debian's
// Chromium: boatd (the GPIO stand-in's build of the package stage) and
// boatsim on it, the page as the package installs it served here, signed in
// with the nodes' WebSockets addresses as a list. A node is killed (SIGKILL):
// the one under the page, then the one under boatd. Environment:
//   BOATD_DIR           the package stage's scratch folder: boatd.conf, the GNSS link
//   BOATD_BUILD         the build with boatd and boatsim
//   BOATD_PAGE_DIR      the page's files
//   BOATD_CLUSTER_PORT  the first of 15 free ports in a row
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, openSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { createCluster } from "./cluster.mjs";
import {
  DEFAULT_TOPIC,
  LEFT_PWM_PIN,
  LEVEL_SCALE,
  centreOf,
  guardContext,
  launchChromium,
  now,
  pwmWrites,
  traceReader,
  waitFor,
} from "./lib.mjs";

const dir = process.env.BOATD_DIR;
const build = process.env.BOATD_BUILD;
const pageDir = process.env.BOATD_PAGE_DIR;
const firstPort = Number(process.env.BOATD_CLUSTER_PORT);
const LEVEL = 50; // the full-stick level's default
// Silent 2 s after the last heartbeat, once the page's own beat came back
// (up to a second more); slack for 2 busy cores.
const SILENT_WITHIN_MS = 8000;
// boatd's link's own bounds, as src/mqttjson.cpp has them.
const linkFact = (name) =>
  Number(
    readFileSync(new URL("../../src/mqttjson.cpp", import.meta.url), "utf8").match(
      new RegExp(`constexpr \\w+ ${name} = (\\d+);`),
    )[1],
  );
// boatd finds its link lost by its heartbeat's echo, then tries the next
// node after its back-off. Until JetStream has new leaders for what the dead
// node led, a live node leaves boatd's connect unanswered (its own 4 s
// request time-outs) and boatd gives it up after its connect wait: a round
// of the list is at most 3 x (the wait + the longest back-off). Two rounds
// (boatd was back after 27 to 41 s on a busy machine).
const BOATD_BACK_WITHIN_MS =
  2 * 3 * (linkFact("kConnectWaitSeconds") + linkFact("kReconnectDelayMaxSeconds")) * 1000;
// The page tries its next node a second after a lost link, each connect
// bounded at 5 s: a round of its two nodes is some 12 s. A live node fails it
// for as long as it fails boatd, for the same reason: JetStream's leaders.
const NEXT_NODE_WITHIN_MS = BOATD_BACK_WITHIN_MS;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };

const children = [];
let cluster;
let server;
let pageUrl;
let browser;
let trace;
const pageErrors = [];
const guards = [];

function start(command, args, name, env = {}) {
  const out = openSync(join(dir, `cluster-${name}.log`), "a");
  const child = spawn(command, args, { cwd: dir, env: { ...process.env, ...env }, stdio: ["ignore", out, out] });
  children.push(child);
  return child;
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

const boatdSaid = () => readFileSync(join(dir, "cluster-boatd.log"), "latin1");
const boatdConnects = () => (boatdSaid().match(/Connected to broker/g) ?? []).length;
const attribute = (page, name) => page.locator("body").getAttribute(`data-${name}`);
// The link's and the boat's states as the page showed them, in order, from a mark on.
const shown = (page, from) => page.evaluate((from) => window.shown.slice(from), from);
const mark = (page) => page.evaluate(() => window.shown.length);
const connectedTo = async (page, node) =>
  (await attribute(page, "connection")) === "connected" &&
  (await page.locator("#connection").textContent()).startsWith(`connected to 127.0.0.1:${node.ws},`);
const loads = new Map(); // page: how often it was loaded

// A page signed in with these nodes' WebSockets addresses.
async function signedIn(nodes) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  guards.push(await guardContext(context, pageErrors));
  await context.addInitScript(() => {
    if (location.protocol !== "http:") return;
    localStorage.getItem("boatd.tiles") ?? localStorage.setItem("boatd.tiles", "");
    window.shown = [];
    addEventListener("DOMContentLoaded", () =>
      new MutationObserver(() => window.shown.push(`${document.body.dataset.connection} ${document.body.dataset.boat}`)).observe(
        document.body,
        { attributeFilter: ["data-connection", "data-boat"] },
      ),
    );
  });
  const page = await context.newPage();
  loads.set(page, 0);
  page.on("framenavigated", (frame) => frame === page.mainFrame() && loads.set(page, loads.get(page) + 1));
  await page.goto(pageUrl);
  await page.locator("#broker-url").fill(nodes.map((n) => n.wsUrl).join(","));
  await page.locator("#username").fill(cluster.users.remote.username);
  await page.locator("#password").fill(cluster.users.remote.password);
  await page.locator("#connect").click();
  await waitFor(() => connectedTo(page, nodes[0]), 10_000, `connected to ${nodes[0].name}`);
  // boatd's heartbeat from n1 reaches the page on another node through the cluster.
  await page.locator('body[data-boat="online"][data-heartbeat="seen"]').waitFor({ timeout: 10_000 });
  return page;
}

before(async () => {
  assert.ok(dir && build && pageDir && firstPort, "set by scripts/test-browser.sh");
  cluster = createCluster({ dir: join(dir, "cluster"), firstPort, topic: DEFAULT_TOPIC });
  const begun = Date.now();
  await cluster.start();
  console.log(`the cluster formed ${Date.now() - begun} ms after its nodes started`);

  // The page's files, as a static web server beside each node would serve them.
  server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^\/+/, "");
    const file = join(pageDir, path || "index.html");
    if (!file.startsWith(pageDir) || !existsSync(file) || !statSync(file).isFile()) return response.writeHead(404).end();
    response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  pageUrl = `http://127.0.0.1:${server.address().port}/`;

  writeFileSync(join(dir, "cluster-gpio.trace"), "");
  rmSync(join(dir, "cluster-gpio.state"), { force: true });
  trace = traceReader(join(dir, "cluster-gpio.trace"));
  start(join(build, "sim/boatsim"), ["--device", join(dir, "gnss"), "--state", join(dir, "cluster-gpio.state")], "sim");
  await waitFor(() => existsSync(join(dir, "gnss")), 5000, "boatsim's GNSS link");
  const { username, password } = cluster.users.boat;
  writeFileSync(
    join(dir, "boatd.conf"),
    `[broker]\nhost = ${cluster.nodes.map((n) => `127.0.0.1:${n.mqtt}`).join(",")}\nusername = ${username}\npassword = ${password}\n`,
    { mode: 0o600 },
  );
  writeFileSync(join(dir, "cluster-boatd.log"), "");
  start(join(build, "boatd"), [], "boatd", {
    GPIO_SIM_TRACE: join(dir, "cluster-gpio.trace"),
    GPIO_SIM_STATE: join(dir, "cluster-gpio.state"),
  });
  await waitFor(() => boatdConnects() > 0, 15_000, "boatd connected to n1, as the boat's user");
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  // boatd first, so that its motors stop; then the boat, the cluster.
  for (const child of children.slice().reverse()) await stop(child);
  await cluster?.stop();
  server?.close();
  trace?.close();
});

// boatd's list is n1, n2, n3: it is on n1. The page's list leaves n1 out, so
// that a node that fails it (its connect too slow) cannot take it to boatd's.
let page; // signed in with n2, n3
let single; // signed in with n2 alone

test("pages signed in with two nodes' addresses and with one node's show the boat, on their first node", async () => {
  const [, n2, n3] = cluster.nodes;
  page = await signedIn([n2, n3]);
  single = await signedIn([n2]);
});

test("the node under the page killed: the page moves to the next node, the boat back without a reload", async () => {
  const [, n2, n3] = cluster.nodes;
  const from = await mark(page);
  const singleFrom = await mark(single);
  const killed = Date.now();
  await cluster.kill(n2);
  await waitFor(async () => (await attribute(page, "connection")) !== "connected", 5000, "the link to n2 seen lost");
  await waitFor(() => connectedTo(page, n3), NEXT_NODE_WITHIN_MS, "connected to n3");
  await page.locator('body[data-boat="online"]').waitFor({ timeout: NEXT_NODE_WITHIN_MS });
  console.log(`n2 killed: the page on n3, the boat online, ${Date.now() - killed} ms after`);
  const states = await shown(page, from);
  assert.equal(loads.get(page), 1, "the page was not loaded again");
  // While it had no node the page did not call the boat online, nor ever offline: no will was published.
  assert.ok(states.some((s) => !s.startsWith("connected") && !s.endsWith(" online")), states.join(" | "));
  assert.ok(!states.some((s) => s.endsWith(" offline")), states.join(" | "));

  // Commands from the page on n3 reach boatd on n1.
  const { x, y } = await centreOf(page.getByRole("button", { name: "Left forward" }));
  await page.mouse.move(x, y);
  const pressed = now();
  await page.mouse.down();
  await waitFor(
    () => pwmWrites(trace.poll(), LEFT_PWM_PIN, pressed).some((l) => l.args[1] === LEVEL * LEVEL_SCALE),
    10_000,
    "the left motor driven from n3",
  );
  const released = now();
  await page.mouse.up();
  await waitFor(() => pwmWrites(trace.poll(), LEFT_PWM_PIN, released).some((l) => l.args[1] === 0), 5000, "stopped");

  // The page with n2 alone has no link, and its boat is not known, until n2 is back.
  const away = await shown(single, singleFrom);
  assert.ok(away.length > 0 && away.every((s) => !s.startsWith("connected ")), away.join(" | "));
  assert.equal(await attribute(single, "boat"), "unknown");
  const restarted = Date.now();
  await cluster.restart(n2);
  await waitFor(() => connectedTo(single, n2), NEXT_NODE_WITHIN_MS, "the page with n2 alone on n2 again");
  await single.locator('body[data-boat="online"]').waitFor({ timeout: NEXT_NODE_WITHIN_MS });
  console.log(`n2 started again: the page with n2 alone online ${Date.now() - restarted} ms after`);
  assert.equal(loads.get(single), 1, "the page with n2 alone was not loaded again");
  const singleStates = await shown(single, singleFrom);
  assert.ok(!singleStates.some((s) => s.endsWith(" offline")), singleStates.join(" | "));
});

test("the node under boatd killed: the page, linked, shows the boat silent, not offline, then back with boatd on the next node", async () => {
  const [n1, n2, n3] = cluster.nodes;
  assert.ok(await connectedTo(page, n3));
  const connects = boatdConnects();
  const said = boatdSaid().length;
  const from = await mark(page);
  const killed = Date.now();
  await cluster.kill(n1);
  await page.locator('body[data-boat="silent"]').waitFor({ timeout: SILENT_WITHIN_MS });
  console.log(`n1 killed: the boat shown silent ${Date.now() - killed} ms after`);
  assert.match(await page.locator("#boat-status").textContent(), /the boat does not answer/);

  // boatd's next node is n2: it goes there, and the page on n3 hears it.
  await waitFor(() => boatdConnects() > connects, BOATD_BACK_WITHIN_MS, "boatd connected again");
  assert.match(boatdSaid().slice(said), new RegExp(`connecting to broker 127\\.0\\.0\\.1:${n2.mqtt}\\n`));
  await page.locator('body[data-boat="online"]').waitFor({ timeout: BOATD_BACK_WITHIN_MS });
  console.log(`n1 killed: boatd on n2, the boat online again ${Date.now() - killed} ms after the kill`);
  // Linked all along until it called the boat silent, and never offline
  // before: the will of boatd's link on n1 died with n1. (After, boatd's
  // link may be lost again on a node stalled while JetStream's leaders move:
  // its will from there is a true offline.)
  const states = await shown(page, from);
  const silent = states.findIndex((s) => s.endsWith(" silent"));
  assert.ok(silent >= 0, states.join(" | "));
  assert.ok(
    states.slice(0, silent + 1).every((s) => s.startsWith("connected ") && !s.endsWith(" offline")),
    states.join(" | "),
  );
  assert.equal(loads.get(page), 1, "the page was not loaded again");
  await cluster.restart(n1);
});

test("no page errors but the tries on the dead node, nothing reached outside this machine", async () => {
  const dead = /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/mqtt' failed: .*ERR_CONNECTION_REFUSED$/;
  assert.deepEqual(
    pageErrors.filter((e) => !dead.test(e)),
    [],
  );
  assert.deepEqual(guards.flat(), []);
});
