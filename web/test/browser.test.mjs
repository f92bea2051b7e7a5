// The remote-control page in Debian's Chromium, headless, against the running
// simulation (scripts/test-browser.sh starts it with scripts/run.sh):
//   BOATD_PAGE_URL    the page, as the run command printed it
//   BOATD_GPIO_TRACE  the GPIO stand-in's trace of the boatd behind it
//   BOATD_ARTEFACTS   where the screenshots and the saved track go
//   BOATD_PILOT_MAX_S the run's max_s of the pilot (run.sh --pilot max_s=...)
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { connect } from "mqtt";
import { boardFacts } from "./page.mjs";
import {
  DEFAULT_TOPIC,
  LEFT_PWM_PIN,
  LEVEL_SCALE,
  RIGHT_PWM_PIN,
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
  writesAt,
} from "./lib.mjs";

const pageUrl = process.env.BOATD_PAGE_URL;
const tracePath = process.env.BOATD_GPIO_TRACE;
const artefacts = process.env.BOATD_ARTEFACTS ?? "artefacts";
const pilotMaxS = Number(process.env.BOATD_PILOT_MAX_S);
const board = boardFacts();
// boatd takes commands from 5 s after its start and publishes a position every 3 s.
const COMMANDS_TAKEN_WITHIN_MS = 20_000;
const POSITION_MOVES_WITHIN_MS = 30_000;
// The sticks' settings of these tests: linear, so that the levels are plain.
const FULL = 100;
const STICKS = { "boatd.deadZone": "0.1", "boatd.response": "0", "boatd.fullLevel": String(FULL) };
let TRAVEL_PX; // the stick's full travel on the screen, as the page has it
// A stop at once is the worker's next tick or so after boatd takes the zero
// command; the drive window would be 200 ticks.
const STOP_TICKS = 3;
// Boats' topics on which only these tests publish, beside the run's boatd and
// its own positions: what the page shows there is what the test sent.
const TEST_BOAT = "controlship/90"; // its position topic
const TEXTS_BOAT = "controlship/91"; // an older boatd's: the bare NMEA texts only
const TILE = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

let browser;
let trace;
let spy;
let tiles;
let tileUrl;
const outside = [];
const pageErrors = [];
const figures = [];

const pwm = (level) => Math.min(board.kPwmRange, Math.abs(level) * LEVEL_SCALE);

// A page of its own: its viewport, touch or not, the sticks' settings, the tiles.
async function open(options, storage = {}) {
  const context = await browser.newContext(options);
  outside.push(await guardContext(context, pageErrors));
  await context.addInitScript((entries) => {
    if (location.protocol !== "http:" || sessionStorage.getItem("test.seeded")) return; // a reload keeps what the page changed
    sessionStorage.setItem("test.seeded", "1");
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, { "boatd.tiles": "", ...STICKS, ...storage });
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
  TRAVEL_PX = await page.evaluate(() => boatStickpad.TRAVEL_PX);
  return page;
}

// Both motors driven at these levels (signed) from a time on.
function drivenAt(from, left, right) {
  const lines = trace.poll();
  return writesAt(lines, LEFT_PWM_PIN, pwm(left), from).length > 0 && writesAt(lines, RIGHT_PWM_PIN, pwm(right), from).length > 0;
}

// The motors driven stopped after released, each within a few ticks of its zero command.
async function stoppedAtOnce(released, what, motors = ["left", "right"]) {
  const pins = { left: [LEFT_PWM_PIN, board.kLeftPin1], right: [RIGHT_PWM_PIN, board.kRightPin1] };
  const stops = await waitFor(() => {
    const lines = trace.poll();
    const found = motors.map((motor) => [motor, stopAfter(lines, ...pins[motor], released)]);
    return found.every(([, stop]) => stop) && Object.fromEntries(found);
  }, 5000, `PWM 0 after ${what}`);
  for (const [motor, stop] of Object.entries(stops)) {
    figures.push(
      `${what}, ${motor} motor: PWM 0 ${stop.ticks} ticks (${stop.takenToStopMs.toFixed(1)} ms) after boatd took the ` +
        `zero command, ${stop.releaseToStopMs.toFixed(0)} ms after the release (drive window ${board.kDriveWindowTicks} ms)`,
    );
    assert.ok(stop.ticks <= STOP_TICKS, `${what}, ${motor}: ${stop.ticks} ticks at the old level after the zero command`);
  }
  return stops;
}

// A page takes what comes on its boat's topics, all subscribed at once: a probe
// on the command topic until its log shows it.
async function subscribed(page, topic) {
  const probe = `probe ${topic}`;
  await waitFor(
    async () => {
      await spy.publishAsync(topic, probe, { qos: 1 });
      return (await page.locator("#log li", { hasText: probe }).count()) > 0;
    },
    5000,
    `the page subscribed to ${topic}`,
  );
}

// Signed in anew, to another boat's topic.
async function signIn(page, topic) {
  await page.getByRole("button", { name: "Disconnect" }).click();
  await page.locator("#topic").fill(topic);
  await page.getByRole("button", { name: "Connect" }).click();
  await page.locator("#connection", { hasText: `boat ${topic}` }).waitFor({ timeout: 10_000 });
}

// The track as the page saves it, read back by the browser's own XML parser.
async function savedGpx(page) {
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save as GPX" }).click()]);
  const path = join(artefacts, download.suggestedFilename());
  await download.saveAs(path);
  const parsed = await page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, "application/xml");
    if (doc.getElementsByTagName("parsererror").length > 0) return null;
    const root = doc.documentElement;
    return {
      root: [root.localName, root.namespaceURI, root.getAttribute("version")],
      points: [...doc.getElementsByTagNameNS(root.namespaceURI, "trkpt")].map((p) => [
        Number(p.getAttribute("lat")),
        Number(p.getAttribute("lon")),
        p.getElementsByTagNameNS(root.namespaceURI, "time")[0]?.textContent,
      ]),
    };
  }, readFileSync(path, "utf8"));
  assert.ok(parsed, "well-formed XML");
  return { file: download.suggestedFilename(), ...parsed };
}

before(async () => {
  assert.ok(pageUrl && tracePath, "BOATD_PAGE_URL and BOATD_GPIO_TRACE are set by scripts/test-browser.sh");
  assert.ok(pilotMaxS > 0, "BOATD_PILOT_MAX_S is set by scripts/test-browser.sh");
  trace = traceReader(tracePath);
  spy = await new Promise((resolve, reject) => {
    const link = connect(new URL("mqtt", pageUrl.replace(/^http/, "ws")).href, { clientId: "test-spy", reconnectPeriod: 0 });
    link.once("connect", () => resolve(link));
    link.once("error", reject);
  });
  // Commands at level 1 until boatd takes them: its quiet period is over.
  const from = now();
  const command = JSON.stringify({ head: { message_type: 3 }, body: { pwm_ctrl_req: { data: [{ mode: 2, val: 1 }] } } });
  await waitFor(
    async () => {
      await spy.publishAsync(DEFAULT_TOPIC, command);
      return writesAt(trace.poll(), RIGHT_PWM_PIN, LEVEL_SCALE, from).length > 0;
    },
    COMMANDS_TAKEN_WITHIN_MS,
    "boatd taking commands",
  );
  const sent = now();
  await waitFor(() => writesAt(trace.poll(), RIGHT_PWM_PIN, 0, sent).length > 0, 5000, "stopped");
  tiles = createServer((_request, response) => {
    response.writeHead(200, { "content-type": "image/png", "access-control-allow-origin": "*" });
    response.end(TILE);
  });
  await new Promise((resolve) => tiles.listen(0, "127.0.0.1", resolve));
  tileUrl = `http://127.0.0.1:${tiles.address().port}/{z}/{x}/{y}.png`;
  browser = await launchChromium();
  mkdirSync(artefacts, { recursive: true });
});

after(async () => {
  for (const line of figures) console.log(line);
  await browser?.close();
  await new Promise((resolve) => (tiles ? tiles.close(resolve) : resolve()));
  await spy?.endAsync();
  trace?.close();
});

// ---- a desktop: the buttons and keys, kept for keyboard and accessibility

let desktop;

