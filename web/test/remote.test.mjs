// The page as the boatd-remote package serves it, in Debian's Chromium:
// mosquitto started here from the package's drop-in and ACL (set up by
// scripts/test-browser.sh with paths in a scratch folder and a password file
// of its own), boatd with the GPIO stand-in logged in as the boat's user,
// boatsim as the boat. Environment:
//   BOATD_DIR        the scratch folder: mosquitto.conf, boatd.conf, the GNSS link
//   BOATD_BUILD      the build with boatd and boatsim
//   BOATD_MQTT_PORT, BOATD_WS_PORT  the drop-in's two listeners
//   BOATD_ARTEFACTS  where the screenshots go
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { connect } from "mqtt";
import { boardFacts } from "./page.mjs";
import {
  DEFAULT_TOPIC,
  LEFT_PWM_PIN,
  LEVEL_SCALE,
  RIGHT_PWM_PIN,
  STOPPED_WITHIN_MS,
  centreOf,
  guardContext,
  launchChromium,
  now,
  pwmWrites,
  sleep,
  stopAfter,
  touchScreen,
  traceReader,
  waitFor,
} from "./lib.mjs";

const dir = process.env.BOATD_DIR;
const build = process.env.BOATD_BUILD;
const mqttPort = Number(process.env.BOATD_MQTT_PORT);
const wsPort = Number(process.env.BOATD_WS_PORT);
const artefacts = process.env.BOATD_ARTEFACTS ?? "artefacts";
const pageUrl = `http://127.0.0.1:${wsPort}/`;
const REMOTE = { username: "remote", password: "remote-Pa55" };
const TOPIC = DEFAULT_TOPIC;
const LEFT_PIN_1 = boardFacts().kLeftPin1;
const STATUS_TOPIC = `${TOPIC}/status`;
const LEVEL = 50; // the full-stick level's default
// boatd takes commands from 5 s after its start; a restarted broker is found
// again within libmosquitto's reconnect delay and the page's 1 s.
const COMMANDS_TAKEN_WITHIN_MS = 20_000;
const RECONNECT_WITHIN_MS = 30_000;
const FIX_WITHIN_MS = 20_000;
// A 1 x 1 PNG: the map's tiles.
const TILE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

const children = [];
let broker;
let boatdOut;
let trace;
let browser;
const pageErrors = [];
const guards = []; // each context's requests to outside addresses

function start(command, args, name, env = {}) {
  const out = openSync(join(dir, `${name}.log`), "a");
  const child = spawn(command, args, { cwd: dir, env: { ...process.env, ...env }, stdio: ["ignore", out, out] });
  children.push(child);
  return child;
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

const listening = (port) =>
  new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });

async function startBroker() {
  broker = start("mosquitto", ["-c", join(dir, "mosquitto.conf")], "broker");
  await waitFor(async () => (await listening(mqttPort)) && listening(wsPort), 10_000, "mosquitto listening");
}

// A client of the test's own on the MQTT listener; resolves once connected.
function client(credentials, clientId) {
  return new Promise((resolve, reject) => {
    const link = connect(`mqtt://127.0.0.1:${mqttPort}`, { ...credentials, clientId, reconnectPeriod: 0 });
    link.once("connect", () => resolve(link));
    link.once("error", reject);
  });
}

const boatdConnects = () => (readFileSync(join(dir, "boatd.log"), "latin1").match(/Connected to broker/g) ?? []).length;

// Commands from a test client at level 1 until boatd takes them: its quiet period is over.
async function untilBoatdTakesCommands() {
  const remote = await client(REMOTE, "test-ready");
  const from = now();
  const command = JSON.stringify({
    head: { message_type: 3 },
    body: { pwm_ctrl_req: { data: [{ mode: 2, val: 1 }] } },
  });
  await waitFor(
    async () => {
      await remote.publishAsync(TOPIC, command);
      return pwmWrites(trace.poll(), RIGHT_PWM_PIN, from).some((l) => l.args[1] === LEVEL_SCALE);
    },
    COMMANDS_TAKEN_WITHIN_MS,
    "boatd taking commands",
  );
  await remote.endAsync();
  const sent = now();
  await waitFor(() => pwmWrites(trace.poll(), RIGHT_PWM_PIN, sent).some((l) => l.args[1] === 0), 5000, "stopped");
}

