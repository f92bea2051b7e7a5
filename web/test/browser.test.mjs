// The remote-control page in Debian's Chromium, headless, against the running
// simulation (scripts/test-browser.sh starts it with scripts/run.sh):
//   BOATD_PAGE_URL    the page, as the run command printed it
//   BOATD_GPIO_TRACE  the GPIO stand-in's trace of the boatd behind it
//   BOATD_ARTEFACTS   where the screenshot goes
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { connect } from "mqtt";
import {
  LEFT_PWM_PIN,
  LEVEL_SCALE,
  RIGHT_PWM_PIN,
  STOPPED_WITHIN_MS,
  guardContext,
  launchChromium,
  msBetween,
  now,
  pwmWrites,
  sleep,
  traceReader,
  waitFor,
} from "./lib.mjs";

const pageUrl = process.env.BOATD_PAGE_URL;
const tracePath = process.env.BOATD_GPIO_TRACE;
const artefacts = process.env.BOATD_ARTEFACTS ?? "artefacts";
// boatd takes commands from 5 s after its start and publishes a position every 3 s.
const COMMANDS_TAKEN_WITHIN_MS = 20_000;
const POSITION_MOVES_WITHIN_MS = 30_000;

let browser;
let page;
let trace;
let outside;
const pageErrors = [];

before(async () => {
  assert.ok(pageUrl && tracePath, "BOATD_PAGE_URL and BOATD_GPIO_TRACE are set by scripts/test-browser.sh");
  trace = traceReader(tracePath);
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  outside = await guardContext(context, pageErrors);
  // The run command's page, without map tiles: the grid.
  await context.addInitScript(() => location.protocol === "http:" && localStorage.setItem("boatd.tiles", ""));
  page = await context.newPage();
  await page.goto(pageUrl);
  await page.locator('body[data-connection="connected"]').waitFor({ timeout: 10_000 });
});

after(async () => {
  if (page) {
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, "remote-control.png"), fullPage: true });
  }
  await browser?.close();
  trace?.close();
});