test("desktop: the address boatd published, the connection, the facts of the board", async () => {
  desktop = await open({ viewport: { width: 1280, height: 900 } });
  assert.match(await desktop.locator("#connection").textContent(), /^connected to/);
  const address = await waitFor(async () => {
    const text = await desktop.locator("#address").textContent();
    return text !== "not seen yet" && text;
  }, 10_000, "the address");
  assert.match(address, /^\d{1,3}(\.\d{1,3}){3}$|^\(empty/);
  assert.match(await desktop.locator("#pin-sent").textContent(), new RegExp(`PWM ${board.kLeftPwmPin};.*PWM ${board.kRightPwmPin}\\.`));
  assert.equal(await desktop.locator("#full-level-text").textContent(), `full stick: PWM ${FULL * LEVEL_SCALE} of ${board.kPwmRange}`);
});

test("desktop: with both motors forward (arrow up) the position shown moves north; key up stops both at once", async () => {
  // boatd's own positions, from its position topic in signed degrees.
  await desktop.locator('body[data-position="topic"]').waitFor({ timeout: 15_000 });
  const shown = async () => ({
    latitude: Number.parseFloat(await desktop.locator("#latitude").textContent()),
    speed: Number.parseFloat(await desktop.locator("#speed").textContent()),
  });
  const start = await shown();
  const pressed = now();
  await desktop.keyboard.down("ArrowUp");
  // A fix at a speed only this drive gives: nothing has driven the boat before.
  const moved = await waitFor(async () => {
    const position = await shown();
    return position.speed >= 1 && position;
  }, POSITION_MOVES_WITHIN_MS, "a fix under way at 1 m/s");
  assert.ok(drivenAt(pressed, FULL, FULL), "both driven at the full-stick level");
  const released = now();
  await desktop.keyboard.up("ArrowUp");
  await stoppedAtOnce(released, "arrow key let go");
  // The simulated boat starts at rest heading north. This comes before the
  // button test: after its push on one motor, where the boat still turning and
  // coasting went depended on the machine's pace (seen once on a busy
  // machine: the position shown not moving north).
  assert.ok(moved.latitude > start.latitude, `${moved.latitude} north of ${start.latitude}`);
  assert.ok(Math.abs(moved.latitude - 53.564) < 0.01, `decimal degrees ${moved.latitude}`);
  assert.ok(Number(await desktop.locator("body").getAttribute("data-track-points")) >= 2);
});

test("desktop: a button held drives its motor at the full-stick level without a gap; let go, it stops at once", async () => {
  const button = desktop.getByRole("button", { name: "Left forward" });
  const { x, y } = await centreOf(button);
  await desktop.mouse.move(x, y);
  const pressed = now();
  await desktop.mouse.down();
  const first = await waitFor(() => writesAt(trace.poll(), LEFT_PWM_PIN, pwm(FULL), pressed)[0], 5000, "the left motor driven");
  await sleep(1000); // held on: the page must keep the drive window open
  const released = now();
  await desktop.mouse.up();
  const { left } = await waitFor(() => {
    const stop = stopAfter(trace.poll(), LEFT_PWM_PIN, board.kLeftPin1, released);
    return stop && { left: stop };
  }, 5000, "the left motor stopped");
  figures.push(`button let go: left PWM 0 ${left.ticks} ticks after the zero command, ${left.releaseToStopMs.toFixed(0)} ms after the release`);
  assert.ok(left.ticks <= STOP_TICKS, `${left.ticks} ticks`);
  const held = pwmWrites(trace.lines, LEFT_PWM_PIN, first.ns, released);
  assert.deepEqual([...new Set(held.map((l) => l.args[1]))], [pwm(FULL)], "driven without a gap while held");
  assert.deepEqual(writesAt(trace.lines, RIGHT_PWM_PIN, pwm(FULL), pressed), [], "the right motor is never driven");
  assert.equal(await desktop.locator("#sending").textContent(), "not driving");
});

test("desktop: a pin command drives the pin", async () => {
  const from = now();
  await desktop.locator("#pin").fill("3");
  await desktop.getByRole("button", { name: "High" }).click();
  await waitFor(
    () => trace.poll().find((l) => l.ns >= from && l.operation === "digitalWrite" && l.args[0] === 3 && l.args[1] === 1),
    5000,
    "digitalWrite 3 1",
  );
});

// ---- a phone, 390 x 844, touch: the sticks

let phone;
let fingers;

const padCentre = async (side) => centreOf(phone.locator(`#pad-${side}`));
const levelsShown = async () => phone.locator("body").getAttribute("data-levels");

test("phone: a thumb half-way forward on the stick drives both motors at half the full-stick level", async () => {
  phone = await open({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  fingers = await touchScreen(phone);
  const { x, y } = await padCentre("right");
  const from = now();
  await fingers.down(1, x, y);
  // Half of the travel past the dead zone: 0.1 + 0.45 of the stick's reach.
  await fingers.move(1, x, y - 0.55 * TRAVEL_PX);
  await waitFor(() => drivenAt(from, FULL / 2, FULL / 2), 5000, `both PWM pins at ${pwm(FULL / 2)}`);
  assert.equal(await levelsShown(), `${FULL / 2} ${FULL / 2}`);

  // Forward and right: the left motor above the right.
  const right = now();
  await fingers.move(1, x + 0.6 * TRAVEL_PX, y - 0.8 * TRAVEL_PX);
  await waitFor(() => drivenAt(right, FULL, 14), 5000, "the left motor at full, the right at 14");
  const released = now();
  await fingers.up(1);
  await stoppedAtOnce(released, "stick let go");
  assert.equal(await levelsShown(), "0 0");
});

test("phone: a touch that starts on the map while a stick is held moves neither the stick nor the boat nor the map", async () => {
  await phone.evaluate((url) => localStorage.setItem("boatd.tiles", url), tileUrl);
  await phone.reload();
  await phone.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
  await phone.locator('body[data-track-view="map"]').waitFor({ timeout: 10_000 });
  // The map set on the boat's first point before it is looked at.
  await waitFor(async () => Number(await phone.locator("body").getAttribute("data-track-points")) >= 1, 10_000, "a point");
  await sleep(500);
  fingers = await touchScreen(phone);
  const pane = () => phone.locator(".leaflet-map-pane").evaluate((e) => `${e.style.transform} ${e.style.left} ${e.style.top}`);
  const zoom = () => phone.locator(".leaflet-proxy").evaluate((e) => e.style.transform);
  const before = [await pane(), await zoom()];

  const { x, y } = await padCentre("right");
  await fingers.down(1, x, y);
  await fingers.move(1, x, y - 0.55 * TRAVEL_PX);
  const held = now();
  await waitFor(() => drivenAt(held, FULL / 2, FULL / 2), 5000, "driven half-way");
  // The stick's own thumb sweeping far across the map: the map stays.
  const map = await centreOf(phone.locator("#map"));
  await fingers.move(1, map.x, map.y);
  await fingers.move(1, x, y - 0.55 * TRAVEL_PX);
  const back = now();
  await waitFor(() => drivenAt(back, FULL / 2, FULL / 2), 5000, "driven half-way again");
  // A second finger on the map, dragged and pinched with the stick's thumb.
  const during = now();
  await fingers.down(2, map.x, map.y);
  for (const step of [40, 80, 120]) await fingers.move(2, map.x + step, map.y + step);
  await sleep(300); // the map's own animation frame, had it moved
  assert.deepEqual([await pane(), await zoom()], before, "the map neither panned nor zoomed");
  await fingers.up(2);
  await sleep(200);
  assert.equal(await levelsShown(), `${FULL / 2} ${FULL / 2}`, "the stick where the thumb holds it");
  const lines = trace.poll();
  const values = new Set(pwmWrites(lines, LEFT_PWM_PIN, during).concat(pwmWrites(lines, RIGHT_PWM_PIN, during)).map((l) => l.args[1]));
  assert.deepEqual([...values], [pwm(FULL / 2)], "the boat driven as before, nothing else");
  const released = now();
  await fingers.up(1);
  await stoppedAtOnce(released, "stick let go beside a map touch");

  // A finger that began on the map pans it; the stick and the boat stay still.
  const panned = now();
  await fingers.down(3, map.x, map.y);
  await fingers.move(3, map.x - 60, map.y - 60);
  await fingers.move(3, (await padCentre("right")).x, (await padCentre("right")).y);
  await fingers.up(3);
  await waitFor(async () => (await pane()) !== before[0], 2000, "the map panned by its own touch");
  assert.equal(await levelsShown(), "0 0");
  assert.deepEqual(writesAt(trace.poll(), LEFT_PWM_PIN, pwm(FULL / 2), panned), [], "not driven by a map touch");
});

test("phone: the page hidden while a stick is held stops both motors at once", async () => {
  const { x, y } = await padCentre("right");
  const from = now();
  await fingers.down(1, x, y);
  await fingers.move(1, x, y - TRAVEL_PX);
  await waitFor(() => drivenAt(from, FULL, FULL), 5000, "driven at full");
  const hidden = now();
  await phone.evaluate(() => {
    Object.defineProperty(document, "hidden", { value: true, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await stoppedAtOnce(hidden, "page hidden");
  assert.equal(await levelsShown(), "0 0");
  await fingers.move(1, x, y - 0.5 * TRAVEL_PX); // the thumb still down: nothing drives again
  await fingers.up(1);
  await phone.evaluate(() => {
    delete document.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await sleep(300);
  assert.deepEqual(writesAt(trace.poll(), LEFT_PWM_PIN, pwm(FULL / 2), hidden), []);
});

test("phone, tank: two thumbs drive the motors apart, one let go stops its motor alone", async () => {
  await phone.evaluate(() => localStorage.setItem("boatd.tiles", ""));
  await phone.locator("#panel-toggle").click();
  await phone.getByLabel("Tank", { exact: false }).check();
  assert.equal(await phone.evaluate(() => localStorage.getItem("boatd.sticks")), "tank", "remembered");
  await phone.locator("#panel-toggle").click();
  await phone.locator('body[data-layout="tank"]').waitFor({ timeout: 1000 });
  const left = await padCentre("left");
  const right = await padCentre("right");
  const from = now();
  await fingers.down(1, left.x, left.y);
  await fingers.down(2, right.x, right.y);
  await fingers.move(1, left.x, left.y - TRAVEL_PX);
  await fingers.move(2, right.x, right.y + 0.55 * TRAVEL_PX);
  await waitFor(() => drivenAt(from, FULL, -FULL / 2), 5000, "left forward at full, right back at half");
  assert.equal(await levelsShown(), `${FULL} ${-FULL / 2}`);
  // The right motor back: boatd set its direction pins the other way round.
  const lines = trace.poll();
  const direction = lines.findLast((l) => l.operation === "digitalWrite" && l.args[0] === board.kRightPin1);
  assert.equal(direction.args[1], 0, "right motor back");

  const releasedLeft = now();
  await fingers.up(1);
  await stoppedAtOnce(releasedLeft, "tank: one thumb let go", ["left"]);
  await sleep(300);
  const after = now();
  await waitFor(() => writesAt(trace.poll(), RIGHT_PWM_PIN, pwm(FULL / 2), after).length > 0, 2000, "the right motor still driven");
  const released = now();
  await fingers.up(2);
  await stoppedAtOnce(released, "tank: the second thumb let go", ["right"]);
});

test("phone: the drive fits one screen in portrait, landscape and from 360 px, controls at least 48 px", async () => {
  for (const [layout, viewports] of [["tank", [[390, 844], [844, 390], [360, 640]]], ["arcade", [[390, 844], [844, 390], [360, 640]]]]) {
    await phone.evaluate((value) => localStorage.setItem("boatd.sticks", value), layout);
    await phone.reload();
    await phone.locator(`body[data-layout="${layout}"]`).waitFor({ timeout: 5000 });
    for (const [width, height] of viewports) {
      await phone.setViewportSize({ width, height });
      for (const panel of ["closed", "open"]) {
        if ((await phone.locator("body").getAttribute("data-panel")) !== panel) await phone.locator("#panel-toggle").click();
        const shown = await phone.evaluate(() => {
          const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
          const inView = (e) => {
            const box = e.getBoundingClientRect();
            return box.left >= 0 && box.top >= 0 && box.right <= innerWidth + 0.5 && box.bottom <= innerHeight + 0.5;
          };
          const target = (e) => (e.type === "radio" ? e.closest("label") : e);
          const controls = [...document.querySelectorAll("button, input, select, summary, .pad")].filter(visible);
          return {
            scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
            small: controls
              .filter((e) => !e.closest(".leaflet-container"))
              .map((e) => [e.id || e.textContent.trim() || e.name, target(e).getBoundingClientRect()])
              .filter(([, box]) => box.width < 48 || box.height < 48)
              .map(([name, box]) => `${name} ${box.width}x${box.height}`),
            driving: ["connection", "boat-status", "panel-toggle", "map", "track", "pad-left", "pad-right", "sending"]
              .map((id) => document.getElementById(id))
              .filter((e) => visible(e) && !inView(e))
              .map((e) => e.id),
            pads: [...document.querySelectorAll(".pad")].filter(visible).length,
            view: document.querySelector(".track-view").getBoundingClientRect().height,
          };
        });
        const where = `${layout} ${width}x${height}, panel ${panel}`;
        assert.deepEqual(shown.scroll, [width, height], `${where}: nothing to scroll`);
        assert.deepEqual(shown.small, [], where);
        if (panel === "closed") {
          assert.deepEqual(shown.driving, [], `${where}: all in view`);
          assert.equal(shown.pads, layout === "tank" ? 2 : 1, where);
          assert.ok(shown.view >= 100, `${where}: the map ${shown.view} px high`);
        }
      }
      if ((await phone.locator("body").getAttribute("data-panel")) === "open") await phone.locator("#panel-toggle").click();
    }
  }
  await phone.setViewportSize({ width: 390, height: 844 });
});

// ---- a gamepad, through a stand-in for navigator.getGamepads

test("gamepad: a deflection drives, the centre stops at once, so does the gamepad gone", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  outside.push(await guardContext(context, pageErrors));
  await context.addInitScript((entries) => {
    if (location.protocol !== "http:") return;
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    // Headless Chromium has no gamepad of its own: the test's, in slot 0.
    const slots = [null, null, null, null];
    window.testGamepads = slots;
    Object.defineProperty(Navigator.prototype, "getGamepads", { value: () => slots.slice(), configurable: true });
  }, { "boatd.tiles": "", ...STICKS });
  const pad = await context.newPage();
  await pad.goto(pageUrl);
  await pad.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
  const axes = (values) =>
    pad.evaluate((a) => {
      window.testGamepads[0] = { id: "Test pad (STANDARD GAMEPAD)", index: 0, connected: true, mapping: "standard", axes: a, buttons: [] };
    }, values);
  await axes([0, 0, 0, 0]);
  await pad.evaluate(() => window.dispatchEvent(new Event("gamepadconnected")));
  await pad.locator('body[data-gamepad="yes"]').waitFor({ timeout: 2000 });
  assert.match(await pad.locator("#gamepad").textContent(), /Test pad/);
  await sleep(200);
  assert.equal(await pad.locator("body").getAttribute("data-driving"), "no", "at the centre nothing drives");

  let from = now();
  await axes([0, -0.55, 0, 0]); // the left stick half-way forward: y is down on a gamepad
  await waitFor(() => drivenAt(from, FULL / 2, FULL / 2), 5000, "driven half-way");
  let released = now();
  await axes([0.02, -0.05, 0, 0]); // back inside the dead zone
  await stoppedAtOnce(released, "gamepad stick centred");

  from = now();
  await axes([1, 0, 0, 0]); // full right: on the spot
  await waitFor(() => drivenAt(from, FULL, -FULL), 5000, "turning on the spot");
  released = now();
  await pad.evaluate(() => (window.testGamepads[0] = null)); // gone, even before its event
  await stoppedAtOnce(released, "gamepad gone");
  await pad.locator('body[data-gamepad="no"]').waitFor({ timeout: 2000 });
  await context.close();
});

// ---- the position topic, the track and GPX

test("no position topic: the NMEA texts in the hemispheres chosen; the position topic, once it comes, takes over", async () => {
  const page = await open({ viewport: { width: 1280, height: 900 }, acceptDownloads: true }, { "boatd.topic": TEXTS_BOAT });
  await subscribed(page, TEXTS_BOAT);
  assert.equal(await page.locator("body").getAttribute("data-position"), "texts");
  // Two fixes off Sydney as an older boatd publishes them: the latitude text, then the longitude text.
  for (const text of ["3351.40800", "15112.91800", "3351.46800", "15112.97800"]) await spy.publishAsync(TEXTS_BOAT, text, { qos: 1 });
  await waitFor(async () => (await page.locator("#latitude-text").textContent()) === "3351.46800", 5000, "the second fix");
  assert.equal(await page.locator("#longitude-text").textContent(), "15112.97800");
  // The run's hemispheres at first, north and east.
  assert.equal(await page.locator("#latitude").textContent(), "33.857800°");
  assert.equal(await page.locator("#longitude").textContent(), "151.216300°");
  assert.equal(await page.locator("body").getAttribute("data-track-points"), "2");
  assert.match(await page.locator("#position-source").textContent(), /NMEA texts/);

  // South chosen: the position shown and the whole track.
  await page.locator("#lat-hemisphere").selectOption("S");
  assert.equal(await page.locator("#latitude").textContent(), "-33.857800°");
  assert.deepEqual(
    (await savedGpx(page)).points.map(([lat, lon]) => [lat, lon]),
    [[-33.8568, 151.2153], [-33.8578, 151.2163]],
  );

  // Signed degrees from the position topic: no hemisphere to choose, the texts' points gone.
  const fix = { latitude: -33.8579, longitude: 151.2164, time: "2026-12-24T01:00:00Z", speed: 1.5, course: 90, talker: "GN" };
  await spy.publishAsync(`${TEXTS_BOAT}/position`, JSON.stringify(fix), { qos: 1 });
  await page.locator('body[data-position="topic"]').waitFor({ timeout: 5000 });
  assert.equal(await page.locator("#hemispheres").isVisible(), false);
  assert.equal(await page.locator("body").getAttribute("data-track-points"), "1");
  assert.equal(await page.locator("#latitude").textContent(), "-33.857900°");
  await page.context().close();
});

test("position topic: signed degrees, speed and course shown, no hemisphere to choose; the track saved as GPX", async () => {
  const page = await open({ viewport: { width: 1280, height: 900 }, acceptDownloads: true }, { "boatd.topic": TEST_BOAT });
  await subscribed(page, TEST_BOAT);
  const start = Date.UTC(2026, 11, 24, 1, 0, 0);
  const fixes = Array.from({ length: 6 }, (_, i) => ({
    latitude: -33.8568 - i * 0.0001,
    longitude: 151.2153 + i * 0.0001,
    time: new Date(start + i * 1000).toISOString(),
    speed: 2 + i / 10,
    course: 135,
    talker: "GN",
  }));
  for (const fix of fixes) await spy.publishAsync(`${TEST_BOAT}/position`, JSON.stringify(fix), { qos: 1 });
  await page.locator('body[data-position="topic"]').waitFor({ timeout: 5000 });
  await waitFor(async () => (await page.locator("body").getAttribute("data-track-points")) === String(fixes.length), 5000, "6 points");
  assert.equal(await page.locator("#latitude").textContent(), "-33.857300°");
  assert.equal(await page.locator("#longitude").textContent(), "151.215800°");
  assert.equal(await page.locator("#speed").textContent(), "2.5 m/s (4.9 kn)");
  assert.equal(await page.locator("#course").textContent(), "135°");
  assert.match(await page.locator("#position-source").textContent(), /position topic, GN/);
  assert.equal(await page.locator("#hemispheres").isVisible(), false);

  // boatd's NMEA texts beside the topic add nothing to the track.
  await spy.publishAsync(TEST_BOAT, "5333.84000");
  await spy.publishAsync(TEST_BOAT, "01000.42000");
  await spy.publishAsync(TEST_BOAT, "marker");
  await page.locator("#log li", { hasText: "marker" }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator("body").getAttribute("data-track-points"), String(fixes.length));

  const gpx = await savedGpx(page);
  assert.match(gpx.file, /^boatd-track-2026-12-24T0100Z\.gpx$/);
  assert.deepEqual(gpx.root, ["gpx", "http://www.topografix.com/GPX/1/1", "1.1"]);
  assert.deepEqual(
    gpx.points,
    fixes.map((f) => [Number(f.latitude.toFixed(7)), Number(f.longitude.toFixed(7)), new Date(f.time).toISOString()]),
  );
  await page.context().close();
});

test("200,000 fixes: the track stays bounded, the page draws the newest and still drives", async () => {
  const page = await open({ viewport: { width: 1280, height: 900 } }, { "boatd.topic": TEST_BOAT });
  await subscribed(page, TEST_BOAT);
  const total = 200_000;
  // The broker queues at most 1000 messages for a client that falls behind and
  // drops the rest: a batch well under that, the next one once the page has it all.
  const batch = 500;
  const fix = (i) =>
    JSON.stringify({ latitude: -33.8 - (i % 5000) * 1e-5, longitude: 151.2 + i * 1e-7, time: new Date(Date.UTC(2026, 11, 1) + i * 1000).toISOString(), speed: 1 });
  // The page's frames while the fixes pour in: the longest wait between two.
  await page.evaluate(() => {
    window.testFrames = { last: performance.now(), longest: 0 };
    const frame = (t) => {
      window.testFrames.longest = Math.max(window.testFrames.longest, t - window.testFrames.last);
      window.testFrames.last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const started = Date.now();
  for (let sent = 0; sent < total; sent += batch) {
    for (let i = sent; i < sent + batch; i++) spy.publish(`${TEST_BOAT}/position`, fix(i));
    await waitFor(
      async () => Number(await page.locator("body").getAttribute("data-fixes")) >= sent + batch,
      60_000,
      `the page taking fixes (${sent + batch} sent)`,
    );
  }
  const last = -33.8 - ((total - 1) % 5000) * 1e-5;
  await waitFor(async () => (await page.locator("#latitude").textContent()) === `${last.toFixed(6)}°`, 60_000, "the newest fix shown");
  const seconds = (Date.now() - started) / 1000;
  const points = Number(await page.locator("body").getAttribute("data-track-points"));
  const fixesTaken = Number(await page.locator("body").getAttribute("data-fixes"));
  const longest = await page.evaluate(() => window.testFrames.longest);
  figures.push(`200,000 fixes in ${seconds.toFixed(1)} s: ${fixesTaken} taken, ${points} points kept, longest frame gap ${longest.toFixed(0)} ms`);
  assert.ok(points > 1 && points <= 4000, `${points} points`);
  // Still drawing: the canvas shows the track, not the empty text.
  assert.match(await page.locator("#track-scale").textContent(), /^grid \d+ m, \d+ points/);
  // Still driving, signed in to the run's boat.
  await signIn(page, DEFAULT_TOPIC);
  const from = now();
  await page.keyboard.down("ArrowUp");
  await waitFor(() => drivenAt(from, FULL, FULL), 5000, "driven after the fixes");
  const released = now();
  await page.keyboard.up("ArrowUp");
  await stoppedAtOnce(released, "after 200,000 fixes, arrow key let go");
  await page.context().close();
});

// ---- screenshots for the docs, with the simulation running

test("screenshots: portrait, landscape and desktop while driving", async () => {
  // One page, so that the track grows from shot to shot: forward and to the right, a wide turn.
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true }, { "boatd.sticks": "arcade" });
  const screen = await touchScreen(page);
  for (const [name, viewport, points] of [
    ["remote-portrait", { width: 390, height: 844 }, 4],
    ["remote-landscape", { width: 844, height: 390 }, 6],
    ["remote-desktop", { width: 1280, height: 800 }, 8],
  ]) {
    await page.setViewportSize(viewport);
    const { x, y } = await centreOf(page.locator("#pad-right"));
    await screen.down(1, x, y);
    await screen.move(1, x + 0.3 * TRAVEL_PX, y - 0.8 * TRAVEL_PX);
    await page.locator('body[data-driving="yes"]').waitFor({ timeout: 2000 });
    await waitFor(async () => Number(await page.locator("body").getAttribute("data-track-points")) >= points, 40_000, `${points} points`);
    await page.screenshot({ path: join(artefacts, `${name}.png`) });
    const released = now();
    await screen.up(1);
    await stoppedAtOnce(released, `${name}: stick let go`);
  }
  await page.context().close();
});

test("another boat's topic: the page commands it there and shows its status, not the run's boat", async () => {
  const OTHER = "controlship/03";
  const commands = [];
  const listener = (topic, payload) => String(payload).startsWith('{"head"') && commands.push(topic);
  spy.on("message", listener);
  await spy.subscribeAsync("controlship/#");
  // The run's boatd keeps "online" on controlship/02/status; the other boat is said to be offline.
  await spy.publishAsync(`${OTHER}/status`, "offline", { qos: 1, retain: true });
  try {
    await signIn(desktop, OTHER);
    await desktop.locator('body[data-boat="offline"]').waitFor({ timeout: 10_000 });
    assert.equal(await desktop.locator("#address").textContent(), "not seen yet", "the run boat's address is forgotten");
    assert.equal(await desktop.locator("body").getAttribute("data-track-points"), "0");
    const { x, y } = await centreOf(desktop.getByRole("button", { name: "Left forward" }));
    await desktop.mouse.move(x, y);
    await desktop.mouse.down();
    await waitFor(() => commands.filter((t) => t === OTHER).length >= 5, 5000, `5 commands on ${OTHER}`);
    await desktop.mouse.up();
    await sleep(300); // the zero commands after the release
    assert.deepEqual([...new Set(commands)], [OTHER], "every command went to the boat's own topic");
  } finally {
    spy.off("message", listener);
    await spy.publishAsync(`${OTHER}/status`, "", { qos: 1, retain: true });
    await signIn(desktop, DEFAULT_TOPIC);
  }
  await desktop.locator('body[data-boat="online"]').waitFor({ timeout: 10_000 });
});

// ---- whether the boat answers: its heartbeat

// What boatd publishes once a second on TOPIC/heartbeat.
const heartbeatOf = (count) => JSON.stringify({ count, uptime_s: count, left: 0, right: 0 });
// The page finds a boat silent SILENT_AFTER_MS after its last heartbeat, by
// its own timer; the heartbeat's way to it and the locator's polling come on
// top, a few ms on loopback, up to this much on a busy machine.
const SILENT_SLACK_MS = 1000;
// Silent is shown only once the page's own beat came back after the boat's
// next heartbeat was due: at most one beat (a second) after the heartbeat was
// due, which is this much after the silence's own timer.
const ECHO_WAIT_MS = 1000 - (2000 - 1500);
const BACK_WITHIN_MS = 1000; // the next heartbeat brings it back at once

// Commands the page sends on a topic, as the broker passes them on.
function commandsOn(topic) {
  const seen = [];
  const listener = (on, payload) => on === topic && String(payload).startsWith('{"head"') && seen.push(JSON.parse(payload));
  spy.on("message", listener);
  return { seen, end: () => spy.off("message", listener) };
}

// Everything the page sent before now has reached the spy: a marker of the
// spy's own on the same topic, in order behind them at the broker.
async function settled(page, topic) {
  const probe = `marker ${Date.now()}`;
  await spy.publishAsync(topic, probe, { qos: 1 });
  await page.locator("#log li", { hasText: probe }).waitFor({ state: "attached", timeout: 5000 });
}

const motorCommands = (seen) => seen.filter((m) => m.head.message_type === 3);
const driving = (seen) => motorCommands(seen).filter((m) => m.body.pwm_ctrl_req.data.some((e) => e.val !== 0));

test("a silent boat: silent 2 s after its last heartbeat, a stick press sends nothing; back at the next heartbeat", async () => {
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true }, { "boatd.topic": TEST_BOAT, "boatd.sticks": "arcade" });
  await spy.subscribeAsync(`${TEST_BOAT}/#`);
  await spy.subscribeAsync(TEST_BOAT);
  await subscribed(page, TEST_BOAT);
  const silentAfterMs = await page.evaluate(() => boatLiveness.SILENT_AFTER_MS);
  const screen = await touchScreen(page);
  const commands = commandsOn(TEST_BOAT);
  try {
    let count = 0;
    const beat = () => spy.publishAsync(`${TEST_BOAT}/heartbeat`, heartbeatOf(++count));
    await beat();
    await page.locator('body[data-boat="online"]').waitFor({ timeout: 5000 });
    for (let i = 0; i < 3; i++) {
      await sleep(1000); // the boat's pace
      await beat();
    }
    const last = Date.now();
    await page.locator('body[data-boat="silent"]').waitFor({ timeout: silentAfterMs + 5000 });
    const silent = Date.now() - last;
    figures.push(`heartbeats stopped: the page said silent ${silent} ms after the last one (its bound ${silentAfterMs} ms)`);
    assert.ok(silent >= silentAfterMs - 50 && silent <= silentAfterMs + ECHO_WAIT_MS + SILENT_SLACK_MS, `silent after ${silent} ms`);
    assert.match(await page.locator("#boat-status").textContent(), /the boat does not answer/);

    const { x, y } = await centreOf(page.locator("#pad-right"));
    await screen.down(1, x, y);
    await screen.move(1, x, y - TRAVEL_PX);
    assert.equal(await page.locator("#sending").textContent(), "not driving: the boat does not answer");
    await settled(page, TEST_BOAT);
    assert.deepEqual(commands.seen, [], "nothing sent to a silent boat");

    await beat();
    const back = Date.now();
    await page.locator('body[data-boat="online"]').waitFor({ timeout: BACK_WITHIN_MS + SILENT_SLACK_MS });
    figures.push(`a heartbeat again: the page said online ${Date.now() - back} ms after it`);
    assert.ok(Date.now() - back <= BACK_WITHIN_MS, `back after ${Date.now() - back} ms`);
    // The thumb pressed while silent drives nothing; a new one does.
    await screen.move(1, x, y - TRAVEL_PX - 5);
    await settled(page, TEST_BOAT);
    assert.deepEqual(commands.seen, [], "the thumb of the silence drives nothing");
    await screen.up(1);
    await beat();
    await screen.down(2, x, y);
    await screen.move(2, x, y - TRAVEL_PX);
    await waitFor(() => driving(commands.seen).length > 0, 5000, "a new touch drives");
    await screen.up(2);
  } finally {
    commands.end();
    await page.context().close();
  }
});

test("boatd frozen (SIGSTOP): shown silent within 2 s, the stick sends nothing; SIGCONT: back within 1 s of its next heartbeat", async (t) => {
  const beats = [];
  const listener = (topic) => topic === `${DEFAULT_TOPIC}/heartbeat` && beats.push(Date.now());
  spy.on("message", listener);
  await spy.subscribeAsync(`${DEFAULT_TOPIC}/heartbeat`);
  let pid;
  let frozen = false;
  try {
    const first = Date.now();
    await waitFor(() => beats.length >= 2 || Date.now() - first > 3000, 5000, "heartbeats, or none in 3 s");
    if (beats.length < 2) {
      t.skip("this boatd publishes no heartbeat");
      return;
    }
    pid = Number(readFileSync(process.env.BOATD_PID_FILE, "utf8"));
    assert.ok(pid > 1, "boatd's pid, from the run command");
    const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true }, { "boatd.sticks": "arcade" });
    const silentAfterMs = await page.evaluate(() => boatLiveness.SILENT_AFTER_MS);
    // The page has seen the boat's heartbeat: the boat's silence means something to it.
    await page.locator('body[data-boat="online"][data-heartbeat="seen"]').waitFor({ timeout: 5000 });
    const commands = commandsOn(DEFAULT_TOPIC);
    process.kill(pid, "SIGSTOP");
    frozen = true;
    const stoppedAt = Date.now();
    await page.locator('body[data-boat="silent"]').waitFor({ timeout: silentAfterMs + 5000 });
    const lastBeat = beats.at(-1);
    const silent = Date.now() - lastBeat;
    figures.push(`boatd frozen: the page said silent ${silent} ms after its last heartbeat, ${Date.now() - stoppedAt} ms after SIGSTOP`);
    assert.ok(silent <= silentAfterMs + ECHO_WAIT_MS + SILENT_SLACK_MS, `silent ${silent} ms after the last heartbeat`);
    const screen = await touchScreen(page);
    const { x, y } = await centreOf(page.locator("#pad-right"));
    await screen.down(1, x, y);
    await screen.move(1, x, y - TRAVEL_PX);
    assert.equal(await page.locator("#sending").textContent(), "not driving: the boat does not answer");
    await screen.up(1);
    await settled(page, DEFAULT_TOPIC);
    assert.deepEqual(commands.seen, [], "nothing sent to a frozen boat");
    commands.end();

    const count = beats.length;
    process.kill(pid, "SIGCONT");
    frozen = false;
    await waitFor(() => beats.length > count, 10_000, "boatd's next heartbeat");
    const beatAt = beats[count];
    await page.locator('body[data-boat="online"]').waitFor({ timeout: BACK_WITHIN_MS + SILENT_SLACK_MS });
    figures.push(`boatd thawed: the page said online ${Date.now() - beatAt} ms after its next heartbeat`);
    assert.ok(Date.now() - beatAt <= BACK_WITHIN_MS, `back ${Date.now() - beatAt} ms after the heartbeat`);
    await page.context().close();
  } finally {
    if (frozen) process.kill(pid, "SIGCONT");
    spy.off("message", listener);
  }
});

// The phone's network gone (Chromium's offline switch): its own beat no longer
// comes back from the broker, and the page says it is this phone's link, not
// the boat, with what the boat does about it; the link is made again once the
// network is back.
test("phone offline: 'this phone has no link' within 5 s, never the boat silent; connected again once online", async () => {
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true }, { "boatd.sticks": "arcade" });
  const context = page.context();
  try {
    await page.locator('body[data-boat="online"][data-heartbeat="seen"]').waitFor({ timeout: 5000 });
    // The boat's link-loss action, from its retained pilot state.
    await page
      .locator("#link-loss", { hasText: /^if the link is lost for \d+(\.\d+)? s/ })
      .waitFor({ state: "attached", timeout: 5000 });
    const action = (await page.locator("#link-loss").textContent()).split(": ")[1];
    assert.ok(["goes home", "holds station", "stops the pilot's run"].includes(action), `the panel's action: ${action}`);
    await page.evaluate(() => {
      window.boatStates = [];
      new MutationObserver(() => window.boatStates.push(document.body.dataset.boat)).observe(document.body, {
        attributes: true,
        attributeFilter: ["data-boat"],
      });
    });

    const errorsBefore = pageErrors.length;
    await context.setOffline(true);
    const offlineAt = Date.now();
    await page.locator('body[data-connection="nolink"]').waitFor({ timeout: 5000 });
    figures.push(`phone offline: the page said it had no link ${Date.now() - offlineAt} ms after`);
    const badge = await page.locator("#connection").textContent();
    assert.match(badge, new RegExp(`^this phone has no link: the boat ${action} after \\d`), badge);
    assert.equal(await page.locator("#connection").getAttribute("data-short"), "no link");
    assert.ok(!(await page.evaluate(() => window.boatStates)).includes("silent"), "the phone's loss is not the boat's silence");
    assert.equal(await page.locator("#sending").textContent(), "not driving: no link to the broker");
    // Still lost while the network stays gone: the library tries again each
    // second, and its failed attempts say the phone's loss too.
    await sleep(2500);
    assert.equal(await page.locator("body").getAttribute("data-connection"), "nolink");
    assert.ok(!(await page.evaluate(() => window.boatStates)).includes("silent"), "the boat never shown silent");

    await context.setOffline(false);
    const onlineAt = Date.now();
    await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
    await page.locator('body[data-boat="online"]').waitFor({ timeout: 5000 });
    figures.push(`phone online again: connected and the boat online ${Date.now() - onlineAt} ms after`);
    // Chromium's own words for each attempt to connect while offline: the switch's, not the page's.
    const offline = pageErrors.splice(errorsBefore).filter((text) => !text.includes("net::ERR_INTERNET_DISCONNECTED"));
    assert.deepEqual(offline, [], "no other error while offline");
  } finally {
    await context.close();
  }
});

// ---- the screen under the thumbs

test("phone: the screen turned under a held thumb stops both motors at once; only a new touch drives", async () => {
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true }, { "boatd.sticks": "arcade" });
  await spy.subscribeAsync(DEFAULT_TOPIC);
  const screen = await touchScreen(page);
  const { x, y } = await centreOf(page.locator("#pad-right"));
  const from = now();
  await screen.down(1, x, y);
  await screen.move(1, x, y - TRAVEL_PX);
  await waitFor(() => drivenAt(from, FULL, FULL), 5000, "full ahead");
  const commands = commandsOn(DEFAULT_TOPIC);
  try {
    const turned = now();
    await page.setViewportSize({ width: 844, height: 390 });
    await stoppedAtOnce(turned, "the screen turned");
    // The thumb, still down, slides to the new stick's centre and on: nothing drives.
    const centre = await centreOf(page.locator("#pad-right"));
    await screen.move(1, centre.x, centre.y);
    await screen.move(1, centre.x + TRAVEL_PX, centre.y);
    assert.equal(await page.locator("body").getAttribute("data-driving"), "no");
    await settled(page, DEFAULT_TOPIC);
    // The drive up to the turn, then its zero commands, and nothing after them.
    const sent = motorCommands(commands.seen).map((m) => m.body.pwm_ctrl_req.data.every((e) => e.val === 0));
    const firstZero = sent.indexOf(true);
    assert.ok(firstZero >= 0 && sent.slice(firstZero).every(Boolean), JSON.stringify(commands.seen));
    await screen.up(1);

    const fresh = now();
    await screen.down(2, centre.x, centre.y);
    await screen.move(2, centre.x, centre.y - TRAVEL_PX);
    await waitFor(() => drivenAt(fresh, FULL, FULL), 5000, "a new touch drives");
    const released = now();
    await screen.up(2);
    await stoppedAtOnce(released, "after the turn, a new touch let go");
  } finally {
    commands.end();
    await page.context().close();
  }
});

test("phone: a pinch on the status line or on the bar zooms nothing", async () => {
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 });
  const session = await page.context().newCDPSession(page);
  const touches = (type, points) => session.send("Input.dispatchTouchEvent", { type, touchPoints: points });
  for (const selector of [".readout", ".bar h1"]) {
    // Two fingers 20 px apart, spread to 340: a pinch that zooms a page 5 times where it may.
    const { x, y } = await centreOf(page.locator(selector));
    const apart = (d) => [{ id: 1, x: x - d, y }, { id: 2, x: x + d, y }];
    await touches("touchStart", apart(10));
    for (let d = 18; d <= 170; d += 8) await touches("touchMove", apart(d));
    await touches("touchEnd", []);
    // The touches' end has reached the page once a frame has been drawn after it.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await page.evaluate(() => visualViewport.scale), 1, `pinched on ${selector}`);
  }
  await page.context().close();
});