async function newPage(options) {
  const context = await browser.newContext(options);
  guards.push(await guardContext(context, pageErrors));
  // No map tiles unless a test sets them: the default ones are outside addresses.
  await context.addInitScript(() => {
    if (location.protocol === "http:") localStorage.getItem("boatd.tiles") ?? localStorage.setItem("boatd.tiles", "");
  });
  const page = await context.newPage();
  await page.goto(pageUrl);
  return page;
}

async function logIn(page, credentials) {
  await page.locator("#username").fill(credentials.username);
  await page.locator("#password").fill(credentials.password);
  await page.locator("#connect").click();
}

const trackPoints = async (page) => Number(await page.locator("body").getAttribute("data-track-points"));

// The pin's writes at the page's level between from and to: the motor driven.
function driven(lines, pin, from, to) {
  return pwmWrites(lines, pin, from, to).filter((l) => l.args[1] === LEVEL * LEVEL_SCALE);
}

before(async () => {
  assert.ok(dir && build && mqttPort && wsPort, "set by scripts/test-browser.sh");
  writeFileSync(join(dir, "gpio.trace"), "");
  rmSync(join(dir, "gpio.state"), { force: true }); // an old run's pins would drive this boat
  trace = traceReader(join(dir, "gpio.trace"));
  await startBroker();
  start(join(build, "sim/boatsim"), ["--device", join(dir, "gnss"), "--state", join(dir, "gpio.state")], "sim");
  await waitFor(() => existsSync(join(dir, "gnss")), 5000, "boatsim's GNSS link");
  writeFileSync(join(dir, "boatd.log"), "");
  start(join(build, "boatd"), [], "boatd", {
    GPIO_SIM_TRACE: join(dir, "gpio.trace"),
    GPIO_SIM_STATE: join(dir, "gpio.state"),
  });
  await waitFor(() => boatdConnects() > 0, 15_000, "boatd connected, as the boat's user");
  await untilBoatdTakesCommands();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  // boatd first, so that its motors stop; then the boat and the broker.
  for (const child of children.slice().reverse()) await stop(child);
  trace?.close();
});

// A desktop context whose page's run.json is answered only once release() is called.
async function contextWithRunJsonHeld() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  guards.push(await guardContext(context, pageErrors));
  await context.addInitScript(() => location.protocol === "http:" && localStorage.setItem("boatd.tiles", ""));
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await context.route("**/run.json", async (route) => {
    await held;
    await route.continue();
  });
  return { context, release };
}

test("a wrong password is refused with the broker's reason; nothing is sent, nothing kept", async () => {
  const spy = await client(REMOTE, "test-spy");
  const seen = [];
  spy.on("message", (topic, payload) => seen.push(`${topic} ${payload}`));
  await spy.subscribeAsync(`${TOPIC}/#`);

  // The page's facts of the run (run.json) held back until the broker has
  // refused: a start that ends after the login must leave its outcome shown.
  const { context, release } = await contextWithRunJsonHeld();
  const page = await context.newPage();
  await page.goto(pageUrl);
  await logIn(page, { username: "remote", password: "wrong-password" });
  await page.locator('body[data-connection="refused"]').waitFor({ timeout: 10_000 });
  release();
  await page.locator('body[data-started="yes"]').waitFor({ timeout: 10_000 });
  assert.equal(await page.locator("body").getAttribute("data-connection"), "refused", "the start left the refusal shown");
  assert.match(await page.locator("#login-error").textContent(), /refused the login: not authorized/);
  assert.match(await page.locator("#connection").textContent(), /login refused: not authorized/);
  // No control can be pressed without a link.
  assert.equal(await page.getByRole("button", { name: "Left forward" }).isDisabled(), true);
  await page.locator("#pin-high").click();
  assert.equal(await page.locator("#pin-sent").textContent(), "not sent: no link to the broker");

  // Everything before the marker has reached the spy by the time the marker has.
  await spy.publishAsync(TOPIC, "marker", { qos: 1 });
  await waitFor(() => seen.includes(`${TOPIC} marker`), 5000, "the marker");
  // boatd's position texts and heartbeats come and go; a command from the page has a head.
  assert.deepEqual(seen.filter((message) => message.includes('"head"')), [], "no command");
  const kept = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }, document.cookie]));
  assert.ok(!kept.includes("wrong-password"), kept);
  await spy.endAsync();
  await page.context().close();
});