test("the page shows the address boatd published and its connection", async () => {
  await assert.doesNotReject(page.locator("#connection", { hasText: "connected to" }).waitFor({ timeout: 1000 }));
  const address = await waitFor(async () => {
    const text = await page.locator("#address").textContent();
    return text !== "not seen yet" && text;
  }, 10_000, "the address");
  assert.match(address, /^\d{1,3}(\.\d{1,3}){3}$|^\(empty/);
});

test("holding Left forward drives the left PWM pin at 9 x the slider's level; letting go stops it", async () => {
  const level = 40;
  await page.locator("#level").evaluate((slider, value) => {
    slider.value = String(value);
    slider.dispatchEvent(new Event("input"));
  }, level);
  assert.equal(await page.locator("#level-text").textContent(), `PWM ${level * LEVEL_SCALE} of 1000`);

  const button = page.getByRole("button", { name: "Left forward" });
  const box = await button.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const pressed = now();
  await page.mouse.down();
  // Until boatd's quiet period is over its commands are dropped: hold on until they are taken.
  const first = await waitFor(
    () => pwmWrites(trace.poll(), LEFT_PWM_PIN, pressed).find((l) => l.args[1] === level * LEVEL_SCALE),
    COMMANDS_TAKEN_WITHIN_MS,
    `pwmWrite ${LEFT_PWM_PIN} ${level * LEVEL_SCALE}`,
  );
  assert.match(await page.locator("#sending").textContent(), /driving left forward at level 40/);
  await sleep(1500); // held on: the page must keep the drive window open
  const released = now();
  await page.mouse.up();

  await waitFor(
    () => pwmWrites(trace.poll(), LEFT_PWM_PIN, released).find((l) => l.args[1] === 0),
    5000,
    `pwmWrite ${LEFT_PWM_PIN} 0 after letting go`,
  );
  await sleep(500);
  const lines = trace.poll();
  const held = pwmWrites(lines, LEFT_PWM_PIN, first.ns, released);
  assert.ok(held.length > 0);
  assert.deepEqual([...new Set(held.map((l) => l.args[1]))], [level * LEVEL_SCALE], "driven without a gap while held");

  const afterRelease = pwmWrites(lines, LEFT_PWM_PIN, released);
  const lastDriven = afterRelease.findLast((l) => l.args[1] !== 0);
  const stoppedAfter = lastDriven ? msBetween(released, lastDriven.ns) : 0;
  console.log(`left motor driven ${stoppedAfter.toFixed(0)} ms after letting go`);
  assert.ok(stoppedAfter < STOPPED_WITHIN_MS, `still driven ${stoppedAfter} ms after letting go`);
  const tail = afterRelease.filter((l) => l.ns > (lastDriven?.ns ?? released));
  assert.ok(tail.length > 100 && tail.every((l) => l.args[1] === 0), "0 from then on");
  assert.ok(
    pwmWrites(lines, RIGHT_PWM_PIN, pressed).every((l) => l.args[1] === 0),
    "the right motor is never driven",
  );
  assert.equal(await page.locator("#sending").textContent(), "not driving");
});

test("a pin command drives the pin", async () => {
  const from = now();
  await page.locator("#pin").fill("3");
  await page.getByRole("button", { name: "High" }).click();
  await waitFor(
    () => trace.poll().find((l) => l.ns >= from && l.operation === "digitalWrite" && l.args[0] === 3 && l.args[1] === 1),
    5000,
    "digitalWrite 3 1",
  );
});

test("with both motors forward (arrow up) the position shown moves", async () => {
  const latitude = page.locator("#latitude-text");
  const start = await waitFor(async () => {
    const text = await latitude.textContent();
    return /^\d{4}\.\d+$/.test(text) && text;
  }, 15_000, "a first position");

  const pressed = now();
  await page.keyboard.down("ArrowUp");
  const moved = await waitFor(async () => {
    const text = await latitude.textContent();
    return text !== start && text;
  }, POSITION_MOVES_WITHIN_MS, "a new position");
  await page.keyboard.up("ArrowUp");

  const lines = trace.poll();
  for (const pin of [LEFT_PWM_PIN, RIGHT_PWM_PIN]) {
    assert.ok(pwmWrites(lines, pin, pressed).some((l) => l.args[1] === 40 * LEVEL_SCALE), `pin ${pin} driven`);
  }
  // The simulated boat starts heading north: forward is north.
  assert.ok(Number(moved) > Number(start), `${moved} north of ${start}`);
  const degrees = Number.parseFloat(await page.locator("#latitude").textContent());
  assert.ok(Math.abs(degrees - 53.564) < 0.01, `decimal degrees ${degrees}`);
  const points = Number(await page.locator("body").getAttribute("data-track-points"));
  assert.ok(points >= 2, `${points} points on the track`);
});

test("another boat's topic: the page commands it there and shows its status, not the run's boat", async () => {
  const OTHER = "controlship/03";
  const spy = await new Promise((resolve, reject) => {
    const link = connect(new URL("mqtt", pageUrl.replace(/^http/, "ws")).href, {
      clientId: "test-topic-spy",
      reconnectPeriod: 0,
    });
    link.once("connect", () => resolve(link));
    link.once("error", reject);
  });
  const commands = [];
  spy.on("message", (topic, payload) => {
    if (String(payload).startsWith('{"head"')) commands.push(topic);
  });
  await spy.subscribeAsync("controlship/#");
  // The run's boatd keeps "online" on controlship/02/status; the other boat is said to be offline.
  await spy.publishAsync(`${OTHER}/status`, "offline", { qos: 1, retain: true });
  const signIn = async (topic) => {
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.locator("#topic").fill(topic);
    await page.getByRole("button", { name: "Connect" }).click();
    await page.locator("#connection", { hasText: `boat ${topic}` }).waitFor({ timeout: 10_000 });
  };
  try {
    await signIn(OTHER);
    await page.locator('body[data-boat="offline"]').waitFor({ timeout: 10_000 });
    assert.equal(await page.locator("#address").textContent(), "not seen yet", "the run boat's address is forgotten");
    assert.equal(await page.locator("body").getAttribute("data-track-points"), "0");

    const button = page.getByRole("button", { name: "Left forward" });
    const box = await button.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await waitFor(() => commands.filter((t) => t === OTHER).length >= 5, 5000, `5 commands on ${OTHER}`);
    await page.mouse.up();
    assert.deepEqual([...new Set(commands)], [OTHER], "every command went to the boat's own topic");
  } finally {
    await spy.publishAsync(`${OTHER}/status`, "", { qos: 1, retain: true });
    await signIn("controlship/02");
    spy.end();
  }
  await page.locator('body[data-boat="online"]').waitFor({ timeout: 10_000 });
});

test("the page raised no errors and reached nothing outside this machine", () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(outside, []);
});