test("phone: the badges' short words from 360 px, both whole on a tap", async () => {
  const page = await open({ viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true });
  const cut = () =>
    page.evaluate(() =>
      ["connection", "boat-status"].filter((id) => {
        const badge = document.getElementById(id);
        return badge.scrollWidth > badge.clientWidth + 1;
      }),
    );
  assert.deepEqual(await cut(), [], "nothing cut off");
  assert.equal(await page.locator("#connection").getAttribute("data-short"), "connected");
  await page.locator("#connection").tap();
  await page.locator('body[data-badges="whole"]').waitFor({ timeout: 2000 });
  assert.deepEqual(await cut(), [], "the whole texts, wrapped");
  assert.match(await page.locator("#connection").textContent(), /^connected to 127\.0\.0\.1:\d+, boat controlship\/02$/);
  await page.locator("#connection").tap();
  await page.locator('body[data-badges="short"]').waitFor({ timeout: 2000 });
  await page.context().close();
});

// ---- the map: home, the boat's heading, the scale, following, the boat's own track

// Fixes eastwards from a start, 2 m apart, at 1.5 m/s on course 90.
function eastwards(start, n) {
  return Array.from({ length: n }, (_, i) =>
    JSON.stringify({ latitude: start.latitude, longitude: start.longitude + i * 3e-5, speed: 1.5, course: 90, talker: "GN" }),
  );
}