test("run.json answered while the password is typed: each word stays in its field, and the login is taken", async () => {
  // Playwright's fill, as a pilot's typing, goes to the field with the focus:
  // the page's start, coming after run.json, once took it to the user name
  // field, and the broker refused "remote" followed by the password.
  const { context, release } = await contextWithRunJsonHeld();
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.locator("#username").fill(REMOTE.username);
  await page.locator("#password").focus();
  release();
  await page.locator('body[data-started="yes"]').waitFor({ timeout: 10_000 });
  await page.keyboard.insertText(REMOTE.password);
  assert.equal(await page.locator("#username").inputValue(), REMOTE.username);
  assert.equal(await page.locator("#password").inputValue(), REMOTE.password);
  await page.locator("#connect").click();
  await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
  await page.context().close();
});

let desktop;

test("the remote user logs in and drives the motor; the password stays in the tab", async () => {
  desktop = await newPage({ viewport: { width: 1280, height: 900 } });
  assert.equal(await desktop.locator("#broker-url").inputValue(), `ws://127.0.0.1:${wsPort}/mqtt`);
  await logIn(desktop, REMOTE);
  await desktop.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });

  const button = desktop.getByRole("button", { name: "Left forward" });
  const box = await button.boundingBox();
  await desktop.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const pressed = now();
  await desktop.mouse.down();
  await waitFor(() => driven(trace.poll(), LEFT_PWM_PIN, pressed).length > 0, 5000, "the left motor driven");
  const released = now();
  await desktop.mouse.up();
  await waitFor(() => pwmWrites(trace.poll(), LEFT_PWM_PIN, released).some((l) => l.args[1] === 0), 5000, "stopped");

  const kept = await desktop.evaluate(() => [
    JSON.stringify({ ...localStorage }),
    sessionStorage.getItem("boatd.password"),
    document.cookie,
  ]);
  assert.ok(!kept[0].includes(REMOTE.password), `not in localStorage: ${kept[0]}`);
  assert.equal(kept[1], REMOTE.password, "kept for the tab's life");
  assert.equal(kept[2], "", "no cookie");
});

