// Helpers the browser tests share: the GPIO stand-in's trace, bounded waits,
// Debian's Chromium, and a guard that keeps the page on this machine.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, openSync, readSync } from "node:fs";
import { chromium } from "playwright-core";
import { boardFacts } from "./page.mjs";

const board = boardFacts();
export const LEFT_PWM_PIN = board.kLeftPwmPin;
export const RIGHT_PWM_PIN = board.kRightPwmPin;
export const LEVEL_SCALE = board.kLevelScale;
export const DEFAULT_TOPIC = board.kDefaultTopic;
export const DRIVE_WINDOW_MS = board.kDriveWindowTicks * board.kTickMs;
// The drive window is 200 ticks of a little over 1 ms; the last command may still be on its way.
export const STOPPED_WITHIN_MS = 1000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, the trace's clock
export const msBetween = (from, to) => Number(to - from) / 1e6;

// Follows the stand-in's trace file: "<monotonic ns> <operation> <args>" lines.
export function traceReader(path) {
  const file = openSync(path, "r");
  let offset = 0;
  let partial = "";
  const lines = [];
  const buffer = Buffer.alloc(1 << 20);
  return {
    lines,
    poll() {
      for (let n; (n = readSync(file, buffer, 0, buffer.length, offset)) > 0; offset += n) {
        const text = partial + buffer.toString("latin1", 0, n);
        const parts = text.split("\n");
        partial = parts.pop();
        for (const part of parts) {
          const [ns, operation, ...args] = part.split(" ");
          lines.push({ ns: BigInt(ns), operation, args: args.map(Number) });
        }
      }
      return lines;
    },
    close: () => closeSync(file),
  };
}

export function pwmWrites(lines, pin, from = 0n, to = BigInt(Number.MAX_SAFE_INTEGER) * 1000n) {
  return lines.filter((l) => l.operation === "pwmWrite" && l.args[0] === pin && l.ns >= from && l.ns <= to);
}

export async function waitFor(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`not within ${timeoutMs} ms: ${what}`);
    await sleep(50);
  }
}

export function launchChromium() {
  return chromium.launch({
    executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
    headless: true,
    // Playwright adds --headless, --no-sandbox and a fresh, empty profile of its own.
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Every request of the context's pages to another host than this machine is
// refused and kept in the list returned; page errors go in errors.
export async function guardContext(context, errors) {
  const outside = [];
  await context.route("**/*", (route) => {
    const { hostname } = new URL(route.request().url());
    if (hostname === "127.0.0.1" || hostname === "localhost") return route.continue();
    outside.push(route.request().url());
    return route.abort();
  });
  context.on("page", (page) => watchErrors(page, errors));
  return outside;
}

export function watchErrors(page, errors) {
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => message.type() === "error" && errors.push(message.text()));
}

// The writes of a PWM pin at one value from a time on.
export function writesAt(lines, pin, value, from = 0n) {
  return pwmWrites(lines, pin, from).filter((l) => l.args[1] === value);
}

// How a motor stopped after a release: its first 0 after released, the
// command that stopped it (boatd sets the direction pins as it takes each
// command: the last such write before that 0), and the worker's ticks at
// the old level in between. Without a zero command the 0 comes at the end of
// the drive window, 200 ticks after the last command. null: no 0 yet.
export function stopAfter(lines, pwmPin, directionPin, released) {
  const zero = pwmWrites(lines, pwmPin, released).find((l) => l.args[1] === 0);
  if (!zero) return null;
  const taken = lines.findLast((l) => l.operation === "digitalWrite" && l.args[0] === directionPin && l.ns <= zero.ns);
  const ticks = pwmWrites(lines, pwmPin, taken.ns, zero.ns).filter((l) => l.args[1] !== 0).length;
  return {
    ticks,
    takenToStopMs: msBetween(taken.ns, zero.ns),
    releaseToStopMs: msBetween(released, zero.ns),
  };
}

// Fingers on a touch screen, through the DevTools protocol: each finger by
// id. A touchEnd that names one finger lifts that one alone.
export async function touchScreen(page) {
  const session = await page.context().newCDPSession(page);
  const points = new Map();
  const send = (type, touchPoints = [...points.values()]) => session.send("Input.dispatchTouchEvent", { type, touchPoints });
  return {
    down(id, x, y) {
      points.set(id, { id, x, y });
      return send("touchStart");
    },
    move(id, x, y) {
      points.set(id, { id, x, y });
      return send("touchMove");
    },
    up(id) {
      const lifted = points.get(id);
      points.delete(id);
      return send("touchEnd", points.size > 0 ? [lifted] : []);
    },
  };
}

export async function centreOf(locator) {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}