// The pilot's state as boatd publishes it while idle: its home alone.
const idlePilot = (home) => JSON.stringify({ mode: "off", target: null, home, distance_m: null, bearing: null, reason: "", route: [] });

test("map: home as the pilot has it, with the distance and bearing to it, the boat an arrow, a scale bar on grid and tiles", async () => {
  const start = { latitude: 53.564, longitude: 10.007 };
  for (const [storage, view] of [[{}, "grid"], [{ "boatd.tiles": tileUrl }, "map"]]) {
    const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true }, { "boatd.topic": TEST_BOAT, ...storage });
    await subscribed(page, TEST_BOAT);
    for (const fix of eastwards(start, 5)) await spy.publishAsync(`${TEST_BOAT}/position`, fix, { qos: 1 });
    await waitFor(async () => (await page.locator("body").getAttribute("data-track-points")) === "5", 5000, "5 points");
    await page.locator(`body[data-track-view="${view}"]`).waitFor({ timeout: 5000 });
    assert.equal(await page.locator("body").getAttribute("data-boat-mark"), "arrow", view);
    // Until the pilot says where home is, the page guesses none: not its own first fix.
    assert.equal(await page.locator("#home-readout").textContent(), "home not known", view);
    assert.equal(await page.locator("#home-where").textContent(), "home not known", view);
    await spy.publishAsync(`${TEST_BOAT}/pilot`, idlePilot(start), { qos: 1 });
    // 4 × 3e-5° of longitude at 53.564° N: 7.9 m east of home, which lies west.
    await page.locator("#home-readout", { hasText: /^home 8 m at 270°$/ }).waitFor({ timeout: 5000 });
    assert.match(await page.locator("#home-where").textContent(), /53\.564000°, 10\.007000° \(the pilot's\)/);
    if (view === "grid") {
      assert.match(await page.locator("body").getAttribute("data-grid-scale"), /^\d+ m \d+(\.\d)? px$/);
      assert.equal(await page.locator(".leaflet-control-zoom").count(), 0, "no map, no map controls");
    } else {
      await page.locator(".leaflet-control-scale").waitFor({ timeout: 5000 });
      await page.locator(".boat-mark path").waitFor({ timeout: 5000 });
      for (const button of await page.locator(".leaflet-control-zoom a").all()) {
        const box = await button.boundingBox();
        assert.ok(box.width >= 48 && box.height >= 48, `zoom button ${box.width}x${box.height}`);
      }
      // A pan by hand turns following off; the switch turns it on again.
      assert.equal(await page.locator("body").getAttribute("data-follow"), "on");
      const map = await centreOf(page.locator("#map"));
      const screen = await touchScreen(page);
      await screen.down(1, map.x, map.y + 40);
      for (let i = 1; i <= 5; i++) await screen.move(1, map.x - i * 20, map.y + 40);
      await screen.up(1);
      await page.locator('body[data-follow="off"]').waitFor({ timeout: 2000 });
      await page.locator("#follow").tap();
      await page.locator('body[data-follow="on"]').waitFor({ timeout: 2000 });
      // A long press on the tiles (the map's contextmenu) asks to go there; Cancel sends nothing.
      await page.locator("#map").click({ button: "right", position: { x: 60, y: 200 } });
      await page.locator("#confirm", { hasText: "drives itself to 53.56" }).waitFor({ timeout: 2000 });
      await page.getByRole("button", { name: "Cancel" }).tap();
      assert.equal(await page.locator("#confirm").isVisible(), false);
    }
    await page.context().close();
  }
});