test("boatd's own status and address reach the page; the remote user cannot write the status", async () => {
  // Published retained by boatd as the boat's user: the ACL lets it write both.
  await desktop.locator("#boat-status", { hasText: "boat online" }).waitFor({ timeout: 5000 });
  await waitFor(
    async () => (await desktop.locator("#address").getAttribute("title"))?.startsWith("kept by the broker"),
    5000,
    "the address from its topic",
  );
  assert.match(await desktop.locator("#address").textContent(), /^\d{1,3}(\.\d{1,3}){3}$|^\(empty/);

  // The ACL: the broker takes the remote user's status publish and drops it.
  const remote = await client(REMOTE, "test-remote");
  await remote.publishAsync(STATUS_TOPIC, "offline", { qos: 1, retain: true });
  await remote.endAsync();
  const reader = await client(REMOTE, "test-reader");
  const retained = new Promise((resolve) => reader.once("message", (_topic, payload) => resolve(String(payload))));
  await reader.subscribeAsync(STATUS_TOPIC);
  assert.equal(await retained, "online", "boatd's own status stands");
  await reader.endAsync();
  assert.equal(await desktop.locator("#boat-status").textContent(), "boat online");
});

test("each page's presence on a topic of its own: the page beats there, and no client writes another's", async () => {
  const reader = await client(REMOTE, "test-presence-reader");
  const heard = []; // [topic, text]
  reader.on("message", (topic, payload) => heard.push([topic, String(payload)]));
  await reader.subscribeAsync(`${TOPIC}/remote/+`, { qos: 1 });
  // The signed-in page beats once a second on its own topic.
  await waitFor(() => heard.filter(([, text]) => text === "online").length >= 2, 5000, "the page's beats");
  const pageTopics = new Set(heard.map(([topic]) => topic));
  assert.equal(pageTopics.size, 1, [...pageTopics].join(", "));
  // Another client, in order: the page's topic (dropped by the ACL), then its own (taken).
  const forger = await client(REMOTE, "test-forger");
  await forger.publishAsync([...pageTopics][0], "done", { qos: 1 });
  await forger.publishAsync(`${TOPIC}/remote/test-forger`, "online", { qos: 1 });
  await waitFor(() => heard.some(([topic]) => topic === `${TOPIC}/remote/test-forger`), 5000, "its own presence");
  assert.ok(!heard.some(([, text]) => text === "done"), "a client spoke for another page");
  await forger.endAsync();
  await reader.endAsync();
});

test("the track on a map with tiles served here, and on the grid when no tile comes", async () => {
  let tiles = 0;
  const server = createServer((_request, response) => {
    tiles += 1;
    response.writeHead(200, { "content-type": "image/png", "access-control-allow-origin": "*" });
    response.end(TILE);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const tileUrl = `http://127.0.0.1:${server.address().port}/{z}/{x}/{y}.png`;
  await desktop.locator("summary", { hasText: "Map tiles" }).click();
  await desktop.locator("#tile-url").fill(tileUrl);
  await desktop.locator("#tiles button").click();
  await desktop.locator('body[data-track-view="map"]').waitFor({ timeout: FIX_WITHIN_MS });
  assert.ok(tiles > 0);
  await waitFor(async () => (await trackPoints(desktop)) >= 1, FIX_WITHIN_MS, "a point");
  assert.match(await desktop.locator(".leaflet-control-attribution").textContent(), /OpenStreetMap contributors/);
  mkdirSync(artefacts, { recursive: true });
  await desktop.screenshot({ path: join(artefacts, "remote-desktop-map.png"), fullPage: true });

  // Tiles that cannot be reached: the grid, with the track on it.
  await new Promise((resolve) => server.close(resolve));
  const grid = await newPage({ viewport: { width: 1280, height: 900 } });
  await grid.evaluate((url) => localStorage.setItem("boatd.tiles", url), tileUrl);
  const failed = new Promise((resolve) =>
    grid.on("requestfailed", (request) => request.url().startsWith(tileUrl.split("{")[0]) && resolve()),
  );
  await grid.reload();
  await logIn(grid, REMOTE);
  await failed;
  await waitFor(async () => (await trackPoints(grid)) >= 1, FIX_WITHIN_MS, "a point");
  assert.equal(await grid.locator("body").getAttribute("data-track-view"), "grid");
  assert.ok(await grid.locator("#track").isVisible());
  assert.match(await grid.locator("#track-scale").textContent(), /^grid \d+ m/);
  // The failed tile loads are the only console errors the grid page may show.
  for (let i = pageErrors.length - 1; i >= 0; i--) {
    if (/Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(pageErrors[i])) pageErrors.splice(i, 1);
  }
  await grid.context().close();
});

// ---- a phone: touch, 390 x 844, the sticks at their defaults

let phone;
let touch;

// A thumb on a stick, pushed full forward: the full-stick level, 50 at first.
const FULL_FORWARD_PX = 60;
async function thumb(id, side) {
  const { x, y } = await centreOf(phone.locator(`#pad-${side}`));
  await touch.down(id, x, y);
  await touch.move(id, x, y - FULL_FORWARD_PX);
}

test("on a phone: no sideways scrolling from 360 px, every control at least 48 px, the stick owns its touches", async () => {
  const viewport = { width: 390, height: 844 };
  phone = await newPage({ viewport, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  touch = await touchScreen(phone);
  await logIn(phone, REMOTE);
  await phone.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
  assert.equal(await phone.locator("body").getAttribute("data-panel"), "closed", "signed in: the drive screen");
  for (const width of [360, 390]) {
    await phone.setViewportSize({ width, height: 844 });
    const sizes = await phone.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      small: [...document.querySelectorAll("button, input, select, summary, .pad")]
        .filter((e) => e.getClientRects().length > 0 && !e.closest(".leaflet-container"))
        .map((e) => [e.id || e.textContent.trim(), e.getBoundingClientRect()])
        .filter(([, box]) => box.width < 48 || box.height < 48)
        .map(([name, box]) => `${name} ${box.width}x${box.height}`),
    }));
    assert.ok(sizes.scroll <= width, `${sizes.scroll} px wide at ${width}`);
    assert.deepEqual(sizes.small, [], `at ${width} px`);
  }
  // A long press: no menu, no selection, no scrolling.
  const prevented = await phone.evaluate(() => {
    const pad = document.getElementById("pad-right");
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    pad.dispatchEvent(menu);
    return [menu.defaultPrevented, getComputedStyle(pad).userSelect, getComputedStyle(pad).touchAction];
  });
  assert.deepEqual(prevented, [true, "none", "none"]);
});

test("on a phone: the stick drives both motors while held, the screen on, and stops them at once", async () => {
  const pressed = now();
  await thumb(1, "right");
  await waitFor(
    () => driven(trace.poll(), LEFT_PWM_PIN, pressed).length > 0 && driven(trace.lines, RIGHT_PWM_PIN, pressed).length > 0,
    5000,
    "both motors driven",
  );
  const first = driven(trace.lines, LEFT_PWM_PIN, pressed)[0];
  await phone.locator('body[data-screen-lock="on"]').waitFor({ timeout: 1000 }); // the screen stays on
  assert.match(await phone.locator("#sending").textContent(), /driving left forward 50, right forward 50/);
  await phone.screenshot({ path: join(artefacts, "remote-phone.png") }); // held, the boat online
  await sleep(1500); // held on: the page must keep the drive window open
  const released = now();
  await touch.up(1);
  const stop = await waitFor(() => stopAfter(trace.poll(), LEFT_PWM_PIN, LEFT_PIN_1, released), 5000, "stopped");
  const held = pwmWrites(trace.lines, LEFT_PWM_PIN, first.ns, released);
  assert.deepEqual([...new Set(held.map((l) => l.args[1]))], [LEVEL * LEVEL_SCALE], "driven without a gap while held");
  console.log(`phone: left PWM 0 ${stop.releaseToStopMs.toFixed(0)} ms after the thumb lifted, ${stop.ticks} ticks after boatd took the zero command`);
  assert.ok(stop.releaseToStopMs < STOPPED_WITHIN_MS, `still driven ${stop.releaseToStopMs} ms after`);
  assert.ok(stop.ticks <= 3, `${stop.ticks} ticks at the old level after the zero command`);
  await phone.locator('body[data-screen-lock="off"]').waitFor({ timeout: 1000 });
  await phone.locator('body[data-driving="no"]').waitFor({ timeout: 1000 });
});

test("on a phone: the broker gone under a held thumb stops sending; back, only a new press drives", async () => {
  // Tank: a stick for each motor.
  await phone.locator("#panel-toggle").click();
  await phone.getByLabel("Tank", { exact: false }).check();
  await phone.locator("#panel-toggle").click();
  await thumb(1, "left");
  const held = now();
  await waitFor(() => driven(trace.poll(), LEFT_PWM_PIN, held).length > 0, 5000, "the left motor driven");
  const connects = boatdConnects();
  await stop(broker);
  await phone.locator('body[data-connection="unreachable"]').waitFor({ timeout: 10_000 });
  assert.match(await phone.locator("#connection").textContent(), /broker unreachable/);
  assert.equal(await phone.locator("#sending").textContent(), "not driving: no link to the broker");
  assert.equal(await phone.locator("body").getAttribute("data-driving"), "no");

  await startBroker();
  await phone.locator('body[data-connection="connected"]').waitFor({ timeout: RECONNECT_WITHIN_MS });
  await waitFor(() => boatdConnects() > connects, RECONNECT_WITHIN_MS, "boatd connected again");
  // The pages' tries while the broker was away are the only console errors they may show.
  for (let i = pageErrors.length - 1; i >= 0; i--) {
    if (/^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/mqtt' failed: .*ERR_CONNECTION_REFUSED$/.test(pageErrors[i])) {
      pageErrors.splice(i, 1);
    }
  }
  // The first thumb is still down and moves. A second, new press drives its
  // motor; all the while the left one stays still.
  const left = await centreOf(phone.locator("#pad-left"));
  await touch.move(1, left.x, left.y - FULL_FORWARD_PX - 5);
  const fresh = now();
  await thumb(2, "right");
  await waitFor(() => driven(trace.poll(), RIGHT_PWM_PIN, fresh).length > 0, 5000, "the right motor driven");
  await sleep(500);
  const seen = now();
  assert.equal(driven(trace.poll(), LEFT_PWM_PIN, fresh, seen).length, 0, "the left motor not driven again");
  assert.match(await phone.locator("#sending").textContent(), /^driving right forward 50/);
  await touch.up(2);
  await touch.up(1);

  const anew = now();
  await thumb(3, "left");
  await waitFor(() => driven(trace.poll(), LEFT_PWM_PIN, anew).length > 0, 5000, "pressed anew, the left motor driven");
  await touch.up(3);
  await phone.locator("#panel-toggle").click();
  await phone.screenshot({ path: join(artefacts, "remote-phone-panel.png"), fullPage: true });
});

test("boatd stopped: the page says boat offline, and the broker is still there", async () => {
  await stop(children.find((child) => child.spawnargs[0].endsWith("/boatd")));
  await desktop.locator("#boat-status", { hasText: "boat offline" }).waitFor({ timeout: 10_000 });
  assert.match(await desktop.locator("#connection").textContent(), /^connected to/);
  await phone.locator("#boat-status", { hasText: "boat offline" }).waitFor({ timeout: 10_000 });
});

test("no page errors, nothing reached outside this machine", async () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(guards.flat(), []);
});