test("map: the boat's own track of the last hour, retained, drawn again after a reload", async () => {
  const points = Array.from({ length: 40 }, (_, i) => [53.56 + i * 1e-5, 10.0 + i * 2e-5]);
  await spy.publishAsync(`${TEST_BOAT}/track`, JSON.stringify({ points }), { qos: 1, retain: true });
  const page = await open({ viewport: { width: 390, height: 844 } }, { "boatd.topic": TEST_BOAT });
  try {
    await page.locator('body[data-hour-points="40"]').waitFor({ timeout: 5000 });
    await page.reload();
    await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
    await page.locator('body[data-hour-points="40"]').waitFor({ timeout: 5000 });
  } finally {
    await spy.publishAsync(`${TEST_BOAT}/track`, "", { qos: 1, retain: true });
    await page.context().close();
  }
});

// What a pilot reads on the page as it is now: every badge and readout whose
// content is wider than its box; every visible text below 4.5:1 against what
// is behind it (its colour and the backgrounds under it from the computed
// styles, opacity taken in); on the drive screen, every text under 16 px.
function readability(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { r, g, b, a };
    };
    const over = (top, below) => ({
      r: top.r * top.a + below.r * (1 - top.a),
      g: top.g * top.a + below.g * (1 - top.a),
      b: top.b * top.a + below.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const [R, G, B] = [r, g, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * R + 0.7152 * G + 0.0722 * B;
    };
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    // The backgrounds from the page's white up to the element, and its opacity with its ancestors'.
    const behind = (element) => {
      const chain = [];
      for (let e = element; e; e = e.parentElement) chain.unshift(e);
      let colour = { r: 255, g: 255, b: 255, a: 1 };
      let opacity = 1;
      for (const e of chain) {
        const style = getComputedStyle(e);
        opacity *= Number(style.opacity);
        const background = parse(style.backgroundColor);
        if (background.a > 0) colour = over(background, colour);
      }
      return { colour, opacity };
    };
    const shown = (e) => {
      const box = e.getBoundingClientRect();
      return e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden" && box.width > 1 && box.height > 1;
    };
    const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    const drive = document.body.dataset.panel === "closed" || innerWidth >= 1000;
    const lowContrast = [];
    const small = [];
    for (const e of document.body.querySelectorAll("*")) {
      if (!shown(e) || e.closest("svg, canvas, select, option")) continue;
      const after = getComputedStyle(e, "::after");
      const pseudo = after.content !== "none" && after.content !== "normal" && after.content !== '""';
      const style = getComputedStyle(e);
      const texts = [];
      if (ownText(e) && parseFloat(style.fontSize) > 0) texts.push(style);
      if (pseudo) texts.push(after);
      for (const text of texts) {
        const { colour, opacity } = behind(e);
        const ink = parse(text.color);
        const seen = over({ ...ink, a: ink.a * opacity }, colour);
        const contrast = ratio(seen, colour);
        const name = `${e.id || e.className || e.tagName} "${(e.textContent || after.content).trim().slice(0, 30)}"`;
        if (contrast < 4.5) lowContrast.push(`${name} ${contrast.toFixed(2)}:1`);
        const onDrive = drive && e.closest(".bar, .cockpit") && !e.closest("#panel");
        if (onDrive && parseFloat(text.fontSize) < 16) small.push(`${name} ${text.fontSize}`);
      }
    }
    const boxes = ".state, #panel-toggle, .readout, .map-buttons button, #confirm p, #confirm button, #pilot-end, .leaflet-control-attribution, .leaflet-control-scale-line";
    const cut = [...document.querySelectorAll(boxes)]
      .filter((e) => shown(e) && e.scrollWidth > e.clientWidth + 1)
      .map((e) => `${e.id || e.className} "${e.textContent.trim().slice(0, 30)}" ${e.scrollWidth} in ${e.clientWidth} px`);
    return { cut, lowContrast, small };
  });
}

// Whether two boxes of the screen overlap.
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// The controls the boat's mark lies under, on the screen as it is now.
function controlsOverBoat(page) {
  return page.evaluate(() => {
    const boat = document.querySelector(".boat-mark").getBoundingClientRect();
    return [...document.querySelectorAll("button, .leaflet-control, #confirm, #pilot-end")]
      .filter((e) => e.getClientRects().length > 0)
      .filter((e) => {
        const r = e.getBoundingClientRect();
        return r.left < boat.right && boat.left < r.right && r.top < boat.bottom && boat.top < r.bottom;
      })
      .map((e) => e.id || e.className);
  });
}

async function assertReadable(page, where) {
  const found = await readability(page);
  assert.deepEqual(found.cut, [], `${where}: cut`);
  assert.deepEqual(found.lowContrast, [], `${where}: contrast`);
  assert.deepEqual(found.small, [], `${where}: text under 16 px`);
}

test("phone, 360 and 390 px: badges and readouts whole, text at 16 px and 4.5:1; the pilot's end loud; a pin, never over the boat", async () => {
  const page = await open({ viewport: { width: 390, height: 780 }, hasTouch: true, isMobile: true }, { "boatd.topic": TEST_BOAT, "boatd.tiles": tileUrl });
  const home = { latitude: 53.564, longitude: 10.007 };
  const state = (fields) => JSON.stringify({ mode: "off", target: null, home, distance_m: null, bearing: null, reason: "", route: [], ...fields });
  const publishPilot = (fields) => spy.publishAsync(`${TEST_BOAT}/pilot`, state(fields), { qos: 1 });
  try {
    await subscribed(page, TEST_BOAT);
    for (const fix of eastwards({ latitude: 53.5645, longitude: 10.0 }, 5)) await spy.publishAsync(`${TEST_BOAT}/position`, fix, { qos: 1 });
    await page.locator('body[data-track-view="map"]').waitFor({ timeout: 5000 });
    await page.locator(".boat-mark path").waitFor({ timeout: 5000 });
    // A fix that would put the boat under the map's zoom buttons: following moves the map, not the boat under them.
    const [boatAt, zoomAt] = [await centreOf(page.locator(".boat-mark")), await centreOf(page.locator(".leaflet-control-zoom"))];
    const metresPerPx = (156_543.03 * Math.cos((53.5645 * Math.PI) / 180)) / 2 ** 17; // the map's zoom 17
    const jump = {
      latitude: 53.5645 + ((boatAt.y - zoomAt.y) * metresPerPx) / 111_195,
      longitude: 10.0 + 4 * 3e-5 + ((zoomAt.x - boatAt.x) * metresPerPx) / (111_195 * Math.cos((53.5645 * Math.PI) / 180)),
    };
    await spy.publishAsync(`${TEST_BOAT}/position`, JSON.stringify({ ...jump, speed: 1.5, course: 90 }), { qos: 1 });
    await page.locator('body[data-track-points="6"]').waitFor({ timeout: 5000 });
    await waitFor(async () => (await controlsOverBoat(page)).length === 0, 3000, "the boat clear of the zoom buttons");
    assert.match(await page.locator("#map-hint").textContent(), /long press the map/i, "the long press hinted on the drive");
    const going = { mode: "home", target: home, distance_m: 588.4, bearing: 95, route: [[home.latitude, home.longitude]] };
    await publishPilot(going);
    await page.locator("#pilot", { hasText: "pilot home, 588 m" }).waitFor({ timeout: 5000 });
    for (const width of [360, 390]) {
      await page.setViewportSize({ width, height: 780 });
      await page.locator("#pilot").evaluate((e) => new Promise((resolve) => requestAnimationFrame(resolve)));
      await assertReadable(page, `${width} px, the pilot going home`);
      assert.deepEqual(await controlsOverBoat(page), [], `${width} px: the boat under a control`);
      const [homeBox, holdBox] = [await page.locator("#pilot-home").boundingBox(), await page.locator("#pilot-hold").boundingBox()];
      const apart = holdBox.y >= homeBox.y + homeBox.height ? holdBox.y - homeBox.y - homeBox.height : holdBox.x - homeBox.x - homeBox.width;
      assert.ok(apart >= 8, `${width} px: Home and Hold here ${apart} px apart`);
    }
    assert.match(await page.locator("#sending").textContent(), /^the pilot steers \(home\)/);
    for (const short of ["connection", "boat-status", "pilot"]) {
      const text = await page.locator(`#${short}`).evaluate((e) => getComputedStyle(e, "::after").content);
      assert.ok(text.length > 2, `${short}: ${text}`);
    }
    // The time to arrive at the boat's speed: its own (1.5 m/s) or what it made good, as the fixes came.
    assert.match(await page.locator("#pilot").getAttribute("data-short"), /^home, 588 m, ETA (\d+ min )?\d+ s$/);
    await page.locator("#connection").tap();
    await page.locator('body[data-badges="whole"]').waitFor({ timeout: 2000 });
    await assertReadable(page, "360 px, the badges whole");
    await page.locator("#connection").tap();

    // The run ends by itself: a banner above the map, until tapped, whatever the reason's name.
    for (const [before, after, text] of [
      // A reason this page has no words for yet: shown as boatd names it.
      [going, { reason: "compass lost" }, "Pilot ended: compass lost. Stopped: the boat drifts."],
      [going, { reason: "ran too long" }, "Pilot ended: it ran too long. Stopped: the boat drifts."],
      [{ ...going, mode: "goto" }, { ...going, mode: "hold", reason: "link lost" }, "Pilot ended: the link to the remote was lost. Holding here."],
    ]) {
      await publishPilot(before);
      await page.locator(`body[data-pilot="${before.mode}"]`).waitFor({ timeout: 5000 });
      await publishPilot(after);
      await page.locator("#pilot-end", { hasText: text }).waitFor({ timeout: 5000 });
      await assertReadable(page, `390 px, the banner "${text}"`);
      assert.deepEqual(await controlsOverBoat(page), [], "the banner over the boat");
      // Turned, the longest banner and the buttons and readout under the map still fit beside the stick.
      if (after.mode === "hold") {
        await page.setViewportSize({ width: 844, height: 390 });
        const fits = await page.evaluate(() => ({
          out: ["pilot-end", "pilot-hold", "sending", "map-hint"].filter((id) => document.getElementById(id).getBoundingClientRect().bottom > innerHeight + 0.5),
          map: document.querySelector(".track-view").getBoundingClientRect().height,
        }));
        assert.deepEqual(fits.out, [], "844 × 390 with the banner: out of view");
        assert.ok(fits.map >= 100, `844 × 390 with the banner: the map ${fits.map} px high`);
        await page.setViewportSize({ width: 390, height: 780 });
      }
      await page.locator("#pilot-end").tap();
      assert.equal(await page.locator("#pilot-end").isVisible(), false, text);
    }
    // Asked to stop, or arrived: no banner.
    for (const reason of ["stopped", "arrived"]) {
      await publishPilot(going);
      await page.locator('body[data-pilot="home"]').waitFor({ timeout: 5000 });
      await publishPilot({ reason });
      await waitFor(async () => (await page.locator("#pilot-state").textContent()) === `off: ${reason}`, 5000, `off: ${reason} in the panel`);
      assert.equal(await page.locator("#pilot-end").isVisible(), false, reason);
    }

    // A long press beside the boat: a pin where the finger was, then the question, beside the map.
    await page.setViewportSize({ width: 360, height: 780 });
    // Once the map has followed the boat into the new size.
    let boat = null;
    await waitFor(async () => {
      const [before, next] = [boat, await centreOf(page.locator(".boat-mark"))];
      boat = next;
      await sleep(300);
      return before && before.x === next.x && before.y === next.y;
    }, 5000, "the map still");
    const map = await page.locator("#map").boundingBox();
    const at = { x: Math.min(map.x + map.width - 30, boat.x + 60), y: Math.max(map.y + 30, boat.y - 50) };
    await page.mouse.click(at.x, at.y, { button: "right" });
    await page.locator("#confirm", { hasText: "drives itself to" }).waitFor({ timeout: 2000 });
    const pin = await page.locator(".pick-mark").boundingBox();
    assert.ok(Math.abs(pin.x + pin.width / 2 - at.x) <= 2 && Math.abs(pin.y + pin.height - 2 - at.y) <= 3, `the pin at ${JSON.stringify(pin)} for ${JSON.stringify(at)}`);
    const question = await page.locator("#confirm").boundingBox();
    assert.ok(!overlap(question, await page.locator(".boat-mark").boundingBox()), "the question over the boat");
    assert.ok(!overlap(question, await page.locator(".pick-mark").boundingBox()), "the question over the pin");
    await assertReadable(page, "360 px, the question");
    await page.getByRole("button", { name: "Cancel" }).tap();
    await waitFor(async () => (await page.locator(".pick-mark").count()) === 0, 2000, "the pin gone with the question");

    // The panel too: every text at 4.5:1.
    await page.locator("#panel-toggle").tap();
    await page.locator('body[data-panel="open"]').waitFor({ timeout: 2000 });
    await assertReadable(page, "360 px, the panel");
  } finally {
    await spy.publishAsync(`${TEST_BOAT}/pilot`, "", { qos: 1, retain: true });
    await page.context().close();
  }
});

test("the trip's track drawn again after a reload, from the tab's storage, and going on from there", async () => {
  const page = await open({ viewport: { width: 390, height: 844 } }, { "boatd.topic": TEST_BOAT });
  try {
    await subscribed(page, TEST_BOAT);
    // A noisy receiver: a metre either side of a line eastwards.
    const fixes = Array.from({ length: 12 }, (_, i) =>
      JSON.stringify({ latitude: -33.85 + (i % 2 ? 1 : -1) * 9e-6, longitude: 151.2 + i * 3e-5, speed: 1.5, course: 90, time: new Date(Date.UTC(2026, 11, 24, 2) + i * 1000).toISOString() }),
    );
    for (const fix of fixes) await spy.publishAsync(`${TEST_BOAT}/position`, fix, { qos: 1 });
    await page.locator('body[data-track-points="12"]').waitFor({ timeout: 5000 });
    await page.reload();
    await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
    await page.locator('body[data-track-points="12"]').waitFor({ timeout: 5000 });
    assert.match(await page.locator("#track-scale").textContent(), /^grid \d+ m, 12 points/);
    await subscribed(page, TEST_BOAT);
    await spy.publishAsync(`${TEST_BOAT}/position`, JSON.stringify({ latitude: -33.85, longitude: 151.2 + 12 * 3e-5, speed: 1.5, course: 90 }), { qos: 1 });
    await page.locator('body[data-track-points="13"]').waitFor({ timeout: 5000 });
  } finally {
    await page.context().close();
  }
});

// ---- the pilot

test("pilot: Home (confirmed once), Hold here and a long press send the pilot's requests; a key stops it; the page's presence", async () => {
  const requests = [];
  const presence = []; // { topic, text, retained } on TOPIC/remote/<the page's client id>
  const listener = (topic, payload, packet) => {
    const text = String(payload);
    if (topic.startsWith(`${TEST_BOAT}/remote/`)) presence.push({ topic, text, retained: packet.retain });
    if (topic === TEST_BOAT && text.startsWith('{"head":{"message_type":5}')) requests.push(JSON.parse(text).body.pilot_req);
  };
  spy.on("message", listener);
  await spy.subscribeAsync([TEST_BOAT, `${TEST_BOAT}/remote/+`]);
  const page = await open({ viewport: { width: 1280, height: 900 } }, { "boatd.topic": TEST_BOAT });
  try {
    await subscribed(page, TEST_BOAT);
    // Online, once a second and never retained, on a topic of its own.
    await waitFor(() => presence.filter(({ text }) => text === "online").length >= 2, 5000, "the page's beats");
    // The page before's will may come a moment after its test: only this page's online counts.
    const beats = presence.filter(({ text }) => text === "online");
    assert.equal(new Set(beats.map(({ topic }) => topic)).size, 1, JSON.stringify(presence));
    assert.ok(presence.every(({ topic, text }) => topic === beats[0].topic || text === "offline"), JSON.stringify(presence));
    assert.ok(presence.every(({ retained }) => !retained));
    for (const fix of eastwards({ latitude: 53.564, longitude: 10.007 }, 3)) await spy.publishAsync(`${TEST_BOAT}/position`, fix, { qos: 1 });
    await waitFor(async () => (await page.locator("body").getAttribute("data-track-points")) === "3", 5000, "3 points");
    await spy.publishAsync(`${TEST_BOAT}/pilot`, idlePilot({ latitude: 53.564, longitude: 10.007 }), { qos: 1 });
    await page.locator("#home-where", { hasText: "(the pilot's)" }).waitFor({ timeout: 5000 });

    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.locator("#confirm").waitFor({ timeout: 2000 });
    assert.match(await page.locator("#confirm-text").textContent(), /drives itself home \(4 m at 270°\)/);
    await page.getByRole("button", { name: "Go", exact: true }).click();
    await waitFor(() => requests.length === 1, 5000, "home sent");
    await page.getByRole("button", { name: "Home", exact: true }).click(); // confirmed once: goes at once
    await waitFor(() => requests.length === 2, 5000, "home sent again");
    assert.equal(await page.locator("#confirm").isVisible(), false);
    // Hold here asks each time: Cancel sends nothing, Go holds.
    await page.getByRole("button", { name: "Hold here" }).click();
    await page.locator("#confirm", { hasText: "holds here" }).waitFor({ timeout: 2000 });
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Hold here" }).click();
    await page.getByRole("button", { name: "Go", exact: true }).click();
    await waitFor(() => requests.length === 3, 5000, "hold sent");

    // A long press on the grid, confirmed: go there.
    const grid = await centreOf(page.locator("#track"));
    await page.mouse.move(grid.x - 60, grid.y - 40);
    await page.mouse.down();
    await page.locator("#confirm").waitFor({ timeout: 5000 });
    await page.mouse.up();
    await page.getByRole("button", { name: "Go", exact: true }).click();
    await waitFor(() => requests.length === 4, 5000, "goto sent");
    assert.deepEqual(requests.slice(0, 3).map(({ action }) => action), ["home", "home", "hold"]);
    const { action, latitude, longitude } = requests[3];
    assert.equal(action, "goto");
    assert.ok(latitude > 53.564 && longitude < 10.007 + 6e-5 && Math.abs(latitude - 53.564) < 0.001, `${latitude}, ${longitude}`);

    // The pilot under way, as boatd publishes it: its home, target and route drawn, its state in the bar.
    const state = {
      mode: "goto",
      target: { latitude, longitude },
      home: { latitude: 53.5639, longitude: 10.0069 },
      distance_m: 42,
      bearing: 315,
      reason: "",
      route: [[53.564, 10.00706], [latitude, longitude]],
    };
    await spy.publishAsync(`${TEST_BOAT}/pilot`, JSON.stringify(state), { qos: 1, retain: true });
    await page.locator("#pilot", { hasText: "pilot goto, 42 m" }).waitFor({ timeout: 5000 });
    assert.match(await page.locator("#home-where").textContent(), /53\.563900°, 10\.006900° \(the pilot's\)$/);
    assert.match(await page.locator("#sending").textContent(), /^the pilot steers \(goto\)/, "not \"not driving\" while the pilot drives");
    // A key takes over: the page sends stop.
    await page.keyboard.down("ArrowUp");
    await waitFor(() => requests.length === 5, 5000, "stop sent");
    await page.keyboard.up("ArrowUp");
    assert.equal(requests[4].action, "stop");
    // Each stamped as sent, with an id of its own: boatd takes each id once and nothing late.
    for (const { id, sent } of requests) assert.ok(/^[0-9a-f]{16}$/.test(id) && Math.abs(sent - Date.now()) < 60000, `${id} ${sent}`);
    assert.equal(new Set(requests.map(({ id }) => id)).size, requests.length);
    await spy.publishAsync(`${TEST_BOAT}/pilot`, JSON.stringify({ ...state, mode: "off", reason: "a stick took over" }), { qos: 1, retain: true });
    await page.locator("#pilot-state", { hasText: "off, 42 m: a stick took over" }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator("#pilot").isVisible(), false);
  } finally {
    await page.context().close();
    await waitFor(() => presence.at(-1)?.text === "offline", 10_000, "the page's will: offline");
    spy.off("message", listener);
    await spy.publishAsync(`${TEST_BOAT}/pilot`, "", { qos: 1, retain: true });
  }
});

test("presence: Disconnect says done on the page's own topic, and no will follows; signed in again, a new topic of its own", async () => {
  const presence = []; // { topic, text }
  const listener = (topic, payload) => topic.startsWith(`${TEST_BOAT}/remote/`) && presence.push({ topic, text: String(payload) });
  spy.on("message", listener);
  await spy.subscribeAsync(`${TEST_BOAT}/remote/+`);
  const page = await open({ viewport: { width: 1280, height: 900 } }, { "boatd.topic": TEST_BOAT });
  try {
    await waitFor(() => presence.some(({ text }) => text === "online"), 5000, "the page's beat");
    const first = presence[0].topic;
    await page.getByRole("button", { name: "Disconnect" }).click();
    await waitFor(() => presence.some(({ text }) => text === "done"), 5000, "done on sign-out");
    await page.getByRole("button", { name: "Connect" }).click();
    await waitFor(() => presence.some(({ topic }) => topic !== first), 10_000, "the new link's beat");
    const old = presence.filter(({ topic }) => topic === first).map(({ text }) => text);
    assert.equal(old.at(-1), "done", `the old link's words: ${old.join(", ")}`);
    assert.ok(!old.includes("offline"), "a will after an orderly sign-out");
  } finally {
    await page.context().close();
    spy.off("message", listener);
  }
});

// An L out from home, 100 m north and 100 m east, and the way back along it:
// the confirm and the bar give the way round the corner, not the straight line across.
test("pilot: home along the track: the confirm and the bar give the way along it and the time at the boat's speed", async () => {
  const home = { latitude: 53.564, longitude: 10.007 };
  const perMetre = 1 / 111_195; // degrees of latitude
  const corner = { latitude: home.latitude + 100 * perMetre, longitude: home.longitude };
  const outThere = { latitude: corner.latitude, longitude: corner.longitude + (100 * perMetre) / Math.cos((corner.latitude * Math.PI) / 180) };
  const pair = (p) => [p.latitude, p.longitude];
  const page = await open({ viewport: { width: 1280, height: 900 } }, { "boatd.topic": TEST_BOAT });
  try {
    await subscribed(page, TEST_BOAT);
    // Fixes a moment apart, each at 1.5 m/s: too short a span to measure, the fix's own speed.
    for (const fix of eastwards(outThere, 2)) await spy.publishAsync(`${TEST_BOAT}/position`, fix, { qos: 1 });
    await spy.publishAsync(`${TEST_BOAT}/track`, JSON.stringify({ points: [home, corner, outThere].map(pair) }), { qos: 1 });
    await spy.publishAsync(`${TEST_BOAT}/pilot`, idlePilot(home), { qos: 1 });
    await page.locator("#home-where", { hasText: "(the pilot's)" }).waitFor({ timeout: 5000 });
    await waitFor(async () => (await page.locator("body").getAttribute("data-track-points")) === "2", 5000, "2 points");

    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.locator("#confirm").waitFor({ timeout: 2000 });
    // From the newest fix, 3e-5° (some 2 m) east of the track's end: 202 m round the corner, 143 m across.
    assert.match(await page.locator("#confirm-text").textContent(), /drives itself home \(about 20[0-3] m back along its track; 14[2-4] m at 2[23]\d° straight\)/);
    await page.getByRole("button", { name: "Cancel" }).click();

    // boatd under way home along the track: its route_m, not distance_m, in the bar and the panel.
    const going = { mode: "home", target: home, home, distance_m: 143.2, route_m: 201.5, bearing: 270, reason: "", route: [pair(corner), pair(home)] };
    await spy.publishAsync(`${TEST_BOAT}/pilot`, JSON.stringify(going), { qos: 1 });
    // 201.5 m at 1.5 m/s: 134 s.
    await page.locator("#pilot", { hasText: "pilot home, 202 m, ETA 2 min 14 s" }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator("#pilot-state").textContent(), "home, 202 m, ETA 2 min 14 s");
    // An older boatd, without route_m: the straight line, as before.
    const { route_m: _, ...older } = going;
    await spy.publishAsync(`${TEST_BOAT}/pilot`, JSON.stringify(older), { qos: 1 });
    await page.locator("#pilot", { hasText: "pilot home, 143 m, ETA 1 min 35 s" }).waitFor({ timeout: 5000 });
    // A boat at rest: no time to arrive.
    await spy.publishAsync(`${TEST_BOAT}/position`, JSON.stringify({ ...outThere, speed: 0, course: 0 }), { qos: 1 });
    await page.locator("#pilot", { hasText: "pilot home, 143 m, ETA —" }).waitFor({ timeout: 5000 });
  } finally {
    await page.context().close();
  }
});

// The run's own boatd and boatsim: boatd's state on its pilot topic, the page's
// bar and map, and the PWM pins.
test("pilot on the run's boat: Hold here, a long press to go there, a thumb on the stick takes over at once", async () => {
  const states = []; // boatd's pilot state, as it published it
  const sent = []; // the page's commands: { message, at }
  const listener = (topic, payload) => {
    const text = String(payload);
    if (topic === `${DEFAULT_TOPIC}/pilot` && text) states.push(JSON.parse(text));
    if (topic === DEFAULT_TOPIC && text.startsWith("{")) sent.push({ message: JSON.parse(text), at: now() });
  };
  spy.on("message", listener);
  await spy.subscribeAsync([DEFAULT_TOPIC, `${DEFAULT_TOPIC}/pilot`]);
  const stateAfter = (from, what, accept) =>
    waitFor(() => states.slice(from).find(accept), 10_000, `boatd's pilot state: ${what}`);
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true }, { "boatd.tiles": tileUrl });
  try {
    await page.locator('body[data-track-view="map"]').waitFor({ timeout: 10_000 });
    await page.locator(".boat-mark").waitFor({ timeout: 10_000 });
    // boatsim's open sky, and boatd's word that the pilot would start on it (its fixes good for good_fix_s, 10 s).
    await page.locator("#fix-quality:not(.poor)", { hasText: "12 satellites, HDOP 0.8" }).waitFor({ timeout: 20_000 });

    let from = states.length;
    await page.getByRole("button", { name: "Hold here" }).tap();
    await page.getByRole("button", { name: "Go", exact: true }).tap();
    const hold = await stateAfter(from, "hold", (state) => state.mode === "hold");
    assert.ok(hold.target && hold.distance_m !== null, JSON.stringify(hold));
    await page.locator("#pilot", { hasText: /^pilot hold/ }).waitFor({ timeout: 5000 });

    // A long press on the tiles (the map's contextmenu), below and left of the boat: some tens of metres at the map's zoom.
    const boat = await centreOf(page.locator(".boat-mark"));
    const map = await page.locator("#map").boundingBox();
    const x = Math.max(map.x + 60, boat.x - 50);
    const y = Math.min(map.y + map.height - 60, boat.y + 60);
    await page.mouse.click(x, y, { button: "right" });
    await page.locator("#confirm", { hasText: "drives itself to" }).waitFor({ timeout: 2000 });
    from = states.length;
    await page.getByRole("button", { name: "Go", exact: true }).tap();
    const asked = await waitFor(() => sent.find(({ message }) => message.body.pilot_req?.action === "goto"), 5000, "goto sent");
    const { latitude, longitude } = asked.message.body.pilot_req;
    const goto = await stateAfter(from, "goto", (state) => state.mode === "goto");
    // boatd keeps the point as a double of its own, the same to a tenth of a millimetre.
    assert.ok(
      Math.abs(goto.target.latitude - latitude) < 1e-9 && Math.abs(goto.target.longitude - longitude) < 1e-9,
      `${JSON.stringify(goto.target)} for ${JSON.stringify({ latitude, longitude })}`,
    );
    assert.ok(goto.distance_m >= 10 && goto.distance_m <= 200, `the target ${goto.distance_m} m away`);
    // The target and the way to it drawn, the distance boatd gives in the bar.
    await page.locator(`body[data-pilot-target="${latitude.toFixed(6)},${longitude.toFixed(6)}"][data-pilot-way="2"]`).waitFor({ timeout: 5000 });
    await page.locator('#map path[stroke="#d2691e"][stroke-dasharray]').waitFor({ timeout: 5000 });
    await waitFor(
      async () => {
        const shown = await page.locator("#pilot").textContent();
        return states.slice(from).some((state) => state.mode === "goto" && shown.startsWith(`pilot goto, ${Math.round(state.route_m)} m, ETA `));
      },
      5000,
      "the bar shows a distance boatd gave",
    );

    // A thumb full forward on the stick (the pilot never drives at full): the
    // stick's command first, then stop; boatd's pilot ends by the stick.
    from = states.length;
    const screen = await touchScreen(page);
    const pad = await centreOf(page.locator("#pad-right"));
    const touched = now();
    await screen.down(1, pad.x, pad.y);
    await screen.move(1, pad.x, pad.y - TRAVEL_PX);
    const ended = await stateAfter(from, "off", (state) => state.mode === "off");
    assert.equal(ended.reason, "stick");
    assert.deepEqual([ended.target, ended.distance_m, ended.route], [null, null, []]);
    const after = sent.filter(({ at }) => at >= touched).map(({ message }) => message.head.message_type === 5 ? message.body.pilot_req.action : "motor");
    assert.equal(after[0], "motor", after.join(" "));
    await waitFor(() => sent.some(({ at, message }) => at >= touched && message.body.pilot_req?.action === "stop"), 5000, "stop sent");
    // The panel (behind Menu on a phone) says why; the bar's pilot badge is gone.
    const why = page.locator("#pilot-state");
    await waitFor(async () => (await why.textContent()) === "off: a stick took over", 5000, `"off: a stick took over" in the panel`);
    assert.equal(await page.locator("#pilot").isVisible(), false);
    await waitFor(() => drivenAt(touched, FULL, FULL), 5000, `both PWM pins at ${pwm(FULL)}`);
    // From each pin's first write at the stick's level on, nothing else drives it: the pilot is off.
    const firsts = [LEFT_PWM_PIN, RIGHT_PWM_PIN].map((pin) => [pin, writesAt(trace.poll(), pin, pwm(FULL), touched)[0].ns]);
    const released = now();
    await screen.up(1);
    await stoppedAtOnce(released, "stick let go after the pilot");
    for (const [pin, first] of firsts) {
      const other = pwmWrites(trace.lines, pin, first, released).filter((l) => l.args[1] !== pwm(FULL));
      assert.deepEqual(other, [], `PWM pin ${pin} under the stick`);
    }
  } finally {
    spy.off("message", listener);
    await spy.publishAsync(DEFAULT_TOPIC, JSON.stringify({ head: { message_type: 5 }, body: { pilot_req: { action: "stop" } } }));
    await page.context().close();
  }
});

// The run's boat driven out along an L by motor commands, then sent home: boatd
// goes back along its track, and the bar gives the way round the corner.
test("pilot on the run's boat: a run home along the track shows the way along it, not the straight line", async () => {
  const states = [];
  const listener = (topic, payload) => topic === `${DEFAULT_TOPIC}/pilot` && String(payload) && states.push(JSON.parse(String(payload)));
  spy.on("message", listener);
  await spy.subscribeAsync(`${DEFAULT_TOPIC}/pilot`);
  const motors = (data) => JSON.stringify({ head: { message_type: 3 }, body: { pwm_ctrl_req: { data } } });
  // Commands every 50 ms, well inside the drive window, for ms.
  const driveFor = async (data, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      await spy.publishAsync(DEFAULT_TOPIC, motors(data));
      await sleep(50);
    }
  };
  const page = await open({ viewport: { width: 1280, height: 900 } }, { "boatd.tiles": tileUrl });
  try {
    await page.locator("#fix-quality:not(.poor)", { hasText: "12 satellites, HDOP 0.8" }).waitFor({ timeout: 20_000 });
    // Some 10 m ahead, a turn on the spot, some 10 m on: legs of two track points or more each.
    await driveFor([{ mode: 1, val: 100 }, { mode: 2, val: 100 }], 8000);
    await driveFor([{ mode: 1, val: 100 }, { mode: 4, val: 100 }], 1500);
    await driveFor([{ mode: 1, val: 100 }, { mode: 2, val: 100 }], 8000);
    await page.locator("#home-where", { hasText: "(the pilot's)" }).waitFor({ timeout: 5000 });
    const from = states.length;
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await page.locator("#confirm", { hasText: "drives itself home" }).waitFor({ timeout: 2000 });
    await page.getByRole("button", { name: "Go", exact: true }).click();
    const going = await waitFor(() => states.slice(from).find((s) => s.mode === "home"), 10_000, "boatd going home");
    assert.ok(going.route.length >= 2 && going.route_m >= going.distance_m + 2, `a way home round a corner: ${JSON.stringify(going)}`);
    await waitFor(
      async () => {
        const shown = await page.locator("#pilot").textContent();
        return states.slice(from).some(
          (s) => s.mode === "home" && Math.round(s.route_m) !== Math.round(s.distance_m) && shown.startsWith(`pilot home, ${Math.round(s.route_m)} m, ETA `),
        );
      },
      5000,
      "the bar shows boatd's way home along the track",
    );
  } finally {
    spy.off("message", listener);
    await spy.publishAsync(DEFAULT_TOPIC, JSON.stringify({ head: { message_type: 5 }, body: { pilot_req: { action: "stop" } } }));
    await page.context().close();
  }
});

test("pilot on the run's boat: a goto that runs past max_s holds there, loud: a banner until tapped, a vibration; after a reload, quiet", async () => {
  const states = [];
  const listener = (topic, payload) => topic === `${DEFAULT_TOPIC}/pilot` && String(payload) && states.push(JSON.parse(String(payload)));
  spy.on("message", listener);
  await spy.subscribeAsync(`${DEFAULT_TOPIC}/pilot`);
  const page = await open({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true }, { "boatd.tiles": tileUrl });
  try {
    await page.evaluate(() => {
      window.testVibrations = [];
      navigator.vibrate = (pattern) => window.testVibrations.push(pattern) > 0;
    });
    await page.locator(".boat-mark").waitFor({ timeout: 10_000 });
    // A point some 100 m off at the map's zoom: farther than the boat goes in max_s.
    const boat = await centreOf(page.locator(".boat-mark"));
    const map = await page.locator("#map").boundingBox();
    const x = boat.x + 150 < map.x + map.width - 20 ? boat.x + 150 : boat.x - 150;
    await page.mouse.click(x, boat.y, { button: "right" });
    await page.locator("#confirm", { hasText: "drives itself to" }).waitFor({ timeout: 2000 });
    const from = states.length;
    await page.getByRole("button", { name: "Go", exact: true }).tap();
    await waitFor(() => states.slice(from).some((s) => s.mode === "goto"), 10_000, "boatd going there");
    assert.equal(await page.locator("#pilot-end").isVisible(), false);
    // boatd ends the run at max_s, on its own, and holds where the boat is.
    const ended = await waitFor(() => states.slice(from).find((s) => s.mode !== "goto"), (pilotMaxS + 10) * 1000, `the goto ended after max_s ${pilotMaxS} s`);
    assert.deepEqual([ended.mode, ended.reason], ["hold", "ran too long"]);
    const banner = page.locator("#pilot-end", { hasText: "Pilot ended: it ran too long. Holding here." });
    await banner.waitFor({ timeout: 5000 });
    await page.screenshot({ path: join(artefacts, "remote-pilot-ended.png") });
    assert.equal((await page.evaluate(() => window.testVibrations)).length, 1, "one vibration");
    await page.locator("#pilot", { hasText: /^pilot hold/ }).waitFor({ timeout: 5000 });
    assert.match(await page.locator("#sending").textContent(), /^the pilot steers \(hold\)/);
    // It stays: boatd's once-a-second news of the hold does not take it away, nor raise another; a tap does.
    const told = states.length;
    await waitFor(() => states.length >= told + 2, 5000, "two more states of the hold");
    assert.equal(await banner.isVisible(), true);
    assert.equal((await page.evaluate(() => window.testVibrations)).length, 1, "still one vibration");
    await banner.tap();
    assert.equal(await page.locator("#pilot-end").isVisible(), false);
    // The end kept by the broker, at a new page's start: shown in the panel, no banner.
    await page.reload();
    await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
    await waitFor(async () => /^hold.*: it ran too long$/.test(await page.locator("#pilot-state").textContent()), 5000, "the end in the panel");
    assert.equal(await page.locator("#pilot-end").isVisible(), false, "an old end at the page's start");
  } finally {
    spy.off("message", listener);
    await spy.publishAsync(DEFAULT_TOPIC, JSON.stringify({ head: { message_type: 5 }, body: { pilot_req: { action: "stop" } } }));
    await page.context().close();
  }
});

test("the pages raised no errors and reached nothing outside this machine", () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(outside.flat(), []);
});
